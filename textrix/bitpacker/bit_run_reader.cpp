#include "textrix/bitpacker/bit_run_reader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <string_view>

#include <immintrin.h>

#include "textrix/common/panic.hpp"

namespace textrix {
namespace {

// Tri-state processor test, cached for the process: 0 not yet tested, 1 available, 2 not.
std::atomic<int> g_avx2_state{0};
std::atomic<bool> g_force_scalar{false};

bool avx2_available() {
  int state = g_avx2_state.load(std::memory_order_relaxed);
  if (state == 0) {
    state = __builtin_cpu_supports("avx2") ? 1 : 2;
    g_avx2_state.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

// For each 8-bit lane mask, the ascending list of its set lanes (unused slots 0).
struct LaneTable {
  std::array<std::array<std::uint32_t, 8>, 256> lanes{};
  constexpr LaneTable() {
    for (unsigned mask = 0; mask < 256; ++mask) {
      unsigned n = 0;
      for (unsigned lane = 0; lane < 8; ++lane) {
        if (mask & (1u << lane)) lanes[mask][n++] = lane;
      }
    }
  }
};
constexpr LaneTable kLaneTable;

// Compacts, in place, the entries of `vals` within [lo, hi] into their indexes (start + k).
// Writing never overtakes reading: the output position is always at or below the input position.
std::size_t filter_scalar(std::uint32_t* vals, std::size_t from, std::size_t n, std::size_t out_pos,
                          std::uint32_t start, std::uint32_t lo, std::uint32_t hi) {
  for (std::size_t k = from; k < n; ++k) {
    const std::uint32_t v = vals[k];
    if (v >= lo && v <= hi) vals[out_pos++] = start + static_cast<std::uint32_t>(k);
  }
  return out_pos;
}

__attribute__((target("avx2"))) std::size_t filter_avx2(std::uint32_t* vals, std::size_t n,
                                                        std::uint32_t start, std::uint32_t lo,
                                                        std::uint32_t hi) {
  // AVX2 has only signed 32-bit compares; flipping the top bit of values and bounds maps unsigned
  // order onto signed order.
  const __m256i flip = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
  const __m256i vlo = _mm256_set1_epi32(static_cast<std::int32_t>(lo ^ 0x80000000u));
  const __m256i vhi = _mm256_set1_epi32(static_cast<std::int32_t>(hi ^ 0x80000000u));
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  std::size_t out_pos = 0;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(vals + k)), flip);
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(vlo, v), _mm256_cmpgt_epi32(v, vhi));
    const unsigned mask = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(outside))) & 0xFFu;
    const __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(start + k)), iota);
    const __m256i perm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneTable.lanes[mask].data()));
    // The store covers out_pos..out_pos+7, which is at most k..k+7: only entries already loaded.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(vals + out_pos), _mm256_permutevar8x32_epi32(ids, perm));
    out_pos += static_cast<std::size_t>(std::popcount(mask));
  }
  return filter_scalar(vals, k, n, out_pos, start, lo, hi);
}

}  // namespace

std::uint64_t bitunpacker_get(std::uint64_t mask, std::uint64_t byte_offset, unsigned shift,
                              std::span<const std::uint8_t> data) {
  if (byte_offset > data.size()) panic("range start index out of range for slice");
  std::uint8_t buf[8] = {};
  std::memcpy(buf, data.data() + byte_offset, data.size() - byte_offset);
  std::uint64_t word;
  std::memcpy(&word, buf, 8);
  return (word >> shift) & mask;
}

BitRunReader::BitRunReader(std::uint64_t num_bits) : num_bits_(num_bits) {
  if (!(num_bits <= 7 * 8 || num_bits == 64)) {
    panic("assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  }
  mask_ = num_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_bits) - 1;
}

void BitRunReader::get_ids_for_value_range(std::uint64_t lo, std::uint64_t hi, std::uint32_t start,
                                           std::uint32_t end, std::span<const std::uint8_t> data,
                                           std::vector<std::uint32_t>& out) const {
  if (num_bits_ > 32) {
    out.clear();
    for (std::uint32_t idx = start; idx < end; ++idx) {
      const std::uint64_t v = get(idx, data);
      if (v >= lo && v <= hi) out.push_back(idx);
    }
    return;
  }
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (lo > kMax32) {
    out.clear();
    return;
  }
  if (hi > kMax32) hi = kMax32;
  const std::size_t n = end > start ? end - start : 0;
  out.resize(n);
  if ((num_bits_ * end + 7) / 8 > data.size()) panic("Requested index is out of bounds.");
  // Every value fits 32 bits here, and the bounds check above keeps each read inside the run. The
  // values whose 8-byte load stays inside the run are unpacked in one tight loop, the few at its
  // end through the checked read.
  std::size_t k = 0;
  if (num_bits_ > 0 && data.size() >= 8) {
    const std::uint64_t last_full = ((data.size() - 8) * 8) / num_bits_;  // last index with b + 8 <= size
    const std::size_t fast_end = static_cast<std::size_t>(
        std::min<std::uint64_t>(n, last_full + 1 > start ? last_full + 1 - start : 0));
    const std::uint8_t* bytes = data.data();
    std::uint64_t bit = std::uint64_t{start} * num_bits_;
    for (; k < fast_end; ++k, bit += num_bits_) {
      std::uint64_t word;
      std::memcpy(&word, bytes + (bit >> 3), 8);  // little-endian host (x86-64)
      out[k] = static_cast<std::uint32_t>((word >> (bit & 7)) & mask_);
    }
  }
  for (; k < n; ++k) out[k] = static_cast<std::uint32_t>(get(start + k, data));
  const auto lo32 = static_cast<std::uint32_t>(lo);
  const auto hi32 = static_cast<std::uint32_t>(hi);
  const std::size_t kept = bitpacker_simd_active() ? filter_avx2(out.data(), n, start, lo32, hi32)
                                                   : filter_scalar(out.data(), 0, n, 0, start, lo32, hi32);
  out.resize(kept);
}

void set_bitpacker_simd(BitPackerSimd mode) {
  g_force_scalar.store(mode == BitPackerSimd::Scalar, std::memory_order_relaxed);
}

bool bitpacker_simd_active() { return !g_force_scalar.load(std::memory_order_relaxed) && avx2_available(); }

}  // namespace textrix
