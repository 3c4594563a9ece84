// The scalar twin of the vector kernels: the same four-lane layout, one value at a time. It is the
// reference the vector path is tested against, and the path on processors without SSE2.
#include <cstring>

#include "textrix/src/postings/bitpacker4x_kernels.hpp"

namespace textrix::bp4x {
namespace {

// Shifting the bytes out one by one gives little-endian words whatever the host's byte order, and
// needs no alignment of `out`.
void store_word(std::uint8_t* out, std::size_t word, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) out[4 * word + i] = static_cast<std::uint8_t>(w >> (8 * i));
}

std::uint32_t load_word(const std::uint8_t* in, std::size_t word) {
  return static_cast<std::uint32_t>(in[4 * word]) | (static_cast<std::uint32_t>(in[4 * word + 1]) << 8) |
         (static_cast<std::uint32_t>(in[4 * word + 2]) << 16) |
         (static_cast<std::uint32_t>(in[4 * word + 3]) << 24);
}

// Values are not masked, so one with more than `width` bits would be ORed into its neighbours in
// the lane.
void pack(const std::uint32_t* stored, std::uint8_t* out, unsigned width) {
  if (width == 0) return;
  const std::size_t words = 4 * width;
  // Sized for width 32 and zeroed because values are ORed in; only the first 4 x width words are
  // copied out.
  std::uint32_t w[4 * 32] = {};
  for (unsigned lane = 0; lane < 4; ++lane) {
    for (unsigned k = 0; k < 32; ++k) {
      // Widened to 64 bits so that both halves come from one value. With width 5 and k = 6, bit is
      // 30: the low 2 bits go to the top of word 0, the other 3 to the bottom of word 1.
      const std::uint64_t v = stored[4 * k + lane];
      const unsigned bit = k * width;
      const unsigned word = bit / 32, shift = bit % 32;
      w[4 * word + lane] |= static_cast<std::uint32_t>(v << shift);
      // A value that crosses a word boundary continues in the same lane's next word.
      if (shift + width > 32) w[4 * (word + 1) + lane] |= static_cast<std::uint32_t>(v >> (32 - shift));
    }
  }
  for (std::size_t i = 0; i < words; ++i) store_word(out, i, w[i]);
}

void unpack(const std::uint8_t* in, std::uint32_t* stored, unsigned width) {
  // Width 0 has no input bytes at all, so this returns before load_word could touch `in`.
  if (width == 0) {
    std::memset(stored, 0, 128 * sizeof(std::uint32_t));
    return;
  }
  // The 64-bit one keeps the shift defined at width 32, where the mask becomes 0xFFFFFFFF.
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  for (unsigned lane = 0; lane < 4; ++lane) {
    for (unsigned k = 0; k < 32; ++k) {
      const unsigned bit = k * width;
      const unsigned word = bit / 32, shift = bit % 32;
      std::uint64_t v = load_word(in, 4 * word + lane) >> shift;
      if (shift + width > 32)
        v |= static_cast<std::uint64_t>(load_word(in, 4 * (word + 1) + lane)) << (32 - shift);
      stored[4 * k + lane] = static_cast<std::uint32_t>(v & mask);
    }
  }
}

std::uint32_t delta_encode(const std::uint32_t* values, std::uint32_t* stored, std::uint32_t previous,
                           std::uint32_t minus) {
  std::uint32_t acc = 0;
  for (int i = 0; i < 128; ++i) {
    // With previous = 8 and minus = 1, the values 10, 13 are stored as 1, 2. The next step
    // subtracts the original value, reread after this write, so `stored` must not overlap
    // `values`.
    stored[i] = values[i] - previous - minus;
    previous = values[i];
    acc |= stored[i];
  }
  return acc;
}

// Inverts delta_encode when plus equals its minus: from previous = 8 and plus = 1, the stored 1, 2
// become 10, 13 again.
void prefix_sum(std::uint32_t* values, std::uint32_t previous, std::uint32_t plus) {
  for (int i = 0; i < 128; ++i) {
    previous = previous + values[i] + plus;
    values[i] = previous;
  }
}

std::uint32_t or_all(const std::uint32_t* values) {
  std::uint32_t acc = 0;
  for (int i = 0; i < 128; ++i) acc |= values[i];
  return acc;
}

// Filled by position, so the order must follow the members of Kernels.
constexpr Kernels kScalar{pack, unpack, delta_encode, prefix_sum, or_all};

}  // namespace

const Kernels& scalar_kernels() { return kScalar; }

}  // namespace textrix::bp4x
