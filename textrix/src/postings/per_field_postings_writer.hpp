// `PerFieldPostingsWriter`: one `PostingsWriter` per schema field, indexed by field id, chosen from
// the field's type and record option:
//   "text"         basic / freq / position by its indexing options ("basic" without them)
//   "json_object"  a JSON writer whose text recorder follows the same rule
//   any other      basic
// A "text" field that records positions also records its pairs of adjacent common words
// (common_pairs.hpp).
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
  // The pairs of `field`, or null when the field keeps none.
  const CommonPairPostings* pairs(std::uint32_t field) const {
    return field < pairs_.size() ? pairs_[field].get() : nullptr;
  }
  // The bytes of the pairs' tables.
  std::size_t pairs_mem_usage() const;

 private:
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
  std::vector<std::unique_ptr<CommonPairPostings>> pairs_;  // null where a field keeps none
};

}  // namespace textrix
