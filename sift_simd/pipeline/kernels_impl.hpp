// The vectorised stages, written once over a thin vector type and compiled once per level.
//
// No include guard on purpose: each level's translation unit includes this file exactly once,
// after defining SIFT_LEVEL_NS (the namespace of its copy) and one of SIFT_LEVEL_SCALAR,
// SIFT_LEVEL_AVX2 or SIFT_LEVEL_AVX512. Everything lives in an anonymous namespace inside the
// level's namespace, so no function compiled with one level's -m flags can be merged by the
// linker into another level or into the shared scalar code. For the same reason this file uses no
// standard-library templates, only intrinsics and plain loops.
//
// Bit-identity between levels rests on three rules kept everywhere below: a lane holds one output
// sample and evaluates the scalar expression of the reference order (acc starts at +0.0, one
// rounded product and one rounded sum per tap, in tap order); columns that do not fill a vector
// go through the same template with the one-lane type; min and max follow the x86 MAXPS/MINPS
// rule (a > b ? a : b), which the one-lane type copies, so even NaN inputs agree.

#include <cstddef>
#include <cstdint>

// GCC 12 reports the deliberately undefined vectors inside its own AVX-512 intrinsics (built as
// `__m512 __Y = __Y;`) as maybe uninitialised once they are inlined here; the warning is about
// the compiler's header, not this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "sift_simd/pipeline/first_step.hpp"
#include "sift_simd/pipeline/kernels.hpp"

namespace sift_simd::pipeline::SIFT_LEVEL_NS {
namespace {

using std::size_t;
using std::uint32_t;

// One lane: the reference arithmetic, and the tail of every vector loop.
struct Lane1 {
  using T = float;
  static constexpr uint32_t W = 1;
  static T load(const float* p) { return *p; }
  static void store(float* p, T v) { *p = v; }
  static T set1(float v) { return v; }
  static T add(T a, T b) { return a + b; }
  static T sub(T a, T b) { return a - b; }
  static T mul(T a, T b) { return a * b; }
  static T max(T a, T b) { return a > b ? a : b; }
  static T min(T a, T b) { return a < b ? a : b; }
  static T div(T a, T b) { return a / b; }
  static T neg(T a) { return -a; }
  static T abs(T a) { return __builtin_fabsf(a); }
  // floor() for |v| < 2^23, where truncation is exact; the descriptor's bin coordinates stay far
  // inside that range. A -0.0 result where floorf gives -0.0 becomes +0.0, which no later step can
  // tell apart (it is only subtracted from, added to and compared with zero).
  static T floor_small(T v) {
    const T t = static_cast<float>(static_cast<std::int32_t>(v));
    return t > v ? t - 1.0f : t;
  }
  static T select_below(T a, T b, T x, T y) { return a < b ? x : y; }
  static void store_truncated(std::int32_t* p, T v) { *p = static_cast<std::int32_t>(v); }
  // Bit 0 set when the offsets are all NaN, or all below one half with 3 contrast <= limit.
  static uint32_t unrefinable_mask(T os, T ox, T oy, T contrast, float limit) {
    const bool nan = os != os && ox != ox && oy != oy;
    const bool still = abs(os) < 0.5f && abs(ox) < 0.5f && abs(oy) < 0.5f;
    return (nan || (still && 3.0f * contrast <= limit)) ? 1u : 0u;
  }
  // Bit 0 set when v is a candidate: v > 0 and no sample above it (mx and mn are the NaN-free
  // maximum and minimum of the 27 samples) but one below, or v < 0 and no sample below it but
  // one above.
  static uint32_t extremum_mask(T v, T mx, T mn) {
    return ((v > 0.0f && mx <= v && mn < v) || (v < 0.0f && mn >= v && mx > v)) ? 1u : 0u;
  }
};

#if defined(SIFT_LEVEL_AVX2)
struct LaneN {
  using T = __m256;
  static constexpr uint32_t W = 8;
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
  static T set1(float v) { return _mm256_set1_ps(v); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T max(T a, T b) { return _mm256_max_ps(a, b); }
  static T min(T a, T b) { return _mm256_min_ps(a, b); }
  static T div(T a, T b) { return _mm256_div_ps(a, b); }
  static T neg(T a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  static T abs(T a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  static T floor_small(T v) {
    const T t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(v));
    return _mm256_blendv_ps(t, _mm256_sub_ps(t, _mm256_set1_ps(1.0f)), _mm256_cmp_ps(t, v, _CMP_GT_OQ));
  }
  static T select_below(T a, T b, T x, T y) {
    return _mm256_blendv_ps(y, x, _mm256_cmp_ps(a, b, _CMP_LT_OQ));
  }
  static void store_truncated(std::int32_t* p, T v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_cvttps_epi32(v));
  }
  static uint32_t unrefinable_mask(T os, T ox, T oy, T contrast, float limit) {
    const T nan =
        _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(os, os, _CMP_UNORD_Q), _mm256_cmp_ps(ox, ox, _CMP_UNORD_Q)),
                      _mm256_cmp_ps(oy, oy, _CMP_UNORD_Q));
    const T half = _mm256_set1_ps(0.5f);
    const T still = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(abs(os), half, _CMP_LT_OQ), _mm256_cmp_ps(abs(ox), half, _CMP_LT_OQ)),
        _mm256_cmp_ps(abs(oy), half, _CMP_LT_OQ));
    const T weak =
        _mm256_cmp_ps(_mm256_mul_ps(_mm256_set1_ps(3.0f), contrast), _mm256_set1_ps(limit), _CMP_LE_OQ);
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_or_ps(nan, _mm256_and_ps(still, weak))));
  }
  static uint32_t extremum_mask(T v, T mx, T mn) {
    const T zero = _mm256_setzero_ps();
    const T hi = _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GT_OQ), _mm256_cmp_ps(mx, v, _CMP_LE_OQ));
    const T lo = _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_LT_OQ), _mm256_cmp_ps(mn, v, _CMP_GE_OQ));
    const T varied = _mm256_cmp_ps(mn, mx, _CMP_LT_OQ);
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_and_ps(_mm256_or_ps(hi, lo), varied)));
  }
  // Lanes 2i and 2i + 1 both get p[i] (W / 2 samples read).
  static T spread2(const float* p) {
    const __m256 x = _mm256_castps128_ps256(_mm_loadu_ps(p));
    return _mm256_permutevar8x32_ps(x, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
  }
  // Lane i gets p[2 i] (2 W samples read).
  static T gather_even(const float* p) {
    const __m256 s = _mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(s), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  // Even lanes get a, odd lanes get b.
  static T alternate(float a, float b) { return _mm256_setr_ps(a, b, a, b, a, b, a, b); }
};
#elif defined(SIFT_LEVEL_AVX512)
struct LaneN {
  using T = __m512;
  static constexpr uint32_t W = 16;
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  static T set1(float v) { return _mm512_set1_ps(v); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T max(T a, T b) { return _mm512_max_ps(a, b); }
  static T min(T a, T b) { return _mm512_min_ps(a, b); }
  static T div(T a, T b) { return _mm512_div_ps(a, b); }
  static T neg(T a) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN)));
  }
  static T abs(T a) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MAX)));
  }
  static T floor_small(T v) {
    const T t = _mm512_cvtepi32_ps(_mm512_cvttps_epi32(v));
    return _mm512_mask_sub_ps(t, _mm512_cmp_ps_mask(t, v, _CMP_GT_OQ), t, _mm512_set1_ps(1.0f));
  }
  static T select_below(T a, T b, T x, T y) {
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(a, b, _CMP_LT_OQ), y, x);
  }
  static void store_truncated(std::int32_t* p, T v) { _mm512_storeu_si512(p, _mm512_cvttps_epi32(v)); }
  static uint32_t unrefinable_mask(T os, T ox, T oy, T contrast, float limit) {
    const __mmask16 nan = _mm512_cmp_ps_mask(os, os, _CMP_UNORD_Q) &
                          _mm512_cmp_ps_mask(ox, ox, _CMP_UNORD_Q) & _mm512_cmp_ps_mask(oy, oy, _CMP_UNORD_Q);
    const T half = _mm512_set1_ps(0.5f);
    const __mmask16 still = _mm512_cmp_ps_mask(abs(os), half, _CMP_LT_OQ) &
                            _mm512_cmp_ps_mask(abs(ox), half, _CMP_LT_OQ) &
                            _mm512_cmp_ps_mask(abs(oy), half, _CMP_LT_OQ);
    const __mmask16 weak =
        _mm512_cmp_ps_mask(_mm512_mul_ps(_mm512_set1_ps(3.0f), contrast), _mm512_set1_ps(limit), _CMP_LE_OQ);
    return static_cast<uint32_t>(nan | (still & weak));
  }
  static uint32_t extremum_mask(T v, T mx, T mn) {
    const T zero = _mm512_setzero_ps();
    const __mmask16 hi = _mm512_cmp_ps_mask(v, zero, _CMP_GT_OQ) & _mm512_cmp_ps_mask(mx, v, _CMP_LE_OQ);
    const __mmask16 lo = _mm512_cmp_ps_mask(v, zero, _CMP_LT_OQ) & _mm512_cmp_ps_mask(mn, v, _CMP_GE_OQ);
    return static_cast<uint32_t>((hi | lo) & _mm512_cmp_ps_mask(mn, mx, _CMP_LT_OQ));
  }
  static T spread2(const float* p) {
    const __m512 x = _mm512_zextps256_ps512(_mm256_loadu_ps(p));
    return _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7), x);
  }
  static T gather_even(const float* p) {
    const __m512i idx = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    return _mm512_permutex2var_ps(_mm512_loadu_ps(p), idx, _mm512_loadu_ps(p + 16));
  }
  static T alternate(float a, float b) {
    return _mm512_setr_ps(a, b, a, b, a, b, a, b, a, b, a, b, a, b, a, b);
  }
};
#elif defined(SIFT_LEVEL_SCALAR)
using LaneN = Lane1;
#else
#error "define SIFT_LEVEL_SCALAR, SIFT_LEVEL_AVX2 or SIFT_LEVEL_AVX512"
#endif

