// Builds a minimal acyclic finite-state transducer (an FST map) from keys given in strictly
// increasing unsigned byte order, each with an unsigned 64-bit output.
//
// Nodes are frozen as soon as no later key can change them and are shared through a bounded
// cache of frozen nodes, so memory stays proportional to the longest key plus the cache, and the
// result is minimal or very close to it. The byte format is described in doc/fst_format.md.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "textrix/fst/fst_error.hpp"

namespace textrix::fst {

// Not thread-safe; one builder per map being built.
class FstBuilder {
 public:
  FstBuilder();
  ~FstBuilder();
  FstBuilder(FstBuilder&&) noexcept;
  FstBuilder& operator=(FstBuilder&&) noexcept;

  // Adds `key` with `output`. Errors: kDuplicateKey when `key` equals the previous key,
  // kOutOfOrder when it is smaller; the builder is unchanged by a refused key.
  std::expected<void, FstError> insert(std::string_view key, std::uint64_t output);

  // Number of keys inserted so far.
  std::uint64_t len() const;

  // Freezes the remaining nodes and returns the complete map bytes (header, nodes, trailer).
  // The builder is left empty.
  std::vector<std::uint8_t> finish();

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace textrix::fst
