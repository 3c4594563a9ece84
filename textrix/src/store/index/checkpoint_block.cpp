#include "textrix/src/store/index/checkpoint_block.hpp"

#include <limits>

#include "textrix/common/vint.hpp"

namespace textrix {

std::optional<BlockCheckpoint> serialize_checkpoint_block(SkipIndexLayer& layer) {
  if (layer.block.empty()) return std::nullopt;
  const std::uint64_t start = layer.buffer.size();
  const BlockCheckpoint& first = layer.block.front();
  append_vint(layer.block.size(), layer.buffer);
  append_vint(first.doc_start, layer.buffer);
  append_vint(first.byte_start, layer.buffer);
  for (const BlockCheckpoint& cp : layer.block) {
    append_vint(cp.num_docs(), layer.buffer);
    append_vint(cp.num_bytes(), layer.buffer);
  }
  const BlockCheckpoint written{first.doc_start, layer.block.back().doc_end, start, layer.buffer.size()};
  layer.block.clear();  // clear() keeps the capacity
  return written;
}

bool decode_checkpoint_block(std::span<const std::uint8_t>& cursor, std::vector<BlockCheckpoint>& out) {
  out.clear();
  auto fail = [&out] {
    out.clear();
    return false;
  };
  const auto count = read_vint_u64(cursor);
  const auto doc = read_vint_u64(cursor);
  const auto byte = read_vint_u64(cursor);
  if (!count || !doc || !byte || *count == 0) return fail();
  // Each checkpoint takes at least two bytes, so a count beyond that is garbage; checking it
  // first keeps a damaged count from reserving a huge vector.
  if (*count > cursor.size() / 2) return fail();
  constexpr std::uint64_t kMaxDoc = std::numeric_limits<std::uint32_t>::max();
  if (*doc > kMaxDoc) return fail();
  std::uint64_t doc_start = *doc;
  std::uint64_t byte_start = *byte;
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto num_docs = read_vint_u64(cursor);
    const auto num_bytes = read_vint_u64(cursor);
    if (!num_docs || !num_bytes) return fail();
    if (*num_docs > kMaxDoc - doc_start) return fail();
    if (*num_bytes > std::numeric_limits<std::uint64_t>::max() - byte_start) return fail();
    BlockCheckpoint cp{static_cast<std::uint32_t>(doc_start),
                       static_cast<std::uint32_t>(doc_start + *num_docs), byte_start,
                       byte_start + *num_bytes};
    out.push_back(cp);
    doc_start = cp.doc_end;
    byte_start = cp.byte_end;
  }
  return true;
}

}  // namespace textrix