constexpr float kInf = __builtin_inff();

inline uint32_t clamp_index(std::int64_t i, uint32_t n) {
  return i < 0 ? 0u : (i >= static_cast<std::int64_t>(n) ? n - 1 : static_cast<uint32_t>(i));
}

// out[x] = sum over taps j of rows[j][x] * w[j] for x in [x, end), in blocks of four vectors,
// then single vectors, then single lanes. Shared by the vertical resize and the vertical blur.
template <class V>
uint32_t vertical_taps_span(const float* const* rows, const float* w, uint32_t n, float* out, uint32_t x,
                            uint32_t end) {
  constexpr uint32_t W = V::W;
  for (; x + 4 * W <= end; x += 4 * W) {
    typename V::T a0 = V::set1(0.0f), a1 = a0, a2 = a0, a3 = a0;
    for (uint32_t j = 0; j < n; ++j) {
      const typename V::T wj = V::set1(w[j]);
      const float* r = rows[j] + x;
      a0 = V::add(a0, V::mul(V::load(r), wj));
      a1 = V::add(a1, V::mul(V::load(r + W), wj));
      a2 = V::add(a2, V::mul(V::load(r + 2 * W), wj));
      a3 = V::add(a3, V::mul(V::load(r + 3 * W), wj));
    }
    V::store(out + x, a0);
    V::store(out + x + W, a1);
    V::store(out + x + 2 * W, a2);
    V::store(out + x + 3 * W, a3);
  }
  for (; x + W <= end; x += W) {
    typename V::T a = V::set1(0.0f);
    for (uint32_t j = 0; j < n; ++j) a = V::add(a, V::mul(V::load(rows[j] + x), V::set1(w[j])));
    V::store(out + x, a);
  }
  return x;
}

void vertical_taps(const float* const* rows, const float* w, uint32_t n, float* out, uint32_t width) {
  uint32_t x = vertical_taps_span<LaneN>(rows, w, n, out, 0, width);
  vertical_taps_span<Lane1>(rows, w, n, out, x, width);
}

void resize_vertical(const float* src, uint32_t width, float* dst, const TapTableView& taps) {
  // Doubling reads at most 3 source rows and halving 1; wider tables (strong reductions) take
  // the one-lane path, which needs no row table.
  constexpr uint32_t kMaxRows = 64;
  const float* rows[kMaxRows];
  for (uint32_t y = 0; y < taps.count; ++y) {
    const uint32_t n = taps.offset[y + 1] - taps.offset[y];
    const float* w = taps.weights + taps.offset[y];
    float* out = dst + static_cast<size_t>(y) * width;
    if (n > kMaxRows) {
      for (uint32_t x = 0; x < width; ++x) {
        float acc = 0.0f;
        for (uint32_t j = 0; j < n; ++j)
          acc = acc + src[static_cast<size_t>(taps.left[y] + j) * width + x] * w[j];
        out[x] = acc;
      }
      continue;
    }
    for (uint32_t j = 0; j < n; ++j) rows[j] = src + static_cast<size_t>(taps.left[y] + j) * width;
    vertical_taps(rows, w, n, out, width);
  }
}

