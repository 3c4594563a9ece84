// `BlockDecoder`: the reading side of `BlockEncoder`. Decodes one group into an inline 128-slot
// output array and its length; decoding allocates nothing.
//
// Every operation takes the bytes that remain of the term's slice and returns the number it
// consumed. It never reads past them: a packed block or a VInt that would run past the end, a
// VInt longer than 5 bytes, a count above 128 or a width above 32 is DataCorruption, and the
// output is then unspecified. One thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/postings/bitpacker4x.hpp"
#include "textrix/src/postings/doc_id.hpp"

namespace textrix {

class BlockDecoder {
 public:
  BlockDecoder() { out_.fill(0); }
  explicit BlockDecoder(BitPacker4x packer) : packer_(packer) { out_.fill(0); }

  // 128 ids: strictly sorted transform when `strict` (reference absent when it is 0), else the
  // sorted one. Length 128.
  TextrixResult<std::size_t> uncompress_block_sorted(std::span<const std::uint8_t> bytes,
                                                     std::uint32_t reference, std::uint8_t width,
                                                     bool strict);
  // 128 plain values; `plus_one` adds 1 to each (term frequencies of strict blocks). Length 128.
  TextrixResult<std::size_t> uncompress_block_unsorted(std::span<const std::uint8_t> bytes,
                                                       std::uint8_t width, bool plus_one = false);
  // `read_vint_deltas`: every slot set to `fill`, then n ids as a running sum from `reference`.
  TextrixResult<std::size_t> uncompress_vint_sorted(std::span<const std::uint8_t> bytes,
                                                    std::uint32_t reference, std::size_t n,
                                                    std::uint32_t fill);
  // `read_vint_values`: every slot set to `fill`, then n raw values.
  TextrixResult<std::size_t> uncompress_vint_unsorted(std::span<const std::uint8_t> bytes, std::size_t n,
                                                      std::uint32_t fill);

  // Fills all 128 slots with `value` and sets the length (used for the initial state).
  void fill(std::uint32_t value, std::size_t len) {
    out_.fill(value);
    len_ = len;
  }

  std::uint32_t output(std::size_t i) const { return out_[i]; }
  const std::array<std::uint32_t, POSTINGS_BLOCK_LEN>& full_output() const { return out_; }
  std::span<const std::uint32_t> output_span() const { return {out_.data(), len_}; }
  std::size_t output_len() const { return len_; }

 private:
  BitPacker4x packer_;
  alignas(16) std::array<std::uint32_t, POSTINGS_BLOCK_LEN> out_;
  std::size_t len_ = 0;
};

// Reads one engine VInt of at most 5 bytes (the fifth must end it) from bytes[*pos..]. Returns
// false, leaving *pos unspecified, when the bytes end first or the VInt is over-long.
bool read_postings_vint(std::span<const std::uint8_t> bytes, std::size_t* pos, std::uint32_t* value);

}  // namespace textrix
