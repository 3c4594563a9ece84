#include "textrix/sstable/delta_reader.hpp"

#include "textrix/sstable/sstable_varint.hpp"

namespace textrix {

IoError sstable_corruption() { return IoError::custom(IoErrorKind::InvalidData, "SSTable corruption"); }

std::expected<void, IoError> DeltaReader::load_values() {
  values_.clear();
  const auto content = block_.content();
  std::size_t& pos = block_.offset;
  if (kind_ == SSTableValueKind::kUnit) return {};
  const auto count = sstable_read_varint(content, pos);
  if (!count) return std::unexpected(sstable_corruption());
  // Every value takes at least one byte, which bounds a corrupt count before any allocation.
  if (*count > content.size()) return std::unexpected(sstable_corruption());
  if (kind_ == SSTableValueKind::kByteRange) {
    // c boundaries b0..b(c-1) give c - 1 ranges [b(k), b(k+1)).
    if (*count == 0) return {};
    auto boundary = sstable_read_varint(content, pos);
    if (!boundary) return std::unexpected(sstable_corruption());
    std::uint64_t prev = *boundary;
    for (std::uint64_t i = 1; i < *count; ++i) {
      const auto delta = sstable_read_varint(content, pos);
      if (!delta) return std::unexpected(sstable_corruption());
      values_.push_back({prev, prev + *delta, 0});
      prev += *delta;
    }
    return {};
  }
  // Block metadata: start of the first block, then per value a length and an ordinal delta.
  auto start = sstable_read_varint(content, pos);
  if (!start) return std::unexpected(sstable_corruption());
  std::uint64_t at = *start, ord = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto len = sstable_read_varint(content, pos);
    const auto ord_delta = len ? sstable_read_varint(content, pos) : std::nullopt;
    if (!ord_delta) return std::unexpected(sstable_corruption());
    ord += *ord_delta;
    values_.push_back({at, at + *len, ord});
    at += *len;
  }
  return {};
}

std::expected<bool, IoError> DeltaReader::advance() {
  if (!in_block_ || block_.offset >= block_.content().size()) {
    in_block_ = false;
    auto loaded = block_.read_block();
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return false;
    entry_ = 0;
    if (auto v = load_values(); !v) return std::unexpected(v.error());
    // A block whose content ends after its values has no keys: the table has no more entries.
    if (block_.offset >= block_.content().size()) return false;
    in_block_ = true;
  } else {
    ++entry_;
  }
  const auto content = block_.content();
  std::size_t& pos = block_.offset;
  const std::uint8_t header = content[pos++];
  std::uint64_t suffix_len;
  if (header == 0x01) {
    const auto shared = sstable_read_varint(content, pos);
    const auto len = shared ? sstable_read_varint(content, pos) : std::nullopt;
    if (!len) return std::unexpected(sstable_corruption());
    shared_ = *shared;
    suffix_len = *len;
  } else {
    shared_ = header & 0x0F;
    suffix_len = header >> 4;
  }
  if (suffix_len > content.size() - pos) return std::unexpected(sstable_corruption());
  if (kind_ != SSTableValueKind::kUnit && entry_ >= values_.size()) {
    return std::unexpected(sstable_corruption());
  }
  suffix_start_ = pos;
  suffix_end_ = pos + suffix_len;
  pos = suffix_end_;
  return true;
}

}  // namespace textrix
