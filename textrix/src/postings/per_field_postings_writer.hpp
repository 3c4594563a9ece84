// `PerFieldPostingsWriter`: one `PostingsWriter` per schema field, indexed by field id, chosen from
// the field's type and record option:
//   "text"         basic / freq / position by its indexing options ("basic" without them)
//   "json_object"  a JSON writer whose text recorder follows the same rule
//   any other      basic
// A "text" field that records positions also gets a frequency writer for its pairs of adjacent
// common words (common_pairs.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "textrix/src/postings/postings_writer.hpp"
#include "textrix/src/schema/schema.hpp"

namespace textrix {

class PerFieldPostingsWriter {
 public:
  explicit PerFieldPostingsWriter(const Schema& schema);

  // The writer of `field` (fatal beyond the schema).
  PostingsWriter& get(std::uint32_t field);
  const PostingsWriter& get(std::uint32_t field) const;
  std::size_t num_fields() const { return writers_.size(); }
  // The pair writer of `field`, or null when the field keeps no pairs.
  PostingsWriter* pairs(std::uint32_t field) const {
    return field < pair_writers_.size() ? pair_writers_[field].get() : nullptr;
  }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
  std::vector<std::unique_ptr<PostingsWriter>> pair_writers_;  // null where a field keeps none
};

}  // namespace textrix
