#include "core/com/visual_media/image_descriptors.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <tbb/task_arena.h>

#include "base/log.hpp"
#include "core/com/visual_media/image_decode.hpp"
#include "core/com/visual_media/run_state.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings_records/text_util.hpp"

namespace vandrelle::com::visual_media {

namespace {

constexpr std::uint32_t kMaxSide = 800;
constexpr std::uint64_t kCellSeedMul = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kCellSeedXor = 0x5F3759DFull;
constexpr std::uint64_t kRestSeed = 0xD1B54A328EA5B4DCull;

std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

struct GateState {
  VisualSiftGate gate;
  std::atomic<std::size_t> in_use{0};
};

GateState& gate_state() {
  static GateState* state = [] {
    auto* s = new GateState();
    const auto& config = settings::config_lazy();
    s->gate.gpu_enabled = config ? config->gpu_enabled : false;
    const char* slots = std::getenv("VANDRELLE_SIFT_GPU_SLOTS");
    // The daemon set the variable at start when it was missing and the GPU is on; a process that
    // did not (a tool, a test) counts the same 8 without touching its environment under threads.
    s->gate.slot_limit = (!slots && s->gate.gpu_enabled) ? 8 : parse_gpu_slots(slots);
    if (s->gate.gpu_enabled) {
      const auto status = sift_simd::sift_gpu_status();
      if (status) {
        base::log(base::LogLevel::info, "visual",
                  fmt::format("SIFT GPU acceleration: {} ({} slots)", *status, s->gate.slot_limit));
      } else {
        base::log(base::LogLevel::info, "visual",
                  "SIFT GPU acceleration unavailable, using CPU: " + status.error().text);
      }
    } else {
      base::log(base::LogLevel::info, "visual", "SIFT GPU disabled by config, using CPU");
    }
    return s;
  }();
  return *state;
}

// With a descriptor limit, SIFT is told which keypoints the spread choice keeps, so it describes
// only those: the choice reads the keypoints' cells alone.
sift_simd::SiftFeatures run_sift(const sift_simd::GreyImage& grey, const ImageDescriptorSettings& settings) {
  GateState& g = gate_state();
  using sift_simd::SiftRouteHint;
  sift_simd::KeypointChoice keep;
  if (settings.max_descriptors) {
    keep = [&grey, limit = *settings.max_descriptors](std::span<const sift_simd::SiftFeaturePoint> points) {
      std::vector<std::uint8_t> cells;
      cells.reserve(points.size());
      for (const auto& p : points) cells.push_back(descriptor_cell(p.x, p.y, grey.width, grey.height));
      return spread_positions(cells, limit);
    };
  } else if (settings.strongest) {
    // strongest_positions' rule, named so that SIFT orients only the extrema it keeps.
    keep = sift_simd::strongest_keypoints(*settings.strongest);
  }
  const auto extract = [&](SiftRouteHint hint, sift_simd::SiftThreads threads) {
    return sift_simd::extract_sift_features(grey, hint, threads, keep);
  };
  if (settings.gpu_slot_gate && g.gate.gpu_enabled) {
    if (sift_simd::sift_cpu_route_reason(grey, SiftRouteHint::Auto) != 0)
      return extract(SiftRouteHint::Auto, sift_simd::SiftThreads::Caller);
    std::size_t seen = g.in_use.load();
    while (seen < g.gate.slot_limit) {
      if (g.in_use.compare_exchange_weak(seen, seen + 1)) {
        sift_simd::SiftFeatures out = extract(SiftRouteHint::Auto, sift_simd::SiftThreads::Caller);
        g.in_use.fetch_sub(1);
        return out;
      }
    }
    return extract(SiftRouteHint::CpuOnly, sift_simd::SiftThreads::Caller);
  }
  return extract(
      g.gate.gpu_enabled ? SiftRouteHint::Auto : SiftRouteHint::CpuOnly,
      settings.spread_over_cores ? sift_simd::SiftThreads::AllCores : sift_simd::SiftThreads::Caller);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           const std::array<std::uint32_t, 4>& tail, int rounds) {
  std::array<std::uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  for (int i = 0; i < 4; ++i) in[12 + i] = tail[i];
  std::array<std::uint32_t, 16> x = in;
  for (int r = 0; r < rounds; r += 2) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  return x;
}

SeededChaCha::SeededChaCha(std::uint64_t seed) {
  std::uint64_t state = seed;
  for (std::uint32_t& word : key_) {
    state = state * 0x5851F42D4C957F2Dull - 0x5E89AB1B9041E80Dull;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rot);  // little-endian bytes of the output are the key's bytes
  }
}

std::uint32_t SeededChaCha::next_u32() {
  if (used_ == 16) {
    block_ = chacha_block(
        key_, {static_cast<std::uint32_t>(counter_), static_cast<std::uint32_t>(counter_ >> 32), 0, 0}, 12);
    ++counter_;
    used_ = 0;
  }
  return block_[used_++];
}

std::uint64_t SeededChaCha::next_u64() {
  const std::uint64_t lo = next_u32();
  return lo | (static_cast<std::uint64_t>(next_u32()) << 32);
}

std::uint64_t SeededChaCha::below(std::uint64_t bound) {
  if (bound <= UINT32_MAX) {
    const auto b = static_cast<std::uint32_t>(bound);
    const std::uint32_t zone = (b << std::countl_zero(b)) - 1;
    while (true) {
      const std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * b;
      if (static_cast<std::uint32_t>(m) <= zone) return m >> 32;
    }
  }
  const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
  while (true) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * bound;
    if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
  }
}

