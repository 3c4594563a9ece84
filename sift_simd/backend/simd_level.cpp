/*
 * Turns CPUID and XCR0 readings into a feature record, reduces that record to one of three SIMD
 * levels and maps the level to a CPU backend. The level tests and the choice read nothing but the
 * record they are given, so a hand-filled one works as well as a detected one. The environment
 * override can only lower the result from AVX-512 to AVX2.
 */
#include "sift_simd/backend/simd_level.hpp"

#include <cpuid.h>
#include <fmt/format.h>

#include "sift_simd/backend/env.hpp"
#include "sift_simd/backend/log.hpp"
#include "sift_simd/backend/messages.hpp"

namespace sift_simd::backend {
namespace {

std::uint64_t read_xcr0() {
  std::uint32_t eax = 0, edx = 0;
  // xgetbv is only legal once CPUID reports OSXSAVE; the caller checks that first.
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (std::uint64_t{edx} << 32) | eax;
}

}  // namespace

CpuFeatures detect_cpu_features() {
  CpuFeatures f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf < 1 || !__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.sse3 = c & bit_SSE3;
  f.ssse3 = c & bit_SSSE3;
  f.sse41 = c & bit_SSE4_1;
  f.sse42 = c & bit_SSE4_2;
  f.popcnt = c & bit_POPCNT;
  f.fma = c & bit_FMA;
  f.avx = c & bit_AVX;
  const bool osxsave = c & bit_OSXSAVE;
  if (osxsave) {
    const std::uint64_t xcr0 = read_xcr0();
    // XCR0 bits 1 and 2 are the XMM and YMM state, bits 5 to 7 the opmask and ZMM state. A group
    // counts only when all its bits are set: 0xE7 gives both flags, 0x07 gives os_avx alone.
    f.os_avx = (xcr0 & 0x6) == 0x6;
    f.os_avx512 = f.os_avx && (xcr0 & 0xE0) == 0xE0;
  }
  if (max_leaf >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.avx2 = b & bit_AVX2;
    f.bmi1 = b & bit_BMI;
    f.bmi2 = b & bit_BMI2;
    f.avx512f = b & bit_AVX512F;
    f.avx512bw = b & bit_AVX512BW;
    f.avx512cd = b & bit_AVX512CD;
    f.avx512dq = b & bit_AVX512DQ;
    f.avx512vl = b & bit_AVX512VL;
  }
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) f.lzcnt = c & bit_LZCNT;
  return f;
}

// The processor bits are not enough: without os_avx, AVX instructions fault even on a processor
// that has them.
bool has_avx2_level(const CpuFeatures& f) {
  return f.sse3 && f.ssse3 && f.sse41 && f.sse42 && f.popcnt && f.avx && f.avx2 && f.bmi1 && f.bmi2 &&
         f.fma && f.lzcnt && f.os_avx;
}

bool has_avx512_level(const CpuFeatures& f) {
  return has_avx2_level(f) && f.avx512f && f.avx512bw && f.avx512cd && f.avx512dq && f.avx512vl &&
         f.os_avx512;
}

bool read_simd_level_override(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string v = ascii_lower(trim(*value));
  if (v.empty() || v == "auto" || v == "avx512") return false;
  if (v == "avx2") return true;
  log_line(LogLevel::warning,
           fmt::format(fmt::runtime(messages::kUnknownSimdLevel), "VANDRELLE_SIFT_SIMD_LEVEL", v));
  return false;
}

SimdLevel choose_simd_level(const CpuFeatures& features, bool prefer_avx2) {
  const bool avx2 = has_avx2_level(features);
  // When AVX2 is asked for but absent, the AVX-512 test fails too, since it includes the AVX2 one,
  // and the result is None.
  if (prefer_avx2 && avx2) return SimdLevel::Avx2;
  if (has_avx512_level(features)) return SimdLevel::Avx512;
  return avx2 ? SimdLevel::Avx2 : SimdLevel::None;
}

SiftBackend cpu_path_for(SimdLevel level) {
  switch (level) {
    case SimdLevel::Avx512:
      return SiftBackend::Avx512;
    case SimdLevel::Avx2:
      return SiftBackend::Avx2;
    case SimdLevel::None:
      break;
  }
  return SiftBackend::Fallback;
}

}  // namespace sift_simd::backend
