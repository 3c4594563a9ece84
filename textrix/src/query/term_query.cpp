/*
 * Resolves a term into a weight, then per segment into a concrete scorer that the collecting
 * methods run. specialized_scorer looks the term up in the segment's dictionary and decides
 * between three scorer types; scorer, explain and the for_each family start from it and branch on
 * the type they get. Collection passes a boost of 1, and lookup or read errors are returned before
 * any callback runs.
 */
#include "textrix/src/query/term_query.hpp"

#include <fmt/format.h>

#include "textrix/src/query/block_wand.hpp"
#include "textrix/src/query/range_query.hpp"
#include "textrix/src/segment/segment_reader.hpp"

namespace textrix {

namespace {

// The dictionary is keyed by the value bytes alone, without the type code. The view owns nothing
// and must not outlive the term's bytes.
std::string_view key_of(const Term& term) {
  const auto bytes = term.value_bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

float block_max_ratio(const SegmentReader& reader, std::uint64_t segment_tokens, float search_average) {
  if (reader.max_doc() == 0) return 1.0f;
  // The same float expression the postings writer used for its average.
  const float segment_average = static_cast<float>(segment_tokens) / static_cast<float>(reader.max_doc());
  // Written as negated comparisons so that a NaN also ends in 1. With 1000 tokens in 100 documents
  // the segment average is 10; a search average of 20 gives 0.5, one of 8 gives 1.
  if (!(search_average > segment_average) || !(segment_average > 0.0f)) return 1.0f;
  return segment_average / search_average;
}

std::string TermQuery::debug() const { return fmt::format("TermQuery({})", display_term(term_)); }

TextrixResult<WeightPtr> TermQuery::weight(const ScoringMode& mode) const {
  // A field kept only as a fast column has no postings; without scores the term is the one-value
  // range of that column.
  const FieldEntry& entry = mode.schema.get_field_entry(term_.field());
  const FieldTypeKind kind = entry.type.kind();
  // An empty term gets code 0, which is not a column code, so it goes on to the postings path.
  const std::uint8_t code = term_.bytes().empty() ? 0 : term_.bytes()[0];
  const bool column_code = code == 'b' || code == 'd' || code == 'f' || code == 'i' || code == 'j' ||
                           code == 'o' || code == 'p' || code == 's' || code == 'u';
  if (!mode.is_scoring_enabled() && kind != FieldTypeKind::Facet && kind != FieldTypeKind::Custom &&
      !entry.type.is_indexed() && entry.type.is_fast() && column_code) {
    const Bound<Term> same{Bound<Term>::Kind::Included, term_};
    return RangeQuery(same, same).weight(mode);
  }
  auto w = specialized_weight(mode);
  if (!w) return fail(w.error());
  return WeightPtr(std::move(*w));
}

TextrixResult<std::unique_ptr<TermWeight>> TermQuery::specialized_weight(const ScoringMode& mode) const {
  const FieldEntry& entry = mode.schema.get_field_entry(term_.field());
  // Postings need an index; a fast-only field reaches here only with scores, which its column
  // cannot give.
  if (!entry.type.is_indexed()) {
    return fail(TextrixError::schema_error(fmt::format("Field {} is not indexed.", entry.name)));
  }
  if (mode.is_scoring_enabled()) {
    if (mode.statistics == nullptr)
      return fail(TextrixError::invalid_argument("scoring enabled without statistics"));
    // The similarity is computed here once, before any segment is opened, and so is the same for
    // every segment.
    auto sim = bm25_weight_for_terms(*mode.statistics, std::span<const Term>(&term_, 1));
    if (!sim) return fail(sim.error());
    return std::make_unique<TermWeight>(term_, std::move(*sim), true, record_);
  }
  return std::make_unique<TermWeight>(term_, Bm25Weight::no_score(), false, record_);
}

TextrixResult<TermWeight::SpecializedScorer> TermWeight::specialized_scorer(const SegmentReader& reader,
                                                                            Score boost) const {
  auto inv = reader.inverted_index(term_.field().id);
  if (!inv) return fail(inv.error());
  auto info = (*inv)->get_term_info(key_of(term_));
  if (!info) return fail(info.error());
  if (!info->has_value()) return SpecializedScorer(std::make_unique<EmptyScorer>());
  const TermInfo& t = **info;
  // With doc_freq equal to max_doc the postings would list every document, so they need not be
  // opened. With scoring they are still needed for the term frequencies.
  if (!scoring_enabled_ && t.doc_freq == reader.max_doc()) {
    return SpecializedScorer(std::make_unique<AllScorer>(reader.max_doc()));
  }
  auto postings = (*inv)->read_postings_from_terminfo(t, record_);
  if (!postings) return fail(postings.error());  // IoError from the slices, DataCorruption kept as such
  std::optional<FieldNormReader> norms;
  if (scoring_enabled_) {
    auto field_norms = reader.fieldnorms().get_field_checked(term_.field().id, reader.max_doc());
    if (!field_norms) return fail(field_norms.error());
    norms = std::move(*field_norms);
  }
  // Without scoring the field norms are not loaded; a constant reader fills the place the
  // TermScorer constructor needs.
  if (!norms) norms = FieldNormReader::constant(reader.max_doc(), 1);
  const float ratio =
      scoring_enabled_ ? block_max_ratio(reader, (*inv)->total_num_tokens(), similarity_.average_fieldnorm())
                       : 1.0f;
  // The boost goes into the weight itself, so the maximum and block scores carry it too.
  return SpecializedScorer(std::make_unique<TermScorer>(std::move(*postings), std::move(*norms),
                                                        similarity_.boost_by(boost), ratio));
}

TextrixResult<ScorerPtr> TermWeight::scorer(const SegmentReader& reader, Score boost) const {
  auto s = specialized_scorer(reader, boost);
  if (!s) return fail(s.error());
  return std::visit([](auto& p) -> ScorerPtr { return std::move(p); }, *s);
}

TextrixResult<Explanation> TermWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto s = specialized_scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if (auto* term = std::get_if<std::unique_ptr<TermScorer>>(&*s)) {
    // The scorer is new here, so one seek forward is enough; landing elsewhere means doc does not
    // hold the term.
    if ((*term)->seek(doc) != doc) return fail(does_not_match(doc));
    Explanation e = (*term)->explain();
    e.add_context("Term=" + display_term(term_));
    return e;
  }
  // This scorer arises only without scoring, so the score is a constant; doc is checked against
  // max_doc since no seek does it.
  if (std::holds_alternative<std::unique_ptr<AllScorer>>(*s) && doc < reader.max_doc()) {
    return Explanation("AllQuery", 1.0f);
  }
  return fail(does_not_match(doc));
}

TextrixResult<std::uint32_t> TermWeight::count(const SegmentReader& reader) const {
  // The dictionary's frequency takes no account of deletions, so with an alive set the scorer has
  // to do the counting.
  if (const auto& alive = reader.alive_bitset()) {
    auto s = scorer(reader, 1.0f);
    if (!s) return fail(s.error());
    return (*s)->count(*alive);
  }
  auto inv = reader.inverted_index(term_.field().id);
  if (!inv) return fail(inv.error());
  return (*inv)->doc_freq(key_of(term_));
}

TextrixResult<void> TermWeight::for_each(const SegmentReader& reader,
                                         const DocScoreCallback& callback) const {
  auto s = specialized_scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if (auto* term = std::get_if<std::unique_ptr<TermScorer>>(&*s)) {
    (*term)->for_each(callback);
  } else if (auto* all = std::get_if<std::unique_ptr<AllScorer>>(&*s)) {
    // An EmptyScorer matches neither branch, so no callback is made.
    for (DocId d = (*all)->doc(); d != TERMINATED; d = (*all)->advance()) callback(d, 1.0f);
  }
  return {};
}

TextrixResult<void> TermWeight::for_each_no_score(const SegmentReader& reader,
                                                  const DocBlockCallback& callback) const {
  auto s = specialized_scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if (std::holds_alternative<std::unique_ptr<EmptyScorer>>(*s)) return {};
  Scorer& sc = *std::visit([](auto& p) -> Scorer* { return p.get(); }, *s);
  DocBuffer buffer{};
  for (;;) {
    // A short buffer marks the end. When the number of documents is an exact multiple of
    // kDocBufferLen, the last full buffer is followed by one callback with an empty span.
    const std::size_t n = sc.fill_buffer(buffer);
    callback(std::span<const DocId>(buffer.data(), n));
    if (n < kDocBufferLen) return {};
  }
}

TextrixResult<void> TermWeight::for_each_pruning(const SegmentReader& reader, Score threshold,
                                                 const PruningCallback& callback) const {
  auto s = specialized_scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if (auto* term = std::get_if<std::unique_ptr<TermScorer>>(&*s)) {
    block_wand_step(**term, threshold, callback);
    return {};
  }
  if (std::holds_alternative<std::unique_ptr<AllScorer>>(*s)) {
    return fail(
        TextrixError::invalid_argument("for each pruning should only be called if scoring is enabled"));
  }
  // Only an EmptyScorer reaches this point: there is nothing to report, and that is no error.
  return {};
}

}  // namespace textrix
