#include "textrix/src/store/index/skip_index.hpp"

#include "textrix/common/vint.hpp"
#include "textrix/src/store/index/checkpoint_block.hpp"

namespace textrix {

namespace {

std::unexpected<IoError> invalid(std::string message) {
  return std::unexpected(IoError::custom(IoErrorKind::InvalidData, std::move(message)));
}

}  // namespace

std::optional<BlockCheckpoint> LayerCursor::next() {
  if (pos_ == block_.size()) {
    pos_ = 0;
    if (remaining_.empty() || !decode_checkpoint_block(remaining_, block_)) {
      block_.clear();
      remaining_ = {};
      return std::nullopt;
    }
  }
  return block_[pos_++];
}

std::expected<SkipIndex, IoError> SkipIndex::open(OwnedBytes bytes) {
  std::span<const std::uint8_t> cursor = bytes.as_slice();
  const auto count = read_vint_u64(cursor);
  if (!count) return std::unexpected(count.error());
  // Every layer end takes at least one byte.
  if (*count > cursor.size()) return invalid("skip index layer count exceeds its bytes");
  std::vector<std::uint64_t> ends;
  ends.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto end = read_vint_u64(cursor);
    if (!end) return std::unexpected(end.error());
    ends.push_back(*end);
  }
  const std::size_t data_start = bytes.len() - cursor.size();
  SkipIndex index;
  std::uint64_t start = 0;
  for (const std::uint64_t end : ends) {
    if (end < start || end > cursor.size()) return invalid("skip index layer ends are out of range");
    index.layers_.push_back(bytes.slice(data_start + start, data_start + end));
    start = end;
  }
  return index;
}

std::optional<BlockCheckpoint> SkipIndex::seek(std::uint32_t doc) const {
  std::optional<BlockCheckpoint> found;
  std::uint64_t offset = 0;
  for (const OwnedBytes& layer : layers_) {
    if (offset > layer.len()) return std::nullopt;  // a damaged pointer from the layer above
    LayerCursor cursor(layer.as_slice().subspan(static_cast<std::size_t>(offset)));
    found.reset();
    while (auto cp = cursor.next()) {
      if (cp->doc_end > doc) {
        found = cp;
        break;
      }
    }
    if (!found) return std::nullopt;
    offset = found->byte_start;
  }
  return found;
}

LayerCursor SkipIndex::checkpoints() const {
  if (layers_.empty()) return LayerCursor({});
  return LayerCursor(layers_.back().as_slice());
}

}  // namespace textrix
