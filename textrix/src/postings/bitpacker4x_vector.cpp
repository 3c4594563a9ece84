// SSE2 kernels. One __m128i holds the four lanes of a row (v[4k..4k+3]), so the four-lane layout
// is the natural one for a 128-bit register: row k is shifted into the lane words at bit
// k*width. Every width gets its own fully unrolled routine (shift counts are compile-time
// immediates), picked from a table; a generic loop with run-time shift counts was the obvious
// alternative and is several times slower.
#include "textrix/src/postings/bitpacker4x_kernels.hpp"

#if defined(__SSE2__)
#include <array>
#include <utility>

#include <emmintrin.h>

namespace textrix::bp4x {
namespace {

// Adds row K to `acc`, which carries the unfinished lane words from one row to the next, so the
// rows must run in ascending K. With B = 5, row 6 starts at bit 30 and ends at 35: the full word
// is stored, and v >> 2 leaves the 3 remaining bits at the bottom of the new `acc`.
template <unsigned B, unsigned K>
inline void pack_row(const __m128i* in, __m128i* out, __m128i& acc) {
  constexpr unsigned used = (K * B) % 32;
  constexpr unsigned end = used + B;
  const __m128i v = _mm_loadu_si128(in + K);
  // A row that starts on a word boundary replaces `acc`, which may still hold the word just
  // stored.
  if constexpr (used == 0) {
    acc = v;
  } else {
    acc = _mm_or_si128(acc, _mm_slli_epi32(v, used));
  }
  // Row 31 ends exactly at bit 32 for every B from 1 to 32, so the last word is flushed here and
  // nothing is left over after the loop.
  if constexpr (end >= 32) {
    _mm_storeu_si128(out + (K * B) / 32, acc);
    if constexpr (end > 32) acc = _mm_srli_epi32(v, 32 - used);
  }
}

template <unsigned B>
void pack_width(const std::uint32_t* stored, std::uint8_t* out) {
  if constexpr (B == 0) {
    return;
  } else {
    const auto* in = reinterpret_cast<const __m128i*>(stored);
    auto* o = reinterpret_cast<__m128i*>(out);
    __m128i acc = _mm_setzero_si128();
    // A fold over the comma operator evaluates left to right, which gives pack_row the row order
    // it relies on.
    [&]<std::size_t... K>(std::index_sequence<K...>) { (pack_row<B, K>(in, o, acc), ...); }
    (std::make_index_sequence<32>{});
  }
}

// Carries no state between rows: each one loads the word it starts in, and the next word only if
// it crosses over. The last row never crosses, so no load goes past the 16 x B input bytes.
template <unsigned B, unsigned K>
inline void unpack_row(const __m128i* in, __m128i* out, __m128i mask) {
  constexpr unsigned word = (K * B) / 32;
  constexpr unsigned used = (K * B) % 32;
  __m128i v = _mm_srli_epi32(_mm_loadu_si128(in + word), used);
  if constexpr (used + B > 32) v = _mm_or_si128(v, _mm_slli_epi32(_mm_loadu_si128(in + word + 1), 32 - used));
  if constexpr (B < 32) v = _mm_and_si128(v, mask);
  _mm_storeu_si128(out + K, v);
}

template <unsigned B>
void unpack_width(const std::uint8_t* in, std::uint32_t* stored) {
  auto* o = reinterpret_cast<__m128i*>(stored);
  if constexpr (B == 0) {
    for (int k = 0; k < 32; ++k) _mm_storeu_si128(o + k, _mm_setzero_si128());
  } else {
    const auto* i = reinterpret_cast<const __m128i*>(in);
    // Width 32 takes the literal because 1u << 32 is undefined.
    const __m128i mask = _mm_set1_epi32(static_cast<int>(B == 32 ? 0xFFFFFFFFu : (1u << B) - 1));
    [&]<std::size_t... K>(std::index_sequence<K...>) { (unpack_row<B, K>(i, o, mask), ...); }
    (std::make_index_sequence<32>{});
  }
}

using PackFn = void (*)(const std::uint32_t*, std::uint8_t*);
using UnpackFn = void (*)(const std::uint8_t*, std::uint32_t*);

// Entry B is the routine for width B; widths 0 to 32 make 33 entries.
constexpr auto kPack = []<std::size_t... B>(std::index_sequence<B...>) {
  return std::array<PackFn, 33>{&pack_width<B>...};
}
(std::make_index_sequence<33>{});
constexpr auto kUnpack = []<std::size_t... B>(std::index_sequence<B...>) {
  return std::array<UnpackFn, 33>{&unpack_width<B>...};
}
(std::make_index_sequence<33>{});

// The lookup has no bounds check and relies on BitPacker4x having rejected widths above 32.
void pack(const std::uint32_t* stored, std::uint8_t* out, unsigned width) { kPack[width](stored, out); }
void unpack(const std::uint8_t* in, std::uint32_t* stored, unsigned width) { kUnpack[width](in, stored); }

// Folds the upper two lanes onto the lower two, then lane 1 onto lane 0, which ends up with the OR
// of all four.
std::uint32_t horizontal_or(__m128i acc) {
  acc = _mm_or_si128(acc, _mm_srli_si128(acc, 8));
  acc = _mm_or_si128(acc, _mm_srli_si128(acc, 4));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(acc));
}

std::uint32_t delta_encode(const std::uint32_t* values, std::uint32_t* stored, std::uint32_t previous,
                           std::uint32_t minus) {
  const auto* in = reinterpret_cast<const __m128i*>(values);
  auto* out = reinterpret_cast<__m128i*>(stored);
  const __m128i sub = _mm_set1_epi32(static_cast<int>(minus));
  // Only the top lane is used by the first row; filling all four is just the simple way to set it.
  __m128i prev = _mm_set1_epi32(static_cast<int>(previous));
  __m128i acc = _mm_setzero_si128();
  for (int k = 0; k < 32; ++k) {
    const __m128i v = _mm_loadu_si128(in + k);
    // [prev[3], v0, v1, v2]: the value before each lane of this row.
    const __m128i before = _mm_or_si128(_mm_slli_si128(v, 4), _mm_srli_si128(prev, 12));
    const __m128i d = _mm_sub_epi32(_mm_sub_epi32(v, before), sub);
    _mm_storeu_si128(out + k, d);
    acc = _mm_or_si128(acc, d);
    // Keeps the original row rather than the differences, since the next row subtracts its last
    // value.
    prev = v;
  }
  return horizontal_or(acc);
}

void prefix_sum(std::uint32_t* values, std::uint32_t previous, std::uint32_t plus) {
  auto* io = reinterpret_cast<__m128i*>(values);
  const __m128i add = _mm_set1_epi32(static_cast<int>(plus));
  __m128i prev = _mm_set1_epi32(static_cast<int>(previous));
  for (int k = 0; k < 32; ++k) {
    // `plus` goes in before the sums, so lane j collects it j + 1 times, as a value-by-value loop
    // would.
    __m128i x = _mm_add_epi32(_mm_loadu_si128(io + k), add);
    // Two shifted additions give the running sums within a row: 1, 2, 3, 4 becomes 1, 3, 5, 7 and
    // then 1, 3, 6, 10.
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi32(x, prev);
    _mm_storeu_si128(io + k, x);
    // Copies lane 3, the last finished value, to all lanes as the base of the next row.
    prev = _mm_shuffle_epi32(x, 0xFF);
  }
}

std::uint32_t or_all(const std::uint32_t* values) {
  const auto* in = reinterpret_cast<const __m128i*>(values);
  __m128i acc = _mm_setzero_si128();
  for (int k = 0; k < 32; ++k) acc = _mm_or_si128(acc, _mm_loadu_si128(in + k));
  return horizontal_or(acc);
}

constexpr Kernels kVector{pack, unpack, delta_encode, prefix_sum, or_all};

}  // namespace

const Kernels* vector_kernels() { return &kVector; }

}  // namespace textrix::bp4x

#else

namespace textrix::bp4x {
// The null makes vector_available() false, so every handle falls back to the scalar kernels.
const Kernels* vector_kernels() { return nullptr; }
}  // namespace textrix::bp4x

#endif
