/*
 * Turns keys arriving in order into table bytes. Each insert delta-codes its key into a pending
 * keys section; once that grows past the limit, the block is framed, appended to the output and
 * registered with the index builder. Finishing flushes the remainder, then adds the end marker,
 * index and footer. Offsets count from the start of the table, even after bytes have been handed
 * out.
 */
#include "textrix/sstable/sstable_writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"
#include "textrix/common/panic.hpp"
#include "textrix/sstable/sstable_varint.hpp"

namespace textrix {
namespace {

[[noreturn]] void keys_not_increasing(std::string_view previous, std::string_view key) {
  panic(fmt::format("Keys should be increasing. ({} > {})", debug_quote(utf8_lossy(previous)),
                    debug_quote(utf8_lossy(key))));
}

}  // namespace

SSTableWriter::SSTableWriter(SSTableValueKind kind) : kind_(kind) {
  last_key_.reserve(50);
  keys_.reserve(8000);
}

void SSTableWriter::insert(std::string_view key, const SSTableValue& value) {
  // The two counters are equal only before the first key of a block. The previous block's key is
  // then held by the index builder, which does the order check instead.
  const bool first_in_block = block_first_ord_ == key_count_;
  if (first_in_block) index_.check_key_order(key);
  const std::size_t shared = static_cast<std::size_t>(
      std::mismatch(last_key_.begin(), last_key_.end(), key.begin(), key.end()).first - last_key_.begin());
  const std::size_t suffix_len = key.size() - shared;
  if (!first_in_block) {
    const bool greater =
        suffix_len > 0 && (shared == last_key_.size() || static_cast<std::uint8_t>(last_key_[shared]) <
                                                             static_cast<std::uint8_t>(key[shared]));
    if (!greater) keys_not_increasing(last_key_, key);
  }
  last_key_.assign(key);
  // Short form packs both lengths into one byte: 3 shared and 5 new bytes give 0x53. The escape
  // 0x01 would read as 1 shared and 0 new, which cannot occur, since a key inside a block adds at
  // least one byte.
  if (shared < 16 && suffix_len < 16) {
    keys_.push_back(static_cast<std::uint8_t>(shared | (suffix_len << 4)));
  } else {
    keys_.push_back(0x01);
    sstable_write_varint(shared, keys_);
    sstable_write_varint(suffix_len, keys_);
  }
  keys_.insert(keys_.end(), key.begin() + static_cast<std::ptrdiff_t>(shared), key.end());
  if (kind_ == SSTableValueKind::kByteRange) {
    // last_end_ is not reset with the block, so ranges must touch across block borders too.
    if (last_end_ && value.start != *last_end_) {
      panic(fmt::format("assertion failed: byte ranges must touch ({} != {})", value.start, *last_end_));
    }
    // n touching ranges need n + 1 boundaries: [0,10) and [10,25) are kept as 0, 10, 25 and
    // flushed as the count 3, then 0, 10, 15.
    if (boundaries_.empty()) boundaries_.push_back(value.start);
    boundaries_.push_back(value.end);
    last_end_ = value.end;
  }
  ++key_count_;
  // Only the keys section counts towards the limit; it is checked after each key, so a block
  // holds a little over 4,000 bytes of keys.
  if (keys_.size() > kSSTableBlockSizeLimit) {
    // The start must be read before the flush moves the write position, and last_key_ passed on
    // before it is cleared. Clearing it makes the next key share nothing, so each block decodes on
    // its own.
    const std::uint64_t start = bytes_written();
    flush_block();
    index_.push_block(last_key_, BlockLocation{start, bytes_written(), block_first_ord_});
    block_first_ord_ = key_count_;
    last_key_.clear();
  }
}

void SSTableWriter::write_u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void SSTableWriter::write_u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void SSTableWriter::flush_block() {
  if (keys_.empty()) return;
  std::vector<std::uint8_t> values;
  if (kind_ == SSTableValueKind::kByteRange) {
    sstable_write_varint(boundaries_.size(), values);
    if (!boundaries_.empty()) {
      sstable_write_varint(boundaries_[0], values);
      for (std::size_t i = 1; i < boundaries_.size(); ++i) {
        sstable_write_varint(boundaries_[i] - boundaries_[i - 1], values);
      }
    }
    boundaries_.clear();
  }
  // The length covers the flag byte but not its own four bytes.
  write_u32(static_cast<std::uint32_t>(values.size() + keys_.size() + 1));
  out_.push_back(0);  // stored as is: this build never compresses blocks
  out_.insert(out_.end(), values.begin(), values.end());
  out_.insert(out_.end(), keys_.begin(), keys_.end());
  keys_.clear();
}

void SSTableWriter::take_written(std::vector<std::uint8_t>& dest) {
  dest.insert(dest.end(), out_.begin(), out_.end());
  // Keeps bytes_written() growing steadily, so later block locations stay valid after out_ is
  // emptied.
  taken_ += out_.size();
  out_.clear();
}

std::vector<std::uint8_t> SSTableWriter::finish() {
  if (!keys_.empty()) {
    const std::uint64_t start = bytes_written();
    flush_block();
    index_.push_block(last_key_, BlockLocation{start, bytes_written(), block_first_ord_});
  }
  // A real block has a length of at least 1 for its flag byte, so 0 cannot be mistaken for one.
  // index_start is taken after this marker.
  write_u32(0);
  const std::uint64_t index_start = bytes_written();
  const std::uint64_t fst_len = index_.serialize(out_);
  write_u64(fst_len);
  write_u64(index_start);
  write_u64(key_count_);
  write_u32(kSSTableVersion);
  return std::move(out_);
}

}  // namespace textrix
