// `BlockEncoder`: turns the groups of a term's postings into bytes. Full groups of 128 values are
// bit-packed (`BitPacker4x`); the last, partial group of a term is written as engine VInts (low
// 7-bit groups first, 0x80 on the last byte).
//
// Each call overwrites the encoder's 640-byte buffer (128 values x at most 5 VInt bytes) and
// returns a view into it, valid until the next call. Never fails for valid input. One thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "textrix/src/postings/bitpacker4x.hpp"

namespace textrix {

class BlockEncoder {
 public:
  BlockEncoder() = default;
  explicit BlockEncoder(BitPacker4x packer) : packer_(packer) {}

  // 128 strictly ascending document ids after `previous_last_doc` (the last id of the term's
  // previous full block; 0 before the first block, which means "no reference"). Strictly sorted
  // transform. Returns the width and its 16 x width bytes.
  std::pair<std::uint8_t, std::span<const std::uint8_t>> compress_block_sorted(
      const std::uint32_t* docs, std::uint32_t previous_last_doc);
  // 128 values (term frequencies minus 1, or position deltas), plain transform.
  std::pair<std::uint8_t, std::span<const std::uint8_t>> compress_block_unsorted(const std::uint32_t* values);

  // `write_vint_deltas`: 0..127 ascending ids as VInt deltas, the first against `reference`.
  std::span<const std::uint8_t> compress_vint_sorted(std::span<const std::uint32_t> docs,
                                                     std::uint32_t reference);
  // `write_vint_values`: up to 128 values, one VInt each.
  std::span<const std::uint8_t> compress_vint_unsorted(std::span<const std::uint32_t> values);

 private:
  BitPacker4x packer_;
  alignas(16) std::array<std::uint8_t, 640> out_{};
};

}  // namespace textrix
