/*
 * Builds the boosted weight of an inner query and explains its scores, leaving the matching itself
 * to the inner weight.
 */
#include "textrix/src/query/boost_query.hpp"

#include <charconv>

#include <fmt/format.h>

namespace textrix {

std::string format_score(Score value) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, r.ptr);
}

std::string BoostQuery::debug() const {
  return fmt::format("Boost(query={}, boost={})", inner_->debug(), format_score(boost_));
}

TextrixResult<WeightPtr> BoostQuery::weight(const ScoringMode& mode) const {
  auto inner = inner_->weight(mode);
  if (!inner) return fail(inner.error());
  // A boost changes no match, so without scoring the wrapper would add nothing.
  if (!mode.is_scoring_enabled()) return std::move(*inner);
  return WeightPtr(std::make_unique<BoostWeight>(std::move(*inner), boost_));
}

TextrixResult<Explanation> BoostWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto inner = inner_->explain(reader, doc);
  if (!inner) return fail(inner.error());
  // Reads the inner value before the next line moves the explanation away; 1.5 under boost 2 gives
  // 3.
  Explanation out(fmt::format("Boost x{} of ...", format_score(boost_)), boost_ * inner->value());
  out.add_detail(std::move(*inner));
  return out;
}

}  // namespace textrix