template <class V>
typename V::T clamp01(typename V::T v) {
  return V::min(V::max(v, V::set1(0.0f)), V::set1(1.0f));
}

// The general per-output path of the horizontal resize.
void resize_general(const float* row, float* out, const TapTableView& taps, uint32_t begin, uint32_t end) {
  for (uint32_t x = begin; x < end; ++x) {
    const float* w = taps.weights + taps.offset[x];
    const uint32_t n = taps.offset[x + 1] - taps.offset[x];
    const float* s = row + taps.left[x];
    float acc = 0.0f;
    for (uint32_t j = 0; j < n; ++j) acc = acc + s[j] * w[j];
    out[x] = clamp01<Lane1>(acc);
  }
}

template <class LaneN>
void resize_doubling(const float* row, float* out, const TapTableView& taps, const TapRun& run) {
  uint32_t x = run.begin;
  if constexpr (LaneN::W >= 2) {
    const float* we = taps.weights + taps.offset[run.begin];
    const float* wo = taps.weights + taps.offset[run.begin + 1];
    const typename LaneN::T w0 = LaneN::alternate(we[0], wo[0]);
    const typename LaneN::T w1 = LaneN::alternate(we[1], wo[1]);
    const typename LaneN::T w2 = LaneN::alternate(we[2], wo[2]);
    const float* base = row + taps.left[run.begin];
    for (; x + LaneN::W <= run.end; x += LaneN::W) {
      const float* s = base + (x - run.begin) / 2;
      typename LaneN::T acc = LaneN::set1(0.0f);
      acc = LaneN::add(acc, LaneN::mul(LaneN::spread2(s), w0));
      acc = LaneN::add(acc, LaneN::mul(LaneN::spread2(s + 1), w1));
      acc = LaneN::add(acc, LaneN::mul(LaneN::spread2(s + 2), w2));
      LaneN::store(out + x, clamp01<LaneN>(acc));
    }
  }
  resize_general(row, out, taps, x, run.end);
}

template <class LaneN>
void resize_halving(const float* row, uint32_t src_width, float* out, const TapTableView& taps,
                    const TapRun& run) {
  uint32_t x = run.begin;
  if constexpr (LaneN::W >= 2) {
    const typename LaneN::T w = LaneN::set1(taps.weights[taps.offset[run.begin]]);
    const uint32_t left = taps.left[run.begin];
    // The vector reads 2 W samples from its first tap; stop while they are inside the row.
    for (; x + LaneN::W <= run.end && left + 2 * (x - run.begin) + 2 * LaneN::W <= src_width; x += LaneN::W) {
      const typename LaneN::T s = LaneN::gather_even(row + left + 2 * (x - run.begin));
      LaneN::store(out + x, clamp01<LaneN>(LaneN::add(LaneN::set1(0.0f), LaneN::mul(s, w))));
    }
  }
  resize_general(row, out, taps, x, run.end);
}

void resize_horizontal(const float* src, uint32_t src_width, uint32_t rows, float* dst,
                       const TapTableView& taps) {
  for (uint32_t y = 0; y < rows; ++y) {
    const float* row = src + static_cast<size_t>(y) * src_width;
    float* out = dst + static_cast<size_t>(y) * taps.count;
    uint32_t x = 0;
    for (uint32_t k = 0; k < taps.run_count; ++k) {
      const TapRun& run = taps.runs[k];
      resize_general(row, out, taps, x, run.begin);
      if (run.kind == TapRunKind::Doubling) {
        resize_doubling<LaneN>(row, out, taps, run);
      } else if (run.kind == TapRunKind::Halving) {
        resize_halving<LaneN>(row, src_width, out, taps, run);
      } else {
        resize_general(row, out, taps, run.begin, run.end);
      }
      x = run.end;
    }
    resize_general(row, out, taps, x, taps.count);
  }
}

// Clamped convolution of one output sample; the path of the row borders.
float blur_clamped(const float* row, uint32_t width, uint32_t x, const float* k, uint32_t radius) {
  float acc = 0.0f;
  for (uint32_t i = 0; i <= 2 * radius; ++i) {
    const std::int64_t sx = static_cast<std::int64_t>(x) + i - radius;
    acc = acc + row[clamp_index(sx, width)] * k[i];
  }
  return acc;
}

// Interior outputs [x, end) need no clamping: out[x] = sum over i of row[x + i - r] * k[i].
template <class V>
uint32_t blur_interior(const float* row, float* out, const float* k, uint32_t radius, uint32_t x,
                       uint32_t end) {
  constexpr uint32_t W = V::W;
  const uint32_t taps = 2 * radius + 1;
  // Four independent accumulators hide the latency of the chained additions.
  for (; x + 4 * W <= end; x += 4 * W) {
    typename V::T a0 = V::set1(0.0f), a1 = a0, a2 = a0, a3 = a0;
    const float* s = row + x - radius;
    for (uint32_t i = 0; i < taps; ++i) {
      const typename V::T ki = V::set1(k[i]);
      a0 = V::add(a0, V::mul(V::load(s + i), ki));
      a1 = V::add(a1, V::mul(V::load(s + i + W), ki));
      a2 = V::add(a2, V::mul(V::load(s + i + 2 * W), ki));
      a3 = V::add(a3, V::mul(V::load(s + i + 3 * W), ki));
    }
    V::store(out + x, a0);
    V::store(out + x + W, a1);
    V::store(out + x + 2 * W, a2);
    V::store(out + x + 3 * W, a3);
  }
  for (; x + W <= end; x += W) {
    typename V::T a = V::set1(0.0f);
    const float* s = row + x - radius;
    for (uint32_t i = 0; i < taps; ++i) a = V::add(a, V::mul(V::load(s + i), V::set1(k[i])));
    V::store(out + x, a);
  }
  return x;
}

