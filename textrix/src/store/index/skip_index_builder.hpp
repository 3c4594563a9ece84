// `SkipIndexBuilder`: builds the layered skip index of a store file from the checkpoints of its
// blocks, given in order. Layer 0 receives one checkpoint per block; whenever a layer's open
// block reaches 8 checkpoints it is written to the layer's buffer and the checkpoint describing
// it is inserted into the layer above, so each layer is eight times smaller than the one below
// and a look-up decodes one checkpoint block per layer. Owned by one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "textrix/src/store/index/checkpoint_block.hpp"

namespace textrix {

class SkipIndexBuilder {
 public:
  // Checkpoints per checkpoint block.
  static constexpr std::size_t kBlockLen = 8;

  // Inserts the checkpoint of the next store block at layer 0. Contract: it follows the previous
  // one inserted into the same open block; a violation is a programming error and stops the
  // process with "assertion failed: checkpoint.follows(prev_checkpoint)". Callers that relay
  // checkpoints read from a file check them first.
  void insert(const BlockCheckpoint& checkpoint);

  // Flushes every layer bottom-up (carrying each flushed block's checkpoint into the layer above;
  // the one carried out of the top layer is dropped) and appends the skip index to `out`:
  //   VInt layer count n | n VInts: cumulative ends of the layers' data, top layer first |
  //   the layers' data, top (coarsest) layer first, layer 0 last.
  // A builder that received nothing writes the single byte 0x80. Consumes the builder's state.
  void write(std::vector<std::uint8_t>& out);

  std::size_t num_layers() const { return layers_.size(); }

 private:
  void insert_at(std::size_t level, const BlockCheckpoint& checkpoint);

  std::vector<SkipIndexLayer> layers_;  // level 0 first; created in order as needed
};

}  // namespace textrix
