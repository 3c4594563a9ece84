/*
 * Finds the documents with a value in a fast field by looking at column indexes, not at the
 * values. `weight` checks the field against the schema, then hands the name to a weight that opens
 * the matching columns of one segment. Depending on how many columns there are and how full they
 * are, the scorer is empty, matches everything, walks the columns together or reads a prepared bit
 * set.
 */
#include "textrix/src/query/exists_query.hpp"

#include <fmt/format.h>

#include "textrix/columnar/reader/dynamic_column.hpp"
#include "textrix/common/bit_set.hpp"
#include "textrix/common/debug_text.hpp"
#include "textrix/src/query/all_query.hpp"
#include "textrix/src/query/bitset_doc_set.hpp"
#include "textrix/src/query/column_doc_sets.hpp"
#include "textrix/src/segment/segment_reader.hpp"

namespace textrix {
namespace {

// Keeps the name as given, with its JSON path if there is one, because columns are looked up by
// that full name in each segment.
class ExistsWeight final : public Weight {
 public:
  ExistsWeight(std::string field_name, bool subpaths)
      : field_name_(std::move(field_name)), subpaths_(subpaths) {}

  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override {
    auto handles = reader.fast_fields().column_handles(field_name_);
    if (!handles) return std::unexpected(handles.error());
    if (subpaths_) {
      auto below = reader.fast_fields().subpath_column_handles(field_name_);
      if (!below) return std::unexpected(below.error());
      handles->insert(handles->end(), below->begin(), below->end());
    }
    // One name can yield several columns. A document matches when at least one of them has a
    // value, so only their indexes are kept.
    std::vector<columnar::ColumnIndex> indexes;
    for (const auto& handle : *handles) {
      auto column = columnar::open_dynamic_column(handle);
      if (!column) return std::unexpected(TextrixError::io(column.error()));
      indexes.push_back(columnar::dynamic_column_index(std::move(*column)));
    }
    // A segment without such a column is not an error; it just has no matches.
    if (indexes.empty()) return ScorerPtr(std::make_unique<EmptyScorer>());
    // A value for every document in any column: every document matches.
    for (const auto& index : indexes) {
      // This test comes before the pruning below, which would drop a Full index because it is
      // neither optional nor multivalued.
      if (index.cardinality() == columnar::Cardinality::Full) {
        auto all = std::make_unique<AllScorer>(reader.max_doc());
        // A boost of 1 needs no wrapper around the scorer.
        if (boost == 1.0f) return ScorerPtr(std::move(all));
        return ScorerPtr(std::make_unique<BoostScorer>(std::move(all), boost));
      }
    }
    // Up to three columns are walked together through their indexes; more are gathered once into
    // a bit set, so that a step does not cost one look-up per column.
    std::erase_if(indexes, [](const columnar::ColumnIndex& index) {
      // Columns without any row are dropped first, so they do not count towards the limit of
      // three.
      if (const auto* optional = index.optional_index()) return optional->num_non_null_rows() == 0;
      if (const auto* multivalued = index.multivalued_index()) return multivalued->num_rows() == 0;
      return true;
    });
    if (indexes.empty()) return ScorerPtr(std::make_unique<EmptyScorer>());
    if (indexes.size() <= 3) {
      return ScorerPtr(std::make_unique<ConstantScorer<ColumnPresenceDocSet>>(
          ColumnPresenceDocSet(std::move(indexes)), boost));
    }
    // A document found in several columns sets the same bit again, so it still matches once.
    BitSet bits = BitSet::empty_up_to(reader.max_doc());
    for (const auto& index : indexes) {
      if (const auto* optional = index.optional_index()) {
        columnar::OptionalDocIter docs = optional->docs();
        // Ids at or above `max_doc` are skipped, because the bit set is sized for ids below it.
        while (auto d = docs.next())
          if (*d < reader.max_doc()) bits.insert(*d);
      } else if (const auto* multivalued = index.multivalued_index()) {
        columnar::MultivaluedDocIter docs = multivalued->docs();
        while (auto d = docs.next())
          if (*d < reader.max_doc()) bits.insert(*d);
      }
    }
    return ScorerPtr(std::make_unique<ConstantScorer<BitSetDocSet>>(BitSetDocSet(std::move(bits)), boost));
  }

  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    return explain_constant(*this, reader, doc, "ExistsQuery");
  }

 private:
  std::string field_name_;
  bool subpaths_;
};

}  // namespace

std::string ExistsQuery::debug() const {
  return fmt::format("ExistsQuery {{ field_name: {}, json_subpaths: {} }}", debug_quote(field_name_),
                     json_subpaths_);
}

TextrixResult<WeightPtr> ExistsQuery::weight(const ScoringMode& mode) const {
  auto found = mode.schema.find_field(field_name_);
  if (!found) return std::unexpected(TextrixError::field_not_found(field_name_));
  const FieldEntry& entry = mode.schema.get_field_entry(found->first);
  if (!entry.type.is_fast()) {
    return std::unexpected(
        TextrixError::schema_error(fmt::format("Field {} is not a fast field.", field_name_)));
  }
  // `json_subpaths` has an effect on JSON fields only; for other types the flag is dropped here.
  const bool subpaths = json_subpaths_ && entry.type.kind() == FieldTypeKind::JsonObject;
  return WeightPtr(std::make_unique<ExistsWeight>(field_name_, subpaths));
}

}  // namespace textrix