void blur_rows_horizontal(const float* row, uint32_t width, float* out, const float* k, uint32_t radius) {
  if (width < 2 * radius + 1) {
    for (uint32_t x = 0; x < width; ++x) out[x] = blur_clamped(row, width, x, k, radius);
    return;
  }
  for (uint32_t x = 0; x < radius; ++x) out[x] = blur_clamped(row, width, x, k, radius);
  const uint32_t x = blur_interior<LaneN>(row, out, k, radius, radius, width - radius);
  blur_interior<Lane1>(row, out, k, radius, x, width - radius);
  for (uint32_t x2 = width - radius; x2 < width; ++x2) out[x2] = blur_clamped(row, width, x2, k, radius);
}

void blur(const float* src, uint32_t width, uint32_t height, float* dst, const float* k, uint32_t radius,
          float* ring, const float** rows, uint32_t row_begin, uint32_t row_end) {
  const uint32_t slots = 2 * radius + 1;
  row_end = row_end < height ? row_end : height;
  // Horizontally blurred rows [first needed, ready) have been computed.
  uint32_t ready = row_begin > radius ? row_begin - radius : 0;
  for (uint32_t y = row_begin; y < row_end; ++y) {
    const uint32_t last = y + radius < height ? y + radius : height - 1;
    for (; ready <= last; ++ready)
      blur_rows_horizontal(src + static_cast<size_t>(ready) * width, width,
                           ring + static_cast<size_t>(ready % slots) * width, k, radius);
    // Row j sits in slot j mod slots; every row the taps of y need lies in [y - radius, y + radius].
    for (uint32_t i = 0; i <= 2 * radius; ++i) {
      const uint32_t sy = clamp_index(static_cast<std::int64_t>(y) + i - radius, height);
      rows[i] = ring + static_cast<size_t>(sy % slots) * width;
    }
    vertical_taps(rows, k, slots, dst + static_cast<size_t>(y) * width, width);
  }
}

template <class V>
size_t difference_span(const float* upper, const float* lower, float* out, size_t i, size_t count) {
  for (; i + V::W <= count; i += V::W) V::store(out + i, V::sub(V::load(upper + i), V::load(lower + i)));
  return i;
}

void difference(const float* upper, const float* lower, float* out, size_t count) {
  size_t i = difference_span<LaneN>(upper, lower, out, 0, count);
  difference_span<Lane1>(upper, lower, out, i, count);
}

// Maximum and minimum of d[i - 1], d[i], d[i + 1] for i in [i, end), ignoring NaN (the
// accumulator starts at an infinity and MAXPS keeps it when the sample is NaN).
template <class V>
uint32_t three_column_extrema(const float* d, float* mx, float* mn, uint32_t i, uint32_t end) {
  for (; i + V::W <= end; i += V::W) {
    typename V::T a = V::set1(-kInf), b = V::set1(kInf);
    for (int k = -1; k <= 1; ++k) {
      const typename V::T s = V::load(d + i + k);
      a = V::max(s, a);
      b = V::min(s, b);
    }
    V::store(mx + i, a);
    V::store(mn + i, b);
  }
  return i;
}

// Three ring slots (rows r mod 3) per difference plane: the differences of columns x0 - 1 .. x1
// (index 0 is column x0 - 1) and the three-column maxima and minima of columns x0 .. x1 - 1.
struct ScanRing {
  float* base;
  uint32_t stride;
  float* dog(uint32_t plane, uint32_t slot) const { return base + (0 * 15 + plane * 3 + slot) * stride; }
  float* mx(uint32_t plane, uint32_t slot) const { return base + (1 * 15 + plane * 3 + slot) * stride; }
  float* mn(uint32_t plane, uint32_t slot) const { return base + (2 * 15 + plane * 3 + slot) * stride; }
};

// The lanes of columns x0 + i .. whose refinement is certain to drop them at their own position
// (first_step.hpp): the ring holds the very differences the refinement forms, and the verdict is
// the refinement's own code instantiated over this level's lanes.
template <class V>
uint32_t unrefinable(const ScanRing& ring, uint32_t s, uint32_t s0, uint32_t s1, uint32_t s2, uint32_t i) {
  const float* pc = ring.dog(s - 1, s1) + i + 1;
  const float* nc = ring.dog(s + 1, s1) + i + 1;
  const float* cu = ring.dog(s, s0) + i + 1;
  const float* cc = ring.dog(s, s1) + i + 1;
  const float* cd = ring.dog(s, s2) + i + 1;
  Stencil<V> d;
  d.at[kP] = V::load(pc);
  d.at[kPUp] = V::load(ring.dog(s - 1, s0) + i + 1);
  d.at[kPDown] = V::load(ring.dog(s - 1, s2) + i + 1);
  d.at[kPLeft] = V::load(pc - 1);
  d.at[kPRight] = V::load(pc + 1);
  d.at[kN] = V::load(nc);
  d.at[kNUp] = V::load(ring.dog(s + 1, s0) + i + 1);
  d.at[kNDown] = V::load(ring.dog(s + 1, s2) + i + 1);
  d.at[kNLeft] = V::load(nc - 1);
  d.at[kNRight] = V::load(nc + 1);
  d.at[kC] = V::load(cc);
  d.at[kCUp] = V::load(cu);
  d.at[kCDown] = V::load(cd);
  d.at[kCLeft] = V::load(cc - 1);
  d.at[kCRight] = V::load(cc + 1);
  d.at[kCUpLeft] = V::load(cu - 1);
  d.at[kCUpRight] = V::load(cu + 1);
  d.at[kCDownLeft] = V::load(cd - 1);
  d.at[kCDownRight] = V::load(cd + 1);
  return dropped_at_once<V>(solve_step<V>(d), d.at[kC]);
}