std::vector<std::size_t> seeded_index_sample(std::vector<std::size_t> positions, std::size_t k,
                                             std::uint64_t seed) {
  if (k == 0 || k >= positions.size()) return positions;
  SeededChaCha rng(seed);
  for (std::size_t i = positions.size() - 1; i >= 1; --i)
    std::swap(positions[i], positions[rng.below(i + 1)]);
  positions.resize(k);
  std::sort(positions.begin(), positions.end());
  return positions;
}

std::vector<std::size_t> spread_positions(std::span<const std::uint8_t> cells, std::size_t limit) {
  std::vector<std::size_t> chosen;
  if (limit == 0 || limit >= cells.size()) {
    chosen.resize(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) chosen[i] = i;
    return chosen;
  }
  std::array<std::vector<std::size_t>, 64> buckets;
  for (std::size_t i = 0; i < cells.size(); ++i) buckets[std::min<std::size_t>(cells[i], 63)].push_back(i);
  std::vector<bool> taken(cells.size(), false);
  for (std::uint64_t c = 0; c < 64; ++c) {
    const std::uint64_t seed = ((c + 1) * kCellSeedMul) ^ kCellSeedXor;
    for (std::size_t p : seeded_index_sample(buckets[c], 2, seed)) {
      if (chosen.size() < limit && !taken[p]) {
        chosen.push_back(p);
        taken[p] = true;
      }
    }
  }
  if (chosen.size() < limit) {
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < cells.size(); ++i)
      if (!taken[i]) rest.push_back(i);
    for (std::size_t p : seeded_index_sample(std::move(rest), limit - chosen.size(), kRestSeed))
      chosen.push_back(p);
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

std::vector<std::size_t> strongest_positions(std::span<const float> responses, std::size_t limit) {
  std::vector<std::size_t> order(responses.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (limit >= order.size()) return order;
  // A contrast that is not a number counts as none, so the order stays a strict one.
  const auto strength = [&](std::size_t i) {
    const float r = std::fabs(responses[i]);
    return std::isnan(r) ? 0.0f : r;
  };
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(),
                   [&](std::size_t a, std::size_t b) {
                     const float sa = strength(a), sb = strength(b);
                     return sa != sb ? sa > sb : a < b;
                   });
  order.resize(limit);
  std::sort(order.begin(), order.end());
  return order;
}

std::vector<VisualQueryDescriptor> select_spread_descriptors(std::vector<VisualQueryDescriptor> rows,
                                                             std::size_t limit) {
  if (limit == 0 || limit >= rows.size()) return rows;
  std::vector<std::uint8_t> cells;
  cells.reserve(rows.size());
  for (const VisualQueryDescriptor& row : rows) cells.push_back(row.cell);
  std::vector<VisualQueryDescriptor> out;
  for (const std::size_t p : spread_positions(cells, limit)) out.push_back(rows[p]);
  return out;
}

std::pair<std::uint32_t, std::uint32_t> visual_target_size(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t m = std::max(w, h);
  if (m <= kMaxSide) return {w, h};
  const float s = static_cast<float>(kMaxSide) / static_cast<float>(m);
  auto side = [s](std::uint32_t v) {
    const float r = std::round(static_cast<float>(v) * s);
    const auto out = r >= 4294967295.0f ? UINT32_MAX : static_cast<std::uint32_t>(std::max(r, 0.0f));
    return std::max<std::uint32_t>(out, 1);
  };
  return {side(w), side(h)};
}

namespace {

// The steps of root_normalize that root_from_code repeats: one value before the length, and the
// sum it is divided by.
float root_value(std::uint8_t byte, float div) { return std::sqrt(static_cast<float>(byte) / div); }
float byte_sum(std::span<const std::uint8_t> d) {
  float s1 = 0;
  for (std::size_t i = 0; i < 128; ++i) s1 += static_cast<float>(d[i]);
  return std::max(s1, 0.000001f);
}

}  // namespace

std::array<float, 128> root_normalize(std::span<const std::uint8_t> d) {
  std::array<float, 128> v{};
  const float div = byte_sum(d);
  float s2 = 0;
  for (std::size_t i = 0; i < 128; ++i) {
    v[i] = root_value(d[i], div);
    s2 += v[i] * v[i];
  }
  const float norm = std::max(std::sqrt(s2), 0.000001f);
  for (float& x : v) x = x / norm;
  return v;
}

bool root_code(std::span<const float> v, std::span<std::uint8_t> code) {
  if (v.size() != 128 || code.size() != kRootCodeBytes) return false;
  std::size_t top = 0;
  std::array<std::uint8_t, 128> nonzero{};
  std::size_t nonzeros = 0;
  for (std::size_t i = 0; i < 128; ++i) {
    if (!(v[i] >= 0) || !std::isfinite(v[i])) return false;
    if (v[i] > v[top]) top = i;
    if (v[i] > 0) nonzero[nonzeros++] = static_cast<std::uint8_t>(i);
  }
  std::array<std::uint8_t, 128> d{};
  const auto finish = [&](float norm) {
    std::copy(d.begin(), d.end(), code.begin());
    std::memcpy(code.data() + 128, &norm, sizeof norm);
    return true;
  };
  if (nonzeros == 0) return finish(1.0f);
  // Each value squared is its byte over the bytes' sum, so the values' squares against the
  // largest's are the bytes against the largest byte: the first largest byte that makes every
  // other a whole number, and gives the very floats back, is the one.
  std::array<double, 128> share{};
  for (std::size_t n = 0; n < nonzeros; ++n) {
    const double r = double(v[nonzero[n]]) / v[top];
    share[n] = r * r;
  }
  for (int largest = 1; largest <= 255; ++largest) {
    bool whole = true;
    for (std::size_t n = 0; n < nonzeros && whole; ++n) {
      const double t = share[n] * largest;
      const double b = std::round(t);
      whole = std::abs(t - b) < 0.05 && b >= 1 && b <= 255;
      d[nonzero[n]] = static_cast<std::uint8_t>(b);
    }
    if (!whole) continue;
    const float div = byte_sum(d);
    std::array<float, 128> before{};
    for (std::size_t i = 0; i < 128; ++i) before[i] = root_value(d[i], div);
    // The length is the top value before over after, to a few units in the last place.
    float norm = before[top] / v[top];
    for (int step = 0; step < 4; ++step) norm = std::nextafter(norm, 0.0f);
    for (int step = 0; step < 9; ++step, norm = std::nextafter(norm, 2.0f)) {
      bool same = true;
      for (std::size_t i = 0; i < 128 && same; ++i) same = before[i] / norm == v[i];
      if (same) return finish(norm);
    }
  }
  return false;
}

namespace {

#if defined(__x86_64__)
// The two divisions of a value are made of products: the quotient through the divisor's
// reciprocal, then mended by the residual the fused multiply-add gives exactly. With the
// reciprocal itself rounded to nearest and the first quotient within one unit in the last place,
// the mended quotient is the rounded one (Markstein's theorem), so the floats are those of the
// divisions themselves; a division took about as long as the square root, and there were two.
// Eight values at a time with AVX2, sixteen with AVX-512.
__attribute__((target("avx2,fma"))) inline __m256 divided_avx2(__m256 a, __m256 b, __m256 inverse) {
  const __m256 q = _mm256_mul_ps(a, inverse);
  return _mm256_fmadd_ps(_mm256_fnmadd_ps(q, b, a), inverse, q);
}
__attribute__((target("avx2,fma"))) void root_values_avx2(const std::uint8_t* d, float div, float norm,
                                                          float* v) {
  const __m256 by = _mm256_set1_ps(div), length = _mm256_set1_ps(norm);
  const __m256 inverse_by = _mm256_set1_ps(1.0f / div), inverse_length = _mm256_set1_ps(1.0f / norm);
  for (std::size_t i = 0; i < 128; i += 8) {
    const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + i));
    const __m256 bytes = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight));
    const __m256 root = _mm256_sqrt_ps(divided_avx2(bytes, by, inverse_by));
    _mm256_storeu_ps(v + i, divided_avx2(root, length, inverse_length));
  }
}
// GCC 12 takes the "undefined" vector of the AVX-512 widening for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline __m512 divided_avx512(__m512 a, __m512 b, __m512 inverse) {
  const __m512 q = _mm512_mul_ps(a, inverse);
  return _mm512_fmadd_ps(_mm512_fnmadd_ps(q, b, a), inverse, q);
}
__attribute__((target("avx512f"))) void root_values_avx512(const std::uint8_t* d, float div, float norm,
                                                           float* v) {
  const __m512 by = _mm512_set1_ps(div), length = _mm512_set1_ps(norm);
  const __m512 inverse_by = _mm512_set1_ps(1.0f / div), inverse_length = _mm512_set1_ps(1.0f / norm);
  for (std::size_t i = 0; i < 128; i += 16) {
    const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m512 bytes = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(sixteen));
    const __m512 root = _mm512_sqrt_ps(divided_avx512(bytes, by, inverse_by));
    _mm512_storeu_ps(v + i, divided_avx512(root, length, inverse_length));
  }
}
#pragma GCC diagnostic pop
#endif

