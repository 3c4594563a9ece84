// `running_sum`: turns stored deltas into the values they encode, four at a time where the
// processor allows (a scalar running sum is one serial add per value, and reading a phrase's
// positions is mostly this).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace textrix {

// out[i] = start + deltas[0] + ... + deltas[i] (modulo 2^32) for i < n; returns the last value
// (`start` when n is 0). `out` may be `deltas` itself.
inline std::uint32_t running_sum(const std::uint32_t* deltas, std::size_t n, std::uint32_t start,
                                 std::uint32_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 4) {
    __m128i prev = _mm_set1_epi32(static_cast<int>(start));
    for (; i + 4 <= n; i += 4) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(deltas + i));
      x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
      x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
      x = _mm_add_epi32(x, prev);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
      prev = _mm_shuffle_epi32(x, 0xFF);
    }
    start = static_cast<std::uint32_t>(_mm_cvtsi128_si32(prev));
  }
#endif
  for (; i < n; ++i) out[i] = start += deltas[i];
  return start;
}

}  // namespace textrix