// Combines the ring rows of centre row y into the 27-sample extrema of scales 1..3 and reports
// the candidates among block columns [i, end) (column x0 + i).
template <class V>
uint32_t scan_row_span(const ScanRing& ring, uint32_t y, uint32_t x0, uint32_t i, uint32_t end,
                       ExtremumSink sink) {
  const uint32_t s0 = (y - 1) % 3, s1 = y % 3, s2 = (y + 1) % 3;
  for (; i + V::W <= end; i += V::W) {
    // Nine-sample extrema of plane p at the centre row; planes are visited once, in order, and
    // only three of each kind are live, which keeps 256-bit code inside its sixteen registers.
    auto max9 = [&](uint32_t p) {
      return V::max(V::max(V::load(ring.mx(p, s0) + i), V::load(ring.mx(p, s1) + i)),
                    V::load(ring.mx(p, s2) + i));
    };
    auto min9 = [&](uint32_t p) {
      return V::min(V::min(V::load(ring.mn(p, s0) + i), V::load(ring.mn(p, s1) + i)),
                    V::load(ring.mn(p, s2) + i));
    };
    typename V::T a0 = max9(0), a1 = max9(1), b0 = min9(0), b1 = min9(1);
    for (uint32_t s = 1; s <= 3; ++s) {
      const typename V::T a2 = max9(s + 1), b2 = min9(s + 1);
      const typename V::T m = V::max(V::max(a0, a1), a2);
      const typename V::T n = V::min(V::min(b0, b1), b2);
      const typename V::T v = V::load(ring.dog(s, s1) + i + 1);
      uint32_t bits = V::extremum_mask(v, m, n);
      if (bits != 0 && sink.only_refinable) bits &= ~unrefinable<V>(ring, s, s0, s1, s2, i);
      while (bits != 0) {
        const uint32_t lane = static_cast<uint32_t>(__builtin_ctz(bits));
        bits &= bits - 1;
        sink.emit(sink.context, s, y, x0 + i + lane);
      }
      a0 = a1;
      a1 = a2;
      b0 = b1;
      b1 = b2;
    }
  }
  return i;
}

void scan_extrema(const float* const* gauss, uint32_t width, uint32_t height, float* scratch,
                  ExtremumSink sink, uint32_t row_begin, uint32_t row_end) {
  constexpr uint32_t kBorder = 5;
  if (width < 2 * kBorder || height < 2 * kBorder) return;
  // Centre rows [top, bottom) are tested; rows top - 1 .. bottom fill the ring.
  const uint32_t top = row_begin > kBorder ? row_begin : kBorder;
  const uint32_t bottom = row_end < height - kBorder ? row_end : height - kBorder;
  if (top >= bottom) return;
  const ScanRing ring{scratch, kScanBlock + 2};
  for (uint32_t x0 = kBorder; x0 < width - kBorder; x0 += kScanBlock) {
    const uint32_t x1 = (width - kBorder - x0 < kScanBlock) ? width - kBorder : x0 + kScanBlock;
    const uint32_t n = x1 - x0;
    for (uint32_t r = top - 1; r <= bottom; ++r) {
      const uint32_t slot = r % 3;
      const size_t first = static_cast<size_t>(r) * width + (x0 - 1);
      for (uint32_t p = 0; p < 5; ++p) {
        float* d = ring.dog(p, slot);
        difference(gauss[p + 1] + first, gauss[p] + first, d, n + 2);
        const uint32_t i = three_column_extrema<LaneN>(d + 1, ring.mx(p, slot), ring.mn(p, slot), 0, n);
        three_column_extrema<Lane1>(d + 1, ring.mx(p, slot), ring.mn(p, slot), i, n);
      }
      if (r >= top + 1) {
        const uint32_t i = scan_row_span<LaneN>(ring, r - 1, x0, 0, n, sink);
        scan_row_span<Lane1>(ring, r - 1, x0, i, n, sink);
      }
    }
  }
}

// ---- Gradients ------------------------------------------------------------------------------

constexpr double kRadToDeg = 57.29577951308232;

// The reference: the C library's arctangent of one pixel's gradient.
void gradient_scalar(const float* plane, uint32_t width, uint32_t y, uint32_t x, PixelGradient* out) {
  const float* p = plane + static_cast<size_t>(y) * width + x;
  const float dx = p[1] - p[-1];
  const float dy = p[-static_cast<std::ptrdiff_t>(width)] - p[width];
  const double angle = __builtin_atan2(static_cast<double>(dy), static_cast<double>(dx));
  double deg = angle * kRadToDeg + 360.0;
  if (!(deg < 360.0)) deg = deg - 360.0;
  out->angle = angle;
  out->magnitude = __builtin_sqrtf(dy * dy + dx * dx);
  out->degrees = static_cast<float>(deg);
}

#if defined(SIFT_LEVEL_AVX2) || defined(SIFT_LEVEL_AVX512)

// atan2 in double-precision lanes. With a = |dy|, b = |dx|, the ratio u = min / max of the two
// lies in [0, 1]; t = k / 4 (k = 0 .. 4) is its nearest quarter and z = (u - t) / (1 + u t), so
// atan u = atan t + atan z with |z| <= 1/8, where atan z's series has converged to the last bit by
// its tenth term. The angle is then D + s atan z, D = Q + s atan t with Q = 0, pi / 2 or pi and
// s = +-1 by the quadrant (atan2 = Q + s atan u), D held as a sum hi + lo of two doubles so that
// only the final addition rounds; the sign is dy's. Zero differences give the library's values:
// +-0 and +-pi for dy = +-0, +-pi / 2 for dx = +-0.
//
// D by quadrant case c (0: dx >= 0 and a <= b; 1: dx >= 0, a > b; 2: dx < 0, a <= b; 3: dx < 0,
// a > b) and k, at c * 5 + k; both parts are the double nearest to the exact value and to what
// remains of it.
alignas(64) constexpr double kAtanBaseHi[20] = {
    0x0.0p+0,
    0x1.f5b75f92c80ddp-3,
    0x1.dac670561bb4fp-2,
    0x1.4978fa3269ee1p-1,
    0x1.921fb54442d18p-1,
    0x1.921fb54442d18p+0,
    0x1.5368c951e9cfdp+0,
    0x1.1b6e192ebbe44p+0,
    0x1.dac670561bb4fp-1,
    0x1.921fb54442d18p-1,
    0x1.921fb54442d18p+1,
    0x1.72c43f4b1650ap+1,
    0x1.56c6e7397f5aep+1,
    0x1.3fc176b7a8560p+1,
    0x1.2d97c7f3321d2p+1,
    0x1.921fb54442d18p+0,
    0x1.d0d6a1369bd34p+0,
    0x1.0468a8ace4df6p+1,
    0x1.1b6e192ebbe44p+1,
    0x1.2d97c7f3321d2p+1,
};
alignas(64) constexpr double kAtanBaseLo[20] = {
    0x0.0p+0,
    0x1.8ab6e3cf7afbdp-57,
    0x1.a2b7f222f65e2p-56,
    0x1.2419a87f2a458p-56,
    0x1.1a62633145c07p-55,
    0x1.1a62633145c07p-54,
    -0x1.96f47948a99f1p-54,
    0x1.b1b466a88828ep-54,
    0x1.a2b7f222f65e2p-55,
    0x1.1a62633145c07p-55,
    0x1.1a62633145c07p-53,
    0x1.c1b6f4f44e10bp-53,
    0x1.660b64ece6f4bp-53,
    -0x1.441a3bd3f1083p-58,
    0x1.a79394c9e8a0ap-54,
    0x1.1a62633145c07p-54,
    -0x1.a23602a65700cp-57,
    0x1.0620bf7406affp-55,
    0x1.b1b466a88828ep-53,
    0x1.a79394c9e8a0ap-54,
};
// The relative distance from the lanes' angle within which the library's must lie; the lanes and
// the library are each within a few ulps (2^-52) of the exact angle.
constexpr double kAngleMargin = 0x1p-44;

