/*
 * Formats a byte count in the largest decimal unit it reaches.
 */
#include "textrix/common/byte_count.hpp"

#include <fmt/format.h>

namespace textrix {

std::string format_byte_count(std::uint64_t bytes) {
  if (bytes <= 999) return fmt::format("{} B", bytes);
  struct Unit {
    std::uint64_t threshold;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000'000'000ULL, "PB"},
      {1'000'000'000'000ULL, "TB"},
      {1'000'000'000ULL, "GB"},
      {1'000'000ULL, "MB"},
      {1'000ULL, "KB"},
  };
  // Units run from largest to smallest, so the first threshold reached wins: 1,540 misses MB,
  // reaches KB and prints "1.54 KB".
  for (const Unit& u : kUnits) {
    if (bytes >= u.threshold) {
      return fmt::format("{:.2f} {}", static_cast<double>(bytes) / static_cast<double>(u.threshold), u.name);
    }
  }
  return fmt::format("{} B", bytes);  // unreachable: 1000 reaches KB
}

}  // namespace textrix