const RootDecodeUnit kWidestUnit = [] {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return RootDecodeUnit::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return RootDecodeUnit::avx2;
#endif
  return RootDecodeUnit::plain;
}();

}  // namespace

void root_from_code(std::span<const std::uint8_t> code, std::span<float> v) {
  root_from_code_with(kWidestUnit, code, v);
}

void root_from_code_with(RootDecodeUnit unit, std::span<const std::uint8_t> code, std::span<float> v) {
  // Every exact re-rank of a query's candidates decodes its rows here, so this is many values at
  // a time. It stays bit for bit the floats of root_normalize: a square root and a
  // division are rounded the same several at a time as one at a time, and the bytes' sum is a
  // whole number below 2^24 at every step, so added as integers it is the float sum.
  const std::span<const std::uint8_t> d = code.first(128);
  float norm;
  std::memcpy(&norm, code.data() + 128, sizeof norm);
  std::uint32_t whole = 0;
  for (std::size_t i = 0; i < 128; ++i) whole += d[i];
  const float div = std::max(static_cast<float>(whole), 0.000001f);
#if defined(__x86_64__)
  // The mended quotient needs a reciprocal that is neither tiny nor past the floats: a length far
  // from one (root_normalize's are about one) or not a number divides as before.
  if (norm >= 0x1p-60f && norm <= 0x1p60f) {
    unit = std::min(unit, kWidestUnit);
    if (unit == RootDecodeUnit::avx512) return root_values_avx512(d.data(), div, norm, v.data());
    if (unit == RootDecodeUnit::avx2) return root_values_avx2(d.data(), div, norm, v.data());
  }
#endif
#if defined(__SSE2__)
  const __m128 by = _mm_set1_ps(div), length = _mm_set1_ps(norm);
  for (std::size_t i = 0; i < 128; i += 4) {
    const __m128 bytes = _mm_cvtepi32_ps(_mm_set_epi32(d[i + 3], d[i + 2], d[i + 1], d[i]));
    _mm_storeu_ps(v.data() + i, _mm_div_ps(_mm_sqrt_ps(_mm_div_ps(bytes, by)), length));
  }
#else
  for (std::size_t i = 0; i < 128; ++i) v[i] = root_value(d[i], div) / norm;
#endif
}

