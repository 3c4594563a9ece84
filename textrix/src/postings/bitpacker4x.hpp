// `BitPacker4x`: packs exactly 128 u32 values with one bit width b (0..32) into 16 x b bytes, in a
// fixed four-lane layout that is part of the postings and positions file formats.
//
// Layout: lane l (0..3) holds v[l], v[l+4], ..., v[l+124]; the k-th value of a lane occupies lane
// bits k*b .. k*b+b-1, least significant first; lane bit j is bit (j mod 32) of little-endian
// word W[4*(j div 32) + l]. Width 0 writes nothing; width 32 is the values as plain words.
//
// Three transforms sit in front of the packing (all arithmetic modulo 2^32):
//   plain    stored s[i] = v[i]
//   sorted   s[i] = v[i] - v[i-1], with v[-1] = the reference
//   strict   s[i] = v[i] - v[i-1] - 1, with v[-1] = the reference, or 0xFFFFFFFF when absent
// The width of a block is that of its stored values.
//
// Two implementations give identical bytes: a 128-bit vector one (SSE2 on x86-64) and a scalar
// one. The choice is made once per handle; files move freely between machines. Handles are
// small values, cheap to copy and safe to use from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace textrix {

enum class PackerImpl : std::uint8_t { Scalar, Vector };

class BitPacker4x {
 public:
  static constexpr std::size_t kBlockLen = 128;

  // The vector implementation when the processor offers it, else the scalar one.
  BitPacker4x();
  // A given implementation; asking for `Vector` where it is unavailable gives the scalar one
  // (`impl()` tells which was taken).
  explicit BitPacker4x(PackerImpl impl);
  static bool vector_available();
  PackerImpl impl() const { return impl_; }

  // 32 minus the leading zeros of the OR of the stored values; 0 when all are 0.
  std::uint8_t num_bits_plain(const std::uint32_t* values) const;
  std::uint8_t num_bits_sorted(std::uint32_t reference, const std::uint32_t* values) const;
  std::uint8_t num_bits_strict(std::optional<std::uint32_t> reference, const std::uint32_t* values) const;

  // Pack 128 values with `width` (at most 32, and wide enough for the stored values) into `out`,
  // which must hold 16 x width bytes. Return the bytes written. A width above 32 is fatal.
  std::size_t pack_plain(const std::uint32_t* values, std::uint8_t* out, std::uint8_t width) const;
  std::size_t pack_sorted(std::uint32_t reference, const std::uint32_t* values, std::uint8_t* out,
                          std::uint8_t width) const;
  std::size_t pack_strict(std::optional<std::uint32_t> reference, const std::uint32_t* values,
                          std::uint8_t* out, std::uint8_t width) const;

  // Unpack 16 x width bytes from `in` (the caller checked that many are there) into 128 values.
  // Return the bytes read. A width above 32 is fatal.
  std::size_t unpack_plain(const std::uint8_t* in, std::uint32_t* values, std::uint8_t width) const;
  std::size_t unpack_sorted(std::uint32_t reference, const std::uint8_t* in, std::uint32_t* values,
                            std::uint8_t width) const;
  std::size_t unpack_strict(std::optional<std::uint32_t> reference, const std::uint8_t* in,
                            std::uint32_t* values, std::uint8_t width) const;

 private:
  PackerImpl impl_;
};

// Whether a block of `width` bits is valid (0..32).
inline constexpr bool valid_block_width(unsigned width) { return width <= 32; }

}  // namespace textrix
