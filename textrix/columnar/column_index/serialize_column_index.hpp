// Writing a column index: what the column serialisers and the merge hand over
// (`ColumnIndexToWrite`), the builder of a multivalued column's start offsets, and the writer.
//
// Bytes written: u8 cardinality code, then
//   optional      the optional index of the documents with a value (optional_index.hpp);
//   multivalued   the optional index of the documents with at least one value (L bytes), the
//                 start offsets as a u64 values block (Bitpacked or Linear, whichever is
//                 smaller), u32 LE L.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "textrix/columnar/column_index/cardinality.hpp"
#include "textrix/columnar/column_values/byte_spill.hpp"
#include "textrix/columnar/column_values/value_iter.hpp"
#include "textrix/common/io_error.hpp"

namespace textrix::columnar {

// Borrowed lists: they must outlive the call that writes them.
struct ColumnIndexToWrite {
  Cardinality cardinality = Cardinality::Full;
  std::span<const std::uint32_t> docs;           // optional, multivalued: strictly ascending
  std::uint32_t num_docs = 0;                    // optional, multivalued
  std::span<const std::uint32_t> start_offsets;  // multivalued: docs.size() + 1 entries

  static ColumnIndexToWrite full() { return {}; }
  static ColumnIndexToWrite optional(std::span<const std::uint32_t> docs, std::uint32_t num_docs) {
    return {Cardinality::Optional, docs, num_docs, {}};
  }
  static ColumnIndexToWrite multivalued(std::span<const std::uint32_t> docs, std::uint32_t num_docs,
                                        std::span<const std::uint32_t> start_offsets) {
    return {Cardinality::Multivalued, docs, num_docs, start_offsets};
  }
};

// The index of a multivalued column while its values are walked: every value of a document
// that is not yet listed lists it (with the number of values seen so far as its start offset),
// then counts. Reused between columns through `clear`.
class MultiValueOffsetsBuilder {
 public:
  void record_doc(std::uint32_t doc) {
    current_ = doc;
    started_ = false;
  }
  void record_value() {
    if (!started_) {
      docs_.push_back(current_);
      starts_.push_back(num_values_);
      started_ = true;
    }
    ++num_values_;
  }
  void clear() {
    docs_.clear();
    starts_.clear();
    num_values_ = 0;
    current_ = 0;
    started_ = false;
  }
  std::span<const std::uint32_t> docs() const { return docs_; }
  std::span<const std::uint32_t> start_offsets() const { return starts_; }
  std::uint32_t num_values() const { return num_values_; }

 private:
  friend ColumnIndexToWrite finish_multivalued_index(MultiValueOffsetsBuilder& builder,
                                                     std::uint32_t num_docs);
  std::vector<std::uint32_t> docs_;
  std::vector<std::uint32_t> starts_;
  std::uint32_t num_values_ = 0;
  std::uint32_t current_ = 0;
  bool started_ = false;
};

// Appends the total number of values to the start offsets and describes the multivalued index;
// the result borrows the builder's lists.
ColumnIndexToWrite finish_multivalued_index(MultiValueOffsetsBuilder& builder, std::uint32_t num_docs);

// A column index described by walks instead of lists (what a merge knows of its merged index):
// `docs` yields the documents with values, ascending; `start_offsets` 0 and then the running total
// of values after each of those documents. Each walk is read afresh by the writer, as often as it
// needs; the sources behind them must outlive the call.
struct ColumnIndexStream {
  Cardinality cardinality = Cardinality::Full;
  const RepeatableValues<std::uint32_t>* docs = nullptr;           // optional, multivalued
  std::uint32_t num_docs = 0;                                      // optional, multivalued
  const RepeatableValues<std::uint64_t>* start_offsets = nullptr;  // multivalued
};

// Appends the serialised index to `out`, drained into `spill` when one is given; gives the number
// of bytes written (drained ones included). Error as below.
std::expected<std::uint32_t, IoError> serialize_column_index(const ColumnIndexStream& index,
                                                             std::vector<std::uint8_t>& out,
                                                             ByteSpill* spill);

// Appends the serialised index to `out`; gives the number of bytes written.
// Error: InvalidData "No available applicable codec." from the start offsets' codec choice
// (cannot happen: the bit-packed codec stores any list).
std::expected<std::uint32_t, IoError> serialize_column_index(const ColumnIndexToWrite& index,
                                                             std::vector<std::uint8_t>& out);

}  // namespace textrix::columnar
