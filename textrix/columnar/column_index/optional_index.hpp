// `OptionalIndex`: the sorted set of documents that have a value in a column where each document
// has at most one, with the translations between documents and rows (a document's row is its
// rank among the documents with a value).
//
// Serialised form (integers little-endian):
//   VInt num_docs (engine form)
//   block data     every non-empty block of 65,536 documents, in block order, back to back:
//                  sparse (at most 5,119 values): the u16 in-block offsets, ascending;
//                  dense (5,120 values or more): 1,024 words of {u64 bits, u16 rank of the
//                  earlier words of the block}, 10,240 bytes
//   metadata       one u32 per non-empty block: block id | (values - 1) << 16
//   u16            number of non-empty blocks
//
// Opening checks every length against the bytes (short buffers, a metadata area over the
// document count, block ids out of order, block data shorter than the metadata declares): a
// hostile index is an InvalidData error, and an opened index never reads outside its bytes.
// Immutable once opened; any number of threads may use it. Cursors and iterators belong to one
// thread and must not outlive the index they were made from.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "textrix/columnar/column_values/byte_spill.hpp"
#include "textrix/columnar/column_values/value_iter.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix::columnar {

// Documents per block, and the value count from which a block is stored dense.
inline constexpr std::uint32_t kOptionalBlockDocs = 65536;
inline constexpr std::uint32_t kDenseBlockThreshold = 5120;
inline constexpr std::uint32_t kDenseWords = 1024;
inline constexpr std::uint32_t kDenseWordBytes = 10;
inline constexpr std::uint32_t kDenseBlockBytes = kDenseWords * kDenseWordBytes;

class OptionalIndex;

// Select cursor: maps non-decreasing ranks to documents with forward scans only. Feeding a rank
// below an earlier one, or one at or above num_non_null_rows(), is a caller error (the result
// is then unspecified, but no byte outside the index is read).
class RankCursor {
 public:
  explicit RankCursor(const OptionalIndex& index) : index_(&index) {}
  std::uint32_t select(std::uint32_t rank);

 private:
  void move_to(std::uint32_t rank);

  const OptionalIndex* index_;
  std::uint32_t block_ = 0;
  std::uint32_t first_doc_ = 0;
  std::uint32_t rank_offset_ = 0;
  std::uint32_t next_block_rank_ = 0;  // 0 on a new cursor, so the first call always moves
  std::uint32_t word_ = 0;
  bool dense_ = false;
};

// The documents with a value, ascending; its size is exact.
class OptionalDocIter {
 public:
  explicit OptionalDocIter(const OptionalIndex& index);
  std::optional<std::uint32_t> next();
  std::size_t remaining() const { return end_ - next_rank_; }

 private:
  RankCursor cursor_;
  std::uint32_t next_rank_ = 0;
  std::uint32_t end_;
};

class OptionalIndex {
 public:
  // Errors (InvalidData): "Reach end of buffer while reading VInt", and our own texts for the
  // corrupt-buffer cases listed above.
  static std::expected<OptionalIndex, IoError> open(OwnedBytes bytes);

  std::uint32_t num_docs() const { return num_docs_; }
  std::uint32_t num_non_null_rows() const { return num_non_null_rows_; }

  // Documents with a value below `doc`; num_non_null_rows() for doc >= num_docs().
  std::uint32_t rank(std::uint32_t doc) const;
  // The row of `doc` when it has a value.
  std::optional<std::uint32_t> rank_if_exists(std::uint32_t doc) const;
  bool has_value(std::uint32_t doc) const { return rank_if_exists(doc).has_value(); }
  // The first document at or after `doc` with a value.
  std::optional<std::uint32_t> next_doc_with_value(std::uint32_t doc) const;

  RankCursor cursor() const { return RankCursor(*this); }
  OptionalDocIter docs() const { return OptionalDocIter(*this); }

  struct Block {
    bool dense = false;
    std::uint16_t num_vals = 0;     // sparse blocks; 0 for a block without values
    std::uint32_t rank_offset = 0;  // values in all earlier blocks
    std::uint32_t byte_offset = 0;  // start of the block's data within the block data
  };

 private:
  friend class RankCursor;

  // Offsets below `offset` in block `b`, and whether `offset` itself is present.
  std::pair<std::uint32_t, bool> locate(const Block& b, std::uint32_t offset) const;
  std::uint16_t sparse_val(const Block& b, std::uint32_t i) const;
  std::uint64_t dense_bits(const Block& b, std::uint32_t word) const;
  std::uint16_t dense_rank(const Block& b, std::uint32_t word) const;
  std::uint32_t num_blocks() const { return static_cast<std::uint32_t>(blocks_->size()); }

  OwnedBytes data_;                                   // block data only
  std::shared_ptr<const std::vector<Block>> blocks_;  // one per block of the document range
  std::uint32_t num_docs_ = 0;
  std::uint32_t num_non_null_rows_ = 0;
};

// Appends the serialised optional index (VInt num_docs, block data, metadata, count) of `docs`,
// which must be strictly ascending and below num_docs.
void serialize_optional_index(std::span<const std::uint32_t> docs, std::uint32_t num_docs,
                              std::vector<std::uint8_t>& out);
// The same from a walk over the documents; with `spill`, `out` is drained after every block, so
// only one block of offsets and the per-block metadata are held.
void serialize_optional_index(ValueIter<std::uint32_t>& docs, std::uint32_t num_docs,
                              std::vector<std::uint8_t>& out, ByteSpill* spill);
// One block's data: the sorted in-block offsets of its documents, sparse (u16 each) below 5,120
// of them, else the 1,024 dense words with their running ranks.
void write_optional_index_block(std::span<const std::uint16_t> offsets, std::vector<std::uint8_t>& out);

}  // namespace textrix::columnar
