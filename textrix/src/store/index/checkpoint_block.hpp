// The byte form of one checkpoint block: up to 8 consecutive checkpoints of one skip-index
// layer, all numbers in the engine's VInt form:
//
//   count n | first doc start | first byte start | n x (doc count, byte length)
//
// Nothing else: no length, no end marker. The starts of checkpoints 2..n follow from the previous
// checkpoint, since consecutive checkpoints follow one another.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "textrix/src/store/index/block_checkpoint.hpp"

namespace textrix {

// One layer of the skip index while it is built.
struct SkipIndexLayer {
  SkipIndexLayer() { block.reserve(16); }

  std::vector<std::uint8_t> buffer;    // the layer's encoded checkpoint blocks so far
  std::vector<BlockCheckpoint> block;  // checkpoints not written yet; each follows the one before
};

// Appends `layer.block` to `layer.buffer` and empties the block (keeping its room). Returns the
// checkpoint describing what was written: the documents of the whole block and, as the byte
// range, where the encoding lies in the layer's own buffer. Nothing (buffer unchanged) when the
// block is empty. Cannot fail.
std::optional<BlockCheckpoint> serialize_checkpoint_block(SkipIndexLayer& layer);

// Decodes one checkpoint block from the front of `cursor`, advancing it, into `out` (replacing
// its content). Answers false, with `out` empty, when the bytes cannot be a block: a truncated or
// malformed number, a count of 0, or ranges that overflow their integer widths.
bool decode_checkpoint_block(std::span<const std::uint8_t>& cursor, std::vector<BlockCheckpoint>& out);

}  // namespace textrix
