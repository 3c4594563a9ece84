// A read-only FST map from byte keys to unsigned 64-bit outputs, over bytes made by `FstBuilder`.
//
// Opening checks the envelope (size, version, root address). Nodes are decoded lazily with
// bounds checks, so a corrupt map gives `FstError` values from lookups and streams, never a
// read outside the bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "textrix/fst/automaton.hpp"
#include "textrix/fst/fst_error.hpp"
#include "textrix/fst/fst_stream.hpp"
#include "textrix/fst/key_bound.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix::fst {

// Immutable after opening; lookups and streams may run from several threads at once.
class FstMap {
 public:
  // Opens `bytes`, kept alive by `owner` (any shared object, or null when the caller guarantees
  // the bytes outlive the map and its streams). Errors: kTooShort (under 32 bytes), kVersion
  // (first u64 not 1 or 2), kFormat (root address 0 on a non-empty map, or outside the nodes).
  static std::expected<FstMap, FstError> open(std::span<const std::uint8_t> bytes,
                                              std::shared_ptr<const void> owner);
  // Same, over engine-owned bytes (the map keeps a reference to them).
  static std::expected<FstMap, FstError> open(const OwnedBytes& bytes);

  // Number of keys, as recorded by the builder.
  std::uint64_t len() const { return key_count_; }
  // Size of the map in bytes.
  std::uint64_t size_bytes() const { return bytes_.size(); }

  // The output of `key`, or nullopt when absent. Errors: kCorruptNode.
  std::expected<std::optional<std::uint64_t>, FstError> get(std::string_view key) const;

  // The first key at or after `key` with its output, or nullopt when every key is smaller.
  std::expected<std::optional<std::pair<std::string, std::uint64_t>>, FstError> lower_bound(
      std::string_view key) const;

  // An ordered stream of the keys between `lower` and `upper` that `automaton` accepts (every
  // key when it is null). The automaton must outlive the stream.
  FstStream range(KeyBound lower = KeyBound::unbounded(), KeyBound upper = KeyBound::unbounded(),
                  const Automaton* automaton = nullptr) const;

 private:
  FstMap() = default;
  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<const void> owner_;
  std::uint64_t key_count_ = 0;
  std::uint64_t root_ = 0;  // 0 for the empty map
};

}  // namespace textrix::fst
