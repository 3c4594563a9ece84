#pragma once
// Which vector build of the pipeline this processor runs: decided once per process.

#include <cstdint>
#include <optional>
#include <string_view>

#include "sift_simd/sift.hpp"

namespace sift_simd::backend {

enum class SimdLevel : std::uint8_t { None = 0, Avx2 = 1, Avx512 = 2 };

// What the processor reports, with the operating system's consent for the vector registers
// (os_avx: XMM and YMM state enabled; os_avx512: also the opmask and ZMM state).
struct CpuFeatures {
  bool sse3 = false, ssse3 = false, sse41 = false, sse42 = false, popcnt = false;
  bool avx = false, avx2 = false, bmi1 = false, bmi2 = false, fma = false, lzcnt = false;
  bool avx512f = false, avx512bw = false, avx512cd = false, avx512dq = false, avx512vl = false;
  bool os_avx = false, os_avx512 = false;
};

// Reads CPUID and XCR0. Never fails: an unknown processor reports no features.
CpuFeatures detect_cpu_features();

bool has_avx2_level(const CpuFeatures& f);
bool has_avx512_level(const CpuFeatures& f);

// VANDRELLE_SIFT_SIMD_LEVEL: "avx2" asks for the AVX2 build; absent, empty, "auto" and "avx512"
// do not. Any other value logs a warning and does not. Compared trimmed and case-blind.
bool read_simd_level_override(std::optional<std::string_view> value);

// AVX2 when asked and available, else the best level the processor has.
SimdLevel choose_simd_level(const CpuFeatures& features, bool prefer_avx2);

// The CPU backend of a level: Avx512, Avx2, or Fallback without SIMD.
SiftBackend cpu_path_for(SimdLevel level);

}  // namespace sift_simd::backend
