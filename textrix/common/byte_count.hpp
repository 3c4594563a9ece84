// Human display of a byte count: "123 B", "1.54 KB", ... "1.00 PB" (decimal units, two decimals).
#pragma once

#include <cstdint>
#include <string>

namespace textrix {

// n <= 999 prints "<n> B"; otherwise n / threshold of the largest unit reached (KB 1e3, MB 1e6,
// GB 1e9, TB 1e12, PB 1e15) with two decimals, a blank and the unit. Two decimals may show
// "1000.00 KB" for 999,999.
std::string format_byte_count(std::uint64_t bytes);

}  // namespace textrix
