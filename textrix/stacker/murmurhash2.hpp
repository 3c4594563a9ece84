// MurmurHash2, 32-bit, with the seed the arena hash map uses (0xC13F64AF). Term keys are hashed
// with it; the stored hash lets a probe skip slots without touching the arena.
#pragma once

#include <cstdint>
#include <span>

namespace textrix {

inline constexpr std::uint32_t kArenaHashSeed = 0xC13F64AFu;

// Hash of `key` (any length; the map cuts keys to 65,535 bytes before hashing).
std::uint32_t murmurhash2(std::span<const std::uint8_t> key, std::uint32_t seed = kArenaHashSeed);

}  // namespace textrix
