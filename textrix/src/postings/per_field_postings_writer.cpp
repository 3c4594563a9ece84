/*
 * Creates one postings writer per schema field up front and then serves them by field id. The
 * writers and the pair tables are parallel lists that grow together, and a field's position in the
 * schema is its index in both. Pair tables are owned here and lent to the writers as raw pointers.
 */
#include "textrix/src/postings/per_field_postings_writer.hpp"

#include "textrix/common/panic.hpp"
#include "textrix/src/postings/inverted_index_serializer.hpp"
#include "textrix/src/postings/json_postings_writer.hpp"

namespace textrix {

PerFieldPostingsWriter::PerFieldPostingsWriter(const Schema& schema) {
  for (const FieldEntry& entry : schema.fields()) {
    const RecorderKind kind = recorder_kind_for(postings_record_option(entry.type));
    if (entry.type.kind() == FieldTypeKind::JsonObject) {
      writers_.push_back(std::make_unique<JsonPostingsWriter>(kind));
    } else if (entry.type.kind() == FieldTypeKind::Str) {
      writers_.push_back(make_postings_writer(kind));
    } else {
      writers_.push_back(make_postings_writer(RecorderKind::Basic));
    }
    // Added for each field, even those without pairs, so that both lists keep the same indexes.
    pairs_.emplace_back();
    if (field_keeps_pairs(entry.type)) {
      pairs_.back() = std::make_unique<CommonPairPostings>();
      // The table is on the heap, so this pointer stays valid when the list of owners grows and
      // reallocates.
      writers_.back()->set_pairs(pairs_.back().get());
    }
  }
}

std::size_t PerFieldPostingsWriter::pairs_mem_usage() const {
  std::size_t total = 0;
  // Fields without pairs hold null and count as 0.
  for (const auto& p : pairs_) total += p ? p->mem_usage() : 0;
  return total;
}

PostingsWriter& PerFieldPostingsWriter::get(std::uint32_t field) {
  if (field >= writers_.size()) panic("index out of bounds: field beyond the schema");
  return *writers_[field];
}

const PostingsWriter& PerFieldPostingsWriter::get(std::uint32_t field) const {
  if (field >= writers_.size()) panic("index out of bounds: field beyond the schema");
  return *writers_[field];
}

}  // namespace textrix
