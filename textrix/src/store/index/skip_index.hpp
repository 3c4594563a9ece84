// `SkipIndex`: the read side of the layered skip index of a store file (written by
// `SkipIndexBuilder`). Immutable after `open`; shares the bytes it was opened on, and copies are
// cheap. Safe to use from any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"
#include "textrix/src/store/index/block_checkpoint.hpp"

namespace textrix {

// Walks the checkpoints of one layer from a byte offset in it, decoding one checkpoint block at a
// time. A block that cannot be decoded, or a count of 0, ends the walk as if the layer ended.
class LayerCursor {
 public:
  explicit LayerCursor(std::span<const std::uint8_t> remaining) : remaining_(remaining) {}

  std::optional<BlockCheckpoint> next();

 private:
  std::span<const std::uint8_t> remaining_;
  std::vector<BlockCheckpoint> block_;
  std::size_t pos_ = 0;
};

class SkipIndex {
 public:
  // An index without layers (a store without documents).
  SkipIndex() = default;

  // Reads the layer count and the cumulative layer ends; the rest of `bytes` is the layers' data,
  // top layer first. Errors (InvalidData): a truncated or malformed number, a layer count that
  // cannot fit in the bytes, ends that run backwards or beyond the data.
  static std::expected<SkipIndex, IoError> open(OwnedBytes bytes);

  std::size_t num_layers() const { return layers_.size(); }
  // Layer i, top layer first.
  const OwnedBytes& layer(std::size_t i) const { return layers_[i]; }

  // The bottom-layer checkpoint of the block holding `doc`: from the top layer down, the first
  // checkpoint whose doc end is above `doc` gives the offset at which to continue in the layer
  // below. Nothing when `doc` lies beyond the last checkpoint, or when there are no layers.
  std::optional<BlockCheckpoint> seek(std::uint32_t doc) const;

  // The checkpoints of the bottom layer, one per store block, in order.
  LayerCursor checkpoints() const;

 private:
  std::vector<OwnedBytes> layers_;
};

}  // namespace textrix