std::uint8_t descriptor_cell(float x, float y, std::uint32_t width, std::uint32_t height) {
  const float w = static_cast<float>(std::max<std::uint32_t>(width, 1));
  const float h = static_cast<float>(std::max<std::uint32_t>(height, 1));
  const auto col = std::min(7.0f, std::floor(std::max(x, 0.0f) / w * 8.0f));
  const auto row = std::min(7.0f, std::floor(std::max(y, 0.0f) / h * 8.0f));
  return static_cast<std::uint8_t>(static_cast<int>(col) + 8 * static_cast<int>(row));
}

std::vector<VisualQueryDescriptor> describe_grey(const sift_simd::GreyImage& grey,
                                                 const ImageDescriptorSettings& settings) {
  const sift_simd::SiftFeatures features = run_sift(grey, settings);
  std::vector<VisualQueryDescriptor> rows;
  if (features.descriptors.size() != features.keypoints.size() * sift_simd::kDescriptorBytes) return rows;
  rows.reserve(features.size());
  for (std::size_t i = 0; i < features.size(); ++i) {
    VisualQueryDescriptor d;
    d.vector = root_normalize(features.descriptor(i));
    d.cell = descriptor_cell(features.keypoints[i].x, features.keypoints[i].y, grey.width, grey.height);
    d.x = features.keypoints[i].x;
    d.y = features.keypoints[i].y;
    rows.push_back(d);
  }
  return rows;
}

