/*
 * Checks the envelope of a map once, then answers queries by decoding nodes from the root on
 * demand. Both ways of opening end in the span overload, which stores the view beside its shared
 * owner. Exact lookups walk the nodes directly, while ordered access goes through an FstStream
 * that shares the owner.
 */
#include "textrix/fst/fst_map.hpp"

#include "textrix/fst/fst_node.hpp"

namespace textrix::fst {

std::expected<FstMap, FstError> FstMap::open(std::span<const std::uint8_t> bytes,
                                             std::shared_ptr<const void> owner) {
  const std::uint64_t size = bytes.size();
  // Must come first: the reads below take 8 bytes at the front and at size - 16 and size - 8,
  // which would wrap for shorter input.
  if (size < detail::kHeaderBytes + detail::kTrailerBytes) {
    return std::unexpected(FstError::too_short(size));
  }
  const std::uint64_t version = detail::read_le(bytes.data(), 8);
  if (version != 1 && version != 2) {
    return std::unexpected(FstError::version(detail::kFormatVersion, version));
  }
  const std::uint64_t root = detail::read_le(bytes.data() + size - 8, 8);
  // Only the map without keys is exactly header plus trailer, and only it has no root.
  const bool empty = size == detail::kHeaderBytes + detail::kTrailerBytes;
  if (root == 0 && !empty) return std::unexpected(FstError::format(size));
  if (root != 0 && empty) return std::unexpected(FstError::format(size));
  FstMap map;
  map.bytes_ = bytes;
  map.owner_ = std::move(owner);
  map.key_count_ = detail::read_le(bytes.data() + size - 16, 8);
  map.root_ = root;
  if (root != 0) {
    detail::Node node;
    // Only the root is decoded here, and the result is dropped; deeper nodes are checked when a
    // walk reaches them.
    if (!detail::decode_node(bytes, root, node)) return std::unexpected(FstError::format(size));
  }
  return map;
}

std::expected<FstMap, FstError> FstMap::open(const OwnedBytes& bytes) {
  auto holder = std::make_shared<const OwnedBytes>(bytes);
  // Taken before the call because moving `holder` in the same argument list could empty it first.
  const auto view = holder->as_slice();
  return open(view, std::move(holder));
}

std::expected<std::optional<std::uint64_t>, FstError> FstMap::get(std::string_view key) const {
  if (root_ == 0) return std::nullopt;
  detail::Node node;
  if (!detail::decode_node(bytes_, root_, node)) {
    return std::unexpected(FstError::corrupt_node(root_));
  }
  std::uint64_t output = 0;
  for (const char c : key) {
    const unsigned i = node.find(static_cast<std::uint8_t>(c));
    if (i == node.num_trans) return std::nullopt;
    output += node.output(i);
    // Read before decoding, which overwrites `node`. Outputs add up along the path: transitions of
    // 5 and 2 and a final output of 1 give 8.
    const std::uint64_t target = node.target(i);
    if (!detail::decode_node(bytes_, target, node)) {
      return std::unexpected(FstError::corrupt_node(target));
    }
  }
  if (!node.final) return std::nullopt;
  return output + node.final_output;
}

std::expected<std::optional<std::pair<std::string, std::uint64_t>>, FstError> FstMap::lower_bound(
    std::string_view key) const {
  FstStream stream = range(KeyBound::included(key));
  auto has = stream.next();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::nullopt;
  // The key is copied because stream.key() views a buffer that dies with the local stream.
  return std::make_pair(std::string(stream.key()), stream.output());
}

FstStream FstMap::range(KeyBound lower, KeyBound upper, const Automaton* automaton) const {
  return FstStream(bytes_, owner_, root_, std::move(lower), std::move(upper), automaton);
}

}  // namespace textrix::fst
