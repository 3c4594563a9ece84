/*
 * Keeps a set of document numbers in blocks of 65,536 and answers rank, membership, next-document
 * and select queries on it. Smaller blocks are sorted lists of 16-bit offsets; larger ones are
 * bitmaps whose 64-bit words each carry the count of set bits before them. open turns the metadata
 * into an array indexed by doc >> 16 with running ranks and byte offsets, which the lookups then
 * use without further length checks. The serialised order is document count, block data, metadata,
 * block count, so open works inwards from both ends.
 */
#include "textrix/columnar/column_index/optional_index.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "textrix/columnar/column_values/u64_based/field_read.hpp"
#include "textrix/common/vint.hpp"

namespace textrix::columnar {
namespace {

// A metadata word at or above this value describes a block of 5,120 values or more.
constexpr std::uint32_t kDenseMetaThreshold = (kDenseBlockThreshold - 1) << 16;

IoError corrupt(const char* what) {
  return IoError::custom(IoErrorKind::InvalidData, std::string("Corrupted optional index: ") + what);
}

std::uint32_t read_u32_le(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
         static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

std::uint16_t read_u16_le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void put_u16(std::uint16_t v, std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::uint32_t v, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(std::uint64_t v, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::expected<OptionalIndex, IoError> OptionalIndex::open(OwnedBytes bytes) {
  const auto all = bytes.as_slice();
  if (all.size() < 2) return std::unexpected(corrupt("shorter than its block count"));
  const std::uint32_t block_count = read_u16_le(all.data() + all.size() - 2);
  std::span<const std::uint8_t> cursor = all.first(all.size() - 2);
  auto num_docs = read_vint_u64(cursor);
  if (!num_docs) return std::unexpected(num_docs.error());
  // Reading the document count shortened `cursor`, so the difference in size is the length of the
  // encoded count.
  const std::size_t vint_len = all.size() - 2 - cursor.size();
  const std::size_t meta_len = std::size_t{4} * block_count;
  if (cursor.size() < meta_len) return std::unexpected(corrupt("metadata area overlaps the document count"));
  const std::size_t data_len = cursor.size() - meta_len;
  const auto meta = cursor.subspan(data_len, meta_len);

  OptionalIndex index;
  index.num_docs_ = static_cast<std::uint32_t>(*num_docs);
  // Rounds up, so 65,537 documents need 2 blocks. The 64-bit sum cannot wrap for counts near the
  // u32 limit.
  const std::uint64_t wanted_blocks =
      (std::uint64_t{index.num_docs_} + kOptionalBlockDocs - 1) / kOptionalBlockDocs;
  auto blocks = std::make_shared<std::vector<Block>>();
  blocks->reserve(static_cast<std::size_t>(std::max<std::uint64_t>(wanted_blocks, block_count)));
  std::uint64_t rank = 0;
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < block_count; ++i) {
    const std::uint32_t entry = read_u32_le(meta, std::size_t{4} * i);
    const std::uint32_t block_id = entry & 0xFFFF;
    // The word stores the count less one, because a full block of 65,536 would not fit 16 bits.
    const std::uint32_t n = (entry >> 16) + 1;
    // Strictly increasing ids keep a block's position equal to its id; a repeated or
    // decreasing id would shift every later block onto the wrong documents.
    if (block_id < blocks->size()) return std::unexpected(corrupt("block ids out of order"));
    // Blocks without documents have no metadata, so they get empty entries that carry the current
    // rank. With metadata for blocks 0 and 3, entries 1 and 2 are filled in, and a rank query
    // inside them still returns the right count.
    while (blocks->size() < block_id) {
      blocks->push_back(
          Block{false, 0, static_cast<std::uint32_t>(rank), static_cast<std::uint32_t>(offset)});
    }
    // The count occupies the high half, so comparing the whole word tests the count alone,
    // whatever block id is in the low half.
    const bool dense = entry >= kDenseMetaThreshold;
    // Only sparse blocks use the stored count; dense ones take their counts from the bitmap words.
    blocks->push_back(Block{dense, static_cast<std::uint16_t>(dense ? 0 : n),
                            static_cast<std::uint32_t>(rank), static_cast<std::uint32_t>(offset)});
    rank += n;
    // A dense block has a fixed size; a sparse one takes two bytes per value, so 300 values add
    // 600.
    offset += dense ? kDenseBlockBytes : std::uint64_t{2} * n;
  }
  // Checked once here so that no read of an opened index can run past its data.
  if (offset > data_len) return std::unexpected(corrupt("block data shorter than declared"));
  if (rank > 0xFFFFFFFFu) return std::unexpected(corrupt("more values than rows can count"));
  // Trailing empty blocks are added so that each document below the document count finds an entry.
  while (blocks->size() < wanted_blocks) {
    blocks->push_back(Block{false, 0, static_cast<std::uint32_t>(rank), static_cast<std::uint32_t>(offset)});
  }
  if (blocks->size() > wanted_blocks) blocks->resize(static_cast<std::size_t>(wanted_blocks));
  index.num_non_null_rows_ = static_cast<std::uint32_t>(rank);
  index.blocks_ = std::move(blocks);
  // The slice starts after the encoded document count, so block byte offsets count from 0 at the
  // first block.
  index.data_ = bytes.slice(vint_len, vint_len + data_len);
  return index;
}

std::uint16_t OptionalIndex::sparse_val(const Block& b, std::uint32_t i) const {
  return read_u16_le(data_.data() + b.byte_offset + std::size_t{2} * i);
}

std::uint64_t OptionalIndex::dense_bits(const Block& b, std::uint32_t word) const {
  return load_le64(data_.data() + b.byte_offset + std::size_t{kDenseWordBytes} * word);
}

// Each bitmap entry is 8 bytes of bits followed by a 2-byte rank, as write_optional_index_block
// lays it out.
std::uint16_t OptionalIndex::dense_rank(const Block& b, std::uint32_t word) const {
  return read_u16_le(data_.data() + b.byte_offset + std::size_t{kDenseWordBytes} * word + 8);
}

// Returns how many of the block's documents lie below `offset`, and whether `offset` itself is
// present.
std::pair<std::uint32_t, bool> OptionalIndex::locate(const Block& b, std::uint32_t offset) const {
  if (b.dense) {
    const std::uint32_t word = offset >> 6;
    const std::uint32_t bit = offset & 63;
    const std::uint64_t bits = dense_bits(b, word);
    // Keeps the bits below the wanted one. Offset 70 is bit 6 of word 1, so the mask is 0x3F and
    // the result is that word's stored rank plus the set bits among its lowest six.
    const std::uint64_t below = bits & ((std::uint64_t{1} << bit) - 1);
    return {dense_rank(b, word) + static_cast<std::uint32_t>(std::popcount(below)), ((bits >> bit) & 1) != 0};
  }
  // Lower bound over the sorted offsets: the count of offsets below `offset`.
  std::uint32_t lo = 0;
  std::uint32_t hi = b.num_vals;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (sparse_val(b, mid) < offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // `lo` equals the count when all stored offsets are smaller, so the bound is tested before the
  // read.
  return {lo, lo < b.num_vals && sparse_val(b, lo) == offset};
}

std::uint32_t OptionalIndex::rank(std::uint32_t doc) const {
  // Callers pass exclusive range ends here, and such an end may have no block: 65,536 documents
  // fill block 0 and leave no block 1.
  if (doc >= num_docs_) return num_non_null_rows_;
  const Block& b = (*blocks_)[doc >> 16];
  return b.rank_offset + locate(b, doc & 0xFFFF).first;
}

std::optional<std::uint32_t> OptionalIndex::rank_if_exists(std::uint32_t doc) const {
  const std::uint32_t block = doc >> 16;
  if (block >= num_blocks()) return std::nullopt;
  const Block& b = (*blocks_)[block];
  const auto [below, present] = locate(b, doc & 0xFFFF);
  if (!present) return std::nullopt;
  return b.rank_offset + below;
}

std::optional<std::uint32_t> OptionalIndex::next_doc_with_value(std::uint32_t doc) const {
  if (doc >= num_docs_ || (doc >> 16) >= num_blocks()) return std::nullopt;
  for (std::uint32_t block = doc >> 16; block < num_blocks(); ++block) {
    const Block& b = (*blocks_)[block];
    const std::uint32_t first = block << 16;
    // Only the first block is entered part way; later ones are searched from their beginning.
    const std::uint32_t start = block == (doc >> 16) ? (doc & 0xFFFF) : 0;
    if (!b.dense) {
      const std::uint32_t e = locate(b, start).first;
      if (e < b.num_vals) return first + sparse_val(b, e);
      continue;
    }
    // The last block may be partial: with 70,000 documents, block 1 ends at offset 4,464.
    const std::uint32_t end = std::min<std::uint32_t>(num_docs_ - first, kOptionalBlockDocs);
    for (std::uint32_t word = start >> 6; word * 64 < end; ++word) {
      std::uint64_t bits = dense_bits(b, word);
      // Drops documents before the start, in the first word only: a start of 70 clears bits 0 .. 5
      // of word 1.
      if (word == start >> 6) bits &= ~std::uint64_t{0} << (start & 63);
      if (bits == 0) continue;
      const std::uint32_t found = word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
      // This is the lowest remaining bit, so if it is past the end, later ones are too.
      if (found < end) return first + found;
      break;
    }
  }
  return std::nullopt;
}

void RankCursor::move_to(std::uint32_t rank) {
  const auto& blocks = *index_->blocks_;
  std::uint32_t b = block_;
  // Empty blocks share the rank offset of the next non-empty one, so the scan passes over
  // them and lands on the block that holds `rank`.
  while (b + 1 < blocks.size() && blocks[b + 1].rank_offset <= rank) ++b;
  block_ = b;
  const auto& block = blocks[b];
  dense_ = block.dense;
  rank_offset_ = block.rank_offset;
  first_doc_ = b << 16;
  // The last block has no successor. Valid ranks are below a u32 total, so they never reach this
  // limit.
  next_block_rank_ = b + 1 < blocks.size() ? blocks[b + 1].rank_offset : 0xFFFFFFFFu;
  word_ = 0;
}

// Ranks must not decrease from call to call, because the block and word positions only move
// forward.
std::uint32_t RankCursor::select(std::uint32_t rank) {
  if (index_->blocks_->empty()) return 0;  // no document has a value: a caller error
  if (rank >= next_block_rank_) move_to(rank);
  const auto& block = (*index_->blocks_)[block_];
  const std::uint32_t k = rank - rank_offset_;
  if (!dense_) {
    if (k >= block.num_vals) return first_doc_;  // caller error; stay inside the block's data
    return first_doc_ + index_->sparse_val(block, k);
  }
  while (word_ + 1 < kDenseWords && index_->dense_rank(block, word_ + 1) <= k) ++word_;
  std::uint64_t bits = index_->dense_bits(block, word_);
  // If the word's stored rank is 10 and k is 12, two set bits are removed and the third one is the
  // answer.
  for (std::uint32_t skip = k - index_->dense_rank(block, word_); skip > 0 && bits != 0; --skip) {
    bits &= bits - 1;  // clear the lowest set bit
  }
  return first_doc_ + 64 * word_ + static_cast<std::uint32_t>(std::countr_zero(bits));
}

OptionalDocIter::OptionalDocIter(const OptionalIndex& index)
    : cursor_(index), end_(index.num_non_null_rows()) {}

std::optional<std::uint32_t> OptionalDocIter::next() {
  if (next_rank_ >= end_) return std::nullopt;
  return cursor_.select(next_rank_++);
}

// Offsets must be distinct and ascending: the sparse form is written as given and later searched
// by bisection.
void write_optional_index_block(std::span<const std::uint16_t> offsets, std::vector<std::uint8_t>& out) {
  // The form is not recorded anywhere. open derives it from the count with the same threshold, so
  // both sides must agree.
  if (offsets.size() < kDenseBlockThreshold) {
    for (std::uint16_t o : offsets) put_u16(o, out);
    return;
  }
  std::uint64_t words[kDenseWords] = {};
  for (std::uint16_t o : offsets) words[o >> 6] |= std::uint64_t{1} << (o & 63);
  std::uint32_t rank = 0;
  for (std::uint64_t w : words) {
    put_u64(w, out);
    // Stored before it is advanced, the rank leaves out the word's own bits. Its largest value,
    // 65,536 - 64 = 65,472, fits 16 bits.
    put_u16(static_cast<std::uint16_t>(rank), out);
    rank += static_cast<std::uint32_t>(std::popcount(w));
  }
}

void serialize_optional_index(std::span<const std::uint32_t> docs, std::uint32_t num_docs,
                              std::vector<std::uint8_t>& out) {
  SpanIter<std::uint32_t> walk(docs);
  serialize_optional_index(walk, num_docs, out, nullptr);
}

// Documents must arrive in ascending order. Going back to an earlier block would record its id
// twice, which open refuses.
void serialize_optional_index(ValueIter<std::uint32_t>& docs, std::uint32_t num_docs,
                              std::vector<std::uint8_t>& out, ByteSpill* spill) {
  append_vint(num_docs, out);
  std::vector<std::uint32_t> meta;
  std::vector<std::uint16_t> pending;
  std::uint32_t current_block = 0;
  auto flush = [&] {
    if (pending.empty()) return;  // a block is recorded only when it holds a document
    write_optional_index_block(pending, out);
    // Block 2 with 300 documents is recorded as 299 in the high half and 2 in the low half.
    meta.push_back(current_block | static_cast<std::uint32_t>(pending.size() - 1) << 16);
    pending.clear();
    if (spill != nullptr) spill->maybe_drain(out);
  };
  while (auto doc = docs.next()) {
    const std::uint32_t block = *doc >> 16;
    if (block != current_block) {
      flush();
      current_block = block;
    }
    pending.push_back(static_cast<std::uint16_t>(*doc & 0xFFFF));
  }
  // The last block has no following document to trigger its flush.
  flush();
  // Metadata is collected until now because it follows the data of all blocks; the block count
  // comes last, where open looks first.
  for (std::uint32_t m : meta) put_u32(m, out);
  put_u16(static_cast<std::uint16_t>(meta.size()), out);
}

}  // namespace textrix::columnar