#if defined(SIFT_LEVEL_AVX2)
struct DLane {
  static constexpr uint32_t W = 4;
  using F = __m128;
  using T = __m256d;
  using M = __m256d;  // all ones or all zeros per lane; select reads the sign bit only
  static F loadf(const float* p) { return _mm_loadu_ps(p); }
  static F subf(F a, F b) { return _mm_sub_ps(a, b); }
  static F magnitude(F dx, F dy) { return _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(dy, dy), _mm_mul_ps(dx, dx))); }
  static void storef(float* p, F v) { _mm_storeu_ps(p, v); }
  static T widen(F v) { return _mm256_cvtps_pd(v); }
  static F narrow(T v) { return _mm256_cvtpd_ps(v); }
  static uint32_t same_bits(F a, F b) {
    return static_cast<uint32_t>(
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(a), _mm_castps_si128(b)))));
  }
  static T set1(double v) { return _mm256_set1_pd(v); }
  static T add(T a, T b) { return _mm256_add_pd(a, b); }
  static T sub(T a, T b) { return _mm256_sub_pd(a, b); }
  static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
  static T div(T a, T b) { return _mm256_div_pd(a, b); }
  static T fma(T a, T b, T c) { return _mm256_fmadd_pd(a, b, c); }
  static T min(T a, T b) { return _mm256_min_pd(a, b); }
  static T max(T a, T b) { return _mm256_max_pd(a, b); }
  static T abs(T a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
  static T sign(T a) { return _mm256_and_pd(_mm256_set1_pd(-0.0), a); }
  static T xor_(T a, T b) { return _mm256_xor_pd(a, b); }
  static M gt(T a, T b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static M lt(T a, T b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static M eq(T a, T b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  static M not_finite(T a) { return _mm256_cmp_pd(a, _mm256_set1_pd(__DBL_MAX__), _CMP_NLE_UQ); }
  static M sign_mask(T a) { return a; }
  static M or_(M a, M b) { return _mm256_or_pd(a, b); }
  static M xor_m(M a, M b) { return _mm256_xor_pd(a, b); }
  static void store(double* p, T v) { _mm256_storeu_pd(p, v); }
  static T select(M m, T a, T b) { return _mm256_blendv_pd(b, a, m); }
  static uint32_t bits(M m) { return static_cast<uint32_t>(_mm256_movemask_pd(m)); }
  static T table(const double* t, T index) { return _mm256_i32gather_pd(t, _mm256_cvttpd_epi32(index), 8); }
  static T nearest(T a) { return _mm256_round_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  // a 2^n for whole n within the normal exponents.
  static T scale(T a, T n) {
    const __m256i e = _mm256_slli_epi64(
        _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(n)), _mm256_set1_epi64x(1023)), 52);
    return _mm256_mul_pd(a, _mm256_castsi256_pd(e));
  }
  static M inside(T a, double lo, double hi) {
    return _mm256_and_pd(_mm256_cmp_pd(a, _mm256_set1_pd(lo), _CMP_GE_OQ),
                         _mm256_cmp_pd(a, _mm256_set1_pd(hi), _CMP_LE_OQ));
  }
};
#else
struct DLane {
  static constexpr uint32_t W = 8;
  using F = __m256;
  using T = __m512d;
  using M = __mmask8;
  static F loadf(const float* p) { return _mm256_loadu_ps(p); }
  static F subf(F a, F b) { return _mm256_sub_ps(a, b); }
  static F magnitude(F dx, F dy) {
    return _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(dy, dy), _mm256_mul_ps(dx, dx)));
  }
  static void storef(float* p, F v) { _mm256_storeu_ps(p, v); }
  static T widen(F v) { return _mm512_cvtps_pd(v); }
  static F narrow(T v) { return _mm512_cvtpd_ps(v); }
  static uint32_t same_bits(F a, F b) {
    return _mm256_cmpeq_epi32_mask(_mm256_castps_si256(a), _mm256_castps_si256(b));
  }
  static T set1(double v) { return _mm512_set1_pd(v); }
  static T add(T a, T b) { return _mm512_add_pd(a, b); }
  static T sub(T a, T b) { return _mm512_sub_pd(a, b); }
  static T mul(T a, T b) { return _mm512_mul_pd(a, b); }
  static T div(T a, T b) { return _mm512_div_pd(a, b); }
  static T fma(T a, T b, T c) { return _mm512_fmadd_pd(a, b, c); }
  static T min(T a, T b) { return _mm512_min_pd(a, b); }
  static T max(T a, T b) { return _mm512_max_pd(a, b); }
  static T abs(T a) { return _mm512_andnot_pd(_mm512_set1_pd(-0.0), a); }
  static T sign(T a) { return _mm512_and_pd(_mm512_set1_pd(-0.0), a); }
  static T xor_(T a, T b) { return _mm512_xor_pd(a, b); }
  static M gt(T a, T b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static M lt(T a, T b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static M eq(T a, T b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
  static M not_finite(T a) { return _mm512_cmp_pd_mask(a, _mm512_set1_pd(__DBL_MAX__), _CMP_NLE_UQ); }
  static M sign_mask(T a) { return _mm512_movepi64_mask(_mm512_castpd_si512(a)); }
  static M or_(M a, M b) { return static_cast<M>(a | b); }
  static M xor_m(M a, M b) { return static_cast<M>(a ^ b); }
  static void store(double* p, T v) { _mm512_storeu_pd(p, v); }
  static T select(M m, T a, T b) { return _mm512_mask_blend_pd(m, b, a); }
  static uint32_t bits(M m) { return m; }
  static T table(const double* t, T index) { return _mm512_i32gather_pd(_mm512_cvttpd_epi32(index), t, 8); }
  static T nearest(T a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static T scale(T a, T n) { return _mm512_scalef_pd(a, n); }
  static M inside(T a, double lo, double hi) {
    return static_cast<M>(_mm512_cmp_pd_mask(a, _mm512_set1_pd(lo), _CMP_GE_OQ) &
                          _mm512_cmp_pd_mask(a, _mm512_set1_pd(hi), _CMP_LE_OQ));
  }
};
#endif

// Lanes whose single-precision angle or degrees could differ from the library's, given that the
// library's angle lies within kAngleMargin of `angle`: both derive from the angle by monotonic
// steps (rounding, a product and a sum of positive constants, the cut at 360 on either side), so
// they are settled when both ends of the margin give them alike.
template <class D>
uint32_t unsettled(typename D::T angle) {
  using T = typename D::T;
  const T m = D::mul(D::abs(angle), D::set1(kAngleMargin));
  const T lo = D::sub(angle, m), hi = D::add(angle, m);
  uint32_t same = D::same_bits(D::narrow(lo), D::narrow(hi));
  const T full = D::set1(360.0);
  const T dlo = D::add(D::mul(lo, D::set1(kRadToDeg)), full);
  const T dhi = D::add(D::mul(hi, D::set1(kRadToDeg)), full);
  const typename D::M below_lo = D::lt(dlo, full), below_hi = D::lt(dhi, full);
  same &= ~(D::bits(below_lo) ^ D::bits(below_hi));
  same &= D::same_bits(D::narrow(D::select(below_lo, dlo, D::sub(dlo, full))),
                       D::narrow(D::select(below_hi, dhi, D::sub(dhi, full))));
  return ~same & ((1u << D::W) - 1);
}

template <class D>
typename D::T atan2_lanes(typename D::T dy, typename D::T dx) {
  using T = typename D::T;
  const T a = D::abs(dy), b = D::abs(dx);
  const typename D::M swap = D::gt(a, b);
  const T num = D::min(a, b);
  T den = D::max(a, b);
  den = D::select(D::eq(den, D::set1(0.0)), D::set1(1.0), den);  // both zero: z = 0
  // k = the quarter nearest u: how many of 1/8, 3/8, 5/8, 7/8 lie below it.
  const T num8 = D::mul(num, D::set1(8.0));
  const T one = D::set1(1.0), zero = D::set1(0.0);
  T k = D::select(D::gt(num8, den), one, zero);
  k = D::add(k, D::select(D::gt(num8, D::mul(den, D::set1(3.0))), one, zero));
  k = D::add(k, D::select(D::gt(num8, D::mul(den, D::set1(5.0))), one, zero));
  k = D::add(k, D::select(D::gt(num8, D::mul(den, D::set1(7.0))), one, zero));
  const T t = D::mul(k, D::set1(0.25));
  const T z = D::div(D::fma(D::xor_(den, D::set1(-0.0)), t, num), D::fma(num, t, den));
  const T z2 = D::mul(z, z);
  T p = D::set1(-1.0 / 19.0);
  p = D::fma(p, z2, D::set1(1.0 / 17.0));
  p = D::fma(p, z2, D::set1(-1.0 / 15.0));
  p = D::fma(p, z2, D::set1(1.0 / 13.0));
  p = D::fma(p, z2, D::set1(-1.0 / 11.0));
  p = D::fma(p, z2, D::set1(1.0 / 9.0));
  p = D::fma(p, z2, D::set1(-1.0 / 7.0));
  p = D::fma(p, z2, D::set1(1.0 / 5.0));
  p = D::fma(p, z2, D::set1(-1.0 / 3.0));
  const T atan_z = D::fma(D::mul(z, z2), p, z);
  // The quadrant case: 1 when swapped, 2 more when dx is negative (its sign bit: -0 too); s is -1
  // in cases 1 and 2.
  const typename D::M negative_x = D::sign_mask(dx);
  const T c = D::add(D::select(negative_x, D::set1(2.0), zero), D::select(swap, one, zero));
  const T index = D::add(D::mul(c, D::set1(5.0)), k);
  const T s_atan_z = D::xor_(atan_z, D::select(D::xor_m(negative_x, swap), D::set1(-0.0), zero));
  const T theta = D::add(D::table(kAtanBaseHi, index), D::add(s_atan_z, D::table(kAtanBaseLo, index)));
  return D::xor_(theta, D::sign(dy));
}

template <class D>
void gradients_lanes(const float* plane, uint32_t width, uint32_t y, uint32_t x, uint32_t count,
                     PixelGradient* out) {
  using T = typename D::T;
  constexpr uint32_t W = D::W;
  const float* row = plane + static_cast<size_t>(y) * width;
  const float* above = row - width;
  const float* below = row + width;
  uint32_t i = 0;
  for (; i + W <= count; i += W) {
    const uint32_t c = x + i;
    const typename D::F dxf = D::subf(D::loadf(row + c + 1), D::loadf(row + c - 1));
    const typename D::F dyf = D::subf(D::loadf(above + c), D::loadf(below + c));
    const T dx = D::widen(dxf), dy = D::widen(dyf);
    const T angle = atan2_lanes<D>(dy, dx);
    T deg = D::add(D::mul(angle, D::set1(kRadToDeg)), D::set1(360.0));
    deg = D::select(D::lt(deg, D::set1(360.0)), deg, D::sub(deg, D::set1(360.0)));
    alignas(64) double angles[W];
    alignas(32) float degrees[W], magnitudes[W];
    D::store(angles, angle);
    D::storef(degrees, D::narrow(deg));
    D::storef(magnitudes, D::magnitude(dxf, dyf));
    uint32_t library =
        unsettled<D>(angle) | D::bits(D::or_(D::not_finite(D::abs(dx)), D::not_finite(D::abs(dy))));
    for (uint32_t l = 0; l < W; ++l) out[i + l] = PixelGradient{angles[l], magnitudes[l], degrees[l]};
    while (library != 0) {
      const uint32_t l = static_cast<uint32_t>(__builtin_ctz(library));
      library &= library - 1;
      gradient_scalar(plane, width, y, c + l, out + i + l);
    }
  }
  for (; i < count; ++i) gradient_scalar(plane, width, y, x + i, out + i);
}

void gradients(const float* plane, uint32_t width, uint32_t y, uint32_t x, uint32_t count,
               PixelGradient* out) {
  gradients_lanes<DLane>(plane, width, y, x, count, out);
}

// e^x in double-precision lanes: x = n ln 2 + r with |r| <= ln 2 / 2, e^r by its series to the
// 9th power (within 2^-37 of e^r, far inside the margin below), times 2^n.
template <class D>
typename D::T exp_lanes(typename D::T x) {
  using T = typename D::T;
  const T n = D::nearest(D::mul(x, D::set1(0x1.71547652b82fep+0)));
  T r = D::fma(D::xor_(n, D::set1(-0.0)), D::set1(0x1.62e42fefa39efp-1), x);
  r = D::fma(D::xor_(n, D::set1(-0.0)), D::set1(0x1.abc9e3b39803fp-56), r);
  constexpr double kInverseFactorials[] = {
      1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0,
      1.0 / 24.0,     1.0 / 6.0,     0.5,          1.0,         1.0,
  };
  T p = D::set1(kInverseFactorials[0]);
  for (int i = 1; i < 10; ++i) p = D::fma(p, r, D::set1(kInverseFactorials[i]));
  return D::scale(p, n);
}

// The relative distance from the lanes' e^x within which no midpoint between two floats may lie.
// The lanes are within 2^-37 of the exact value, so that is then further than 2^-31 of itself (a
// 256th of an ulp at least) from every midpoint, and the library's single-precision exponential,
// within 0.502 ulps of it, is the float the lanes' value rounds to. Every float input was checked
// against the library on both vector levels: no difference.
constexpr double kExpMargin = 0x1p-30;

template <class D>
void exp_floats_lanes(const float* x, uint32_t n, float* out) {
  using T = typename D::T;
  constexpr uint32_t W = D::W;
  uint32_t i = 0;
  for (; i + W <= n; i += W) {
    const T v = D::widen(D::loadf(x + i));
    const T y = exp_lanes<D>(v);
    const T m = D::mul(y, D::set1(kExpMargin));
    // Outside [-87, 88] the result leaves the normal floats or overflows; NaN fails the test too.
    uint32_t library = ~(D::same_bits(D::narrow(D::sub(y, m)), D::narrow(D::add(y, m))) &
                         D::bits(D::inside(v, -87.0, 88.0))) &
                       ((1u << W) - 1);
    D::storef(out + i, D::narrow(y));
    while (library != 0) {
      const uint32_t l = static_cast<uint32_t>(__builtin_ctz(library));
      library &= library - 1;
      out[i + l] = __builtin_expf(x[i + l]);
    }
  }
  for (; i < n; ++i) out[i] = __builtin_expf(x[i]);
}

void exp_floats(const float* x, uint32_t n, float* out) { exp_floats_lanes<DLane>(x, n, out); }

#else

void gradients(const float* plane, uint32_t width, uint32_t y, uint32_t x, uint32_t count,
               PixelGradient* out) {
  for (uint32_t i = 0; i < count; ++i) gradient_scalar(plane, width, y, x + i, out + i);
}

void exp_floats(const float* x, uint32_t n, float* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = __builtin_expf(x[i]);
}

#endif

// The descriptor's per-sample terms (DescriptorChunk), each lane the scalar expressions in their
// order.
template <class V>
uint32_t descriptor_terms_span(DescriptorChunk& c, float orientation, uint32_t i, uint32_t n) {
  using T = typename V::T;
  for (; i + V::W <= n; i += V::W) {
    const T row_bin = V::add(V::load(c.rotated_rows + i), V::set1(2.0f));
    const T col_bin = V::add(V::load(c.rotated_cols + i), V::set1(2.0f));
    const T ori = V::sub(V::load(c.degrees + i), V::set1(orientation));
    const T mag = V::mul(V::load(c.weights + i), V::load(c.magnitudes + i));
    const T rb = V::sub(row_bin, V::set1(0.5f)), cb = V::sub(col_bin, V::set1(0.5f));
    const T ob = V::mul(ori, V::set1(0.0222222228f));  // 8 / 360
    const T rf = V::floor_small(rb), cf = V::floor_small(cb);
    T of = V::floor_small(ob);
    const T row_frac = V::sub(rb, rf), col_frac = V::sub(cb, cf), ori_frac = V::sub(ob, of);
    const T c1 = V::mul(mag, row_frac), c0 = V::sub(mag, c1);
    const T c11 = V::mul(c1, col_frac), c10 = V::sub(c1, c11);
    const T c01 = V::mul(c0, col_frac), c00 = V::sub(c0, c01);
    const T c111 = V::mul(c11, ori_frac), c110 = V::sub(c11, c111);
    const T c101 = V::mul(c10, ori_frac), c100 = V::sub(c10, c101);
    const T c011 = V::mul(c01, ori_frac), c010 = V::sub(c01, c011);
    const T c001 = V::mul(c00, ori_frac), c000 = V::sub(c00, c001);
    V::store(c.terms[0] + i, c000);
    V::store(c.terms[1] + i, c001);
    V::store(c.terms[2] + i, c010);
    V::store(c.terms[3] + i, c011);
    V::store(c.terms[4] + i, c100);
    V::store(c.terms[5] + i, c101);
    V::store(c.terms[6] + i, c110);
    V::store(c.terms[7] + i, c111);
    V::store_truncated(c.row_cell + i, V::add(rf, V::set1(1.0f)));
    V::store_truncated(c.col_cell + i, V::add(cf, V::set1(1.0f)));
    // of lies in [-8, 8]: wrapped into [0, 8).
    const T eight = V::set1(8.0f);
    of = V::select_below(of, V::set1(0.0f), V::add(of, eight),
                         V::select_below(of, eight, of, V::sub(of, eight)));
    V::store_truncated(c.ori_bin + i, of);
  }
  return i;
}

void descriptor_terms(DescriptorChunk& c, float orientation, uint32_t n) {
  exp_floats(c.exponents, n, c.weights);
  const uint32_t i = descriptor_terms_span<LaneN>(c, orientation, 0, n);
  descriptor_terms_span<Lane1>(c, orientation, i, n);
}

}  // namespace

const PipelineKernels kKernels{
    /*name=*/SIFT_LEVEL_NAME,
    /*lanes=*/LaneN::W,
    resize_vertical,
    resize_horizontal,
    blur,
    difference,
    scan_extrema,
    gradients,
    exp_floats,
    descriptor_terms,
};

}  // namespace sift_simd::pipeline::SIFT_LEVEL_NS

#pragma GCC diagnostic pop
