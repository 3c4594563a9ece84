/*
 * Decodes postings bytes into the decoder's own out_ array and sets len_ to the number of values:
 * full blocks go through packer_, shorter runs through read_postings_vint. Each method checks its
 * width or count first, so bad input comes back as a corruption error and never reaches the
 * packer's panic. On success it returns the bytes consumed, from which a caller can find what
 * follows. All four methods share out_ and len_, so each decoded block replaces the one before.
 */
#include "textrix/src/postings/block_decoder.hpp"

#include <fmt/format.h>

namespace textrix {
namespace {

TextrixError short_block(std::uint8_t width, std::size_t have) {
  return TextrixError::corruption(
      fmt::format("postings block of width {} needs {} bytes, only {} remain", width, 16u * width, have));
}

}  // namespace

// Seven bits per byte, lowest first, with the high bit set on the last byte: 0x2C 0x82 is 44 + (2
// << 7) = 300. `pos` and `value` change only on success.
bool read_postings_vint(std::span<const std::uint8_t> bytes, std::size_t* pos, std::uint32_t* value) {
  std::uint32_t result = 0;
  std::size_t p = *pos;
  for (unsigned shift = 0; shift < 35; shift += 7) {
    if (p >= bytes.size()) return false;
    const std::uint8_t b = bytes[p++];
    result |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if (b & 0x80) {
      *pos = p;
      *value = result;
      return true;
    }
  }
  return false;  // five bytes without a stop byte
}

TextrixResult<std::size_t> BlockDecoder::uncompress_block_sorted(std::span<const std::uint8_t> bytes,
                                                                 std::uint32_t reference, std::uint8_t width,
                                                                 bool strict) {
  if (!valid_block_width(width))
    return fail(TextrixError::corruption(fmt::format("bit width {} above 32", width)));
  // The packer gets a bare pointer and cannot check the length itself. Width 0 passes even with no
  // bytes left.
  if (bytes.size() < 16u * width) return fail(short_block(width, bytes.size()));
  if (strict) {
    // Reference 0 is taken as absent, so a first stored value of 0 decodes to 0, where a real
    // reference of 0 would give 1.
    const std::optional<std::uint32_t> ref =
        reference == 0 ? std::nullopt : std::optional<std::uint32_t>(reference);
    packer_.unpack_strict(ref, bytes.data(), out_.data(), width);
  } else {
    packer_.unpack_sorted(reference, bytes.data(), out_.data(), width);
  }
  len_ = POSTINGS_BLOCK_LEN;
  return 16u * width;
}

TextrixResult<std::size_t> BlockDecoder::uncompress_block_unsorted(std::span<const std::uint8_t> bytes,
                                                                   std::uint8_t width, bool plus_one) {
  if (!valid_block_width(width))
    return fail(TextrixError::corruption(fmt::format("bit width {} above 32", width)));
  if (bytes.size() < 16u * width) return fail(short_block(width, bytes.size()));
  packer_.unpack_plain(bytes.data(), out_.data(), width);
  // Undoes a stored value - 1, so a stored 0 comes out as 1.
  if (plus_one) {
    for (std::uint32_t& v : out_) ++v;
  }
  len_ = POSTINGS_BLOCK_LEN;
  return 16u * width;
}

TextrixResult<std::size_t> BlockDecoder::uncompress_vint_sorted(std::span<const std::uint8_t> bytes,
                                                                std::uint32_t reference, std::size_t n,
                                                                std::uint32_t fill) {
  if (n > POSTINGS_BLOCK_LEN)
    return fail(TextrixError::corruption(fmt::format("VInt block of {} values", n)));
  // Slots from n onwards keep `fill`, so the whole array has defined contents even for a short
  // run.
  out_.fill(fill);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t delta = 0;
    if (!read_postings_vint(bytes, &pos, &delta)) {
      return fail(
          TextrixError::corruption(fmt::format("document VInt {} of {} runs past the postings", i, n)));
    }
    // Each VInt is the distance from the value before: with reference 10, the deltas 5, 3 give 15,
    // 18.
    reference += delta;
    out_[i] = reference;
  }
  len_ = n;
  return pos;
}

TextrixResult<std::size_t> BlockDecoder::uncompress_vint_unsorted(std::span<const std::uint8_t> bytes,
                                                                  std::size_t n, std::uint32_t fill) {
  if (n > POSTINGS_BLOCK_LEN)
    return fail(TextrixError::corruption(fmt::format("VInt block of {} values", n)));
  out_.fill(fill);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Values are read straight into their slots with no running sum. An error here leaves len_
    // unchanged, though out_ has already been overwritten.
    if (!read_postings_vint(bytes, &pos, &out_[i])) {
      return fail(TextrixError::corruption(fmt::format("VInt {} of {} runs past the postings", i, n)));
    }
  }
  len_ = n;
  return pos;
}

}  // namespace textrix