namespace {

// The workers a picture spread over the cores runs on. oneTBB's own pool sees every core of the
// machine (a control-group quota or VANDRELLE_VISUAL_THREADS is not its business); where the
// processors this process may use are fewer, a picture keeps to that many. None otherwise.
tbb::task_arena* spread_arena() {
  static tbb::task_arena* arena = [] {
    const int allowed = static_cast<int>(available_parallelism_or_one());
    return allowed < tbb::this_task_arena::max_concurrency() ? new tbb::task_arena(allowed) : nullptr;
  }();
  return arena;
}

MediaResult<ImageDescription> describe_image_file(const std::string& path,
                                                  const ImageDescriptorSettings& settings) {
  auto decoded = decode_image_file(path);
  if (!decoded)
    return media_failure(decoded.error().kind,
                         fmt::format("open image {}: {}", path, decoded.error().message));
  const auto [w, h] = visual_target_size(decoded->width, decoded->height);
  if (w != decoded->width || h != decoded->height)
    *decoded = resize_triangle(*decoded, w, h, settings.spread_over_cores);
  const std::vector<std::uint8_t> grey = to_grey(*decoded);
  return ImageDescription{
      describe_grey({decoded->width, decoded->height, grey}, settings), describe_whole_picture(*decoded),
      settings.framed_looks ? describe_framed_pictures(*decoded) : std::vector<WholePicture>{}};
}

}  // namespace

MediaResult<ImageDescription> extract_image_description(const std::string& path,
                                                        const ImageDescriptorSettings& settings) {
  tbb::task_arena* arena = settings.spread_over_cores ? spread_arena() : nullptr;
  if (!arena) return describe_image_file(path, settings);
  return arena->execute([&] { return describe_image_file(path, settings); });
}

MediaResult<std::vector<VisualQueryDescriptor>> extract_image_descriptors(
    const std::string& path, const ImageDescriptorSettings& settings) {
  auto described = extract_image_description(path, settings);
  if (!described) return std::unexpected(std::move(described.error()));
  return std::move(described->descriptors);
}

const VisualSiftGate& init_visual_sift_gate() { return gate_state().gate; }

std::size_t parse_gpu_slots(const char* value) {
  if (!value) return 2;
  std::string_view text = settings_records::detail::trim(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 2;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 2;
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return 2;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, 16));
}

void prepare_visual_sift_environment(bool gpu_enabled) {
  if (gpu_enabled && !std::getenv("VANDRELLE_SIFT_GPU_SLOTS")) ::setenv("VANDRELLE_SIFT_GPU_SLOTS", "8", 0);
}

}  // namespace vandrelle::com::visual_media
