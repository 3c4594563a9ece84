#include "textrix/src/store/index/skip_index_builder.hpp"

#include "textrix/common/panic.hpp"
#include "textrix/common/vint.hpp"
#include "textrix/src/store/messages.hpp"

namespace textrix {

namespace {

void push_following(SkipIndexLayer& layer, const BlockCheckpoint& checkpoint) {
  if (!layer.block.empty() && !checkpoint.follows(layer.block.back())) {
    panic(store_messages::kCheckpointNotFollowing);
  }
  layer.block.push_back(checkpoint);
}

}  // namespace

void SkipIndexBuilder::insert(const BlockCheckpoint& checkpoint) { insert_at(0, checkpoint); }

void SkipIndexBuilder::insert_at(std::size_t level, const BlockCheckpoint& checkpoint) {
  // A loop rather than recursion: each full block carries one checkpoint one level up.
  BlockCheckpoint carried = checkpoint;
  for (;; ++level) {
    if (level == layers_.size()) layers_.emplace_back();
    SkipIndexLayer& layer = layers_[level];
    push_following(layer, carried);
    if (layer.block.size() < kBlockLen) return;
    carried = *serialize_checkpoint_block(layer);
  }
}

void SkipIndexBuilder::write(std::vector<std::uint8_t>& out) {
  std::optional<BlockCheckpoint> carried;
  for (SkipIndexLayer& layer : layers_) {
    if (carried) push_following(layer, *carried);
    carried = serialize_checkpoint_block(layer);
  }
  append_vint(layers_.size(), out);
  std::uint64_t end = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->buffer.size();
    append_vint(end, out);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    out.insert(out.end(), it->buffer.begin(), it->buffer.end());
  }
  layers_.clear();
}

}  // namespace textrix
