// The order-preserving mappings between a column's value type and the unsigned values that the
// codecs store. Each mapping is strictly increasing, so statistics, minimum, maximum and range
// filters computed on stored values mean the same in the column's type.
//
//   u64       unchanged
//   i64       top bit flipped (the minimum is stored as 0, -1 as 0x7FFF..., 0 as 0x8000...)
//   DateTime  its i64 nanosecond timestamp through the i64 mapping
//   f64       negative patterns inverted, the others with the sign bit set: -NaN < -inf < ...
//             < -0.0 (0x7FFF...) < +0.0 (0x8000...) < ... < +inf < +NaN
//   bool      false 0, true 1 (any stored value but 0 reads as true)
//   u32       zero-extended (reads the low 32 bits)
//   IPv6      the 16 octets read big-endian as a u128 (compact space only)
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "textrix/common/date_time.hpp"

namespace textrix::columnar {

using u128 = unsigned __int128;

// An IPv6 address as its 16 octets, most significant first; ordered lexicographically.
using Ipv6Addr = std::array<std::uint8_t, 16>;

inline constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

struct U64Mapping {
  using Value = std::uint64_t;
  static constexpr std::uint64_t to_stored(std::uint64_t v) { return v; }
  static constexpr std::uint64_t from_stored(std::uint64_t u) { return u; }
};

struct I64Mapping {
  using Value = std::int64_t;
  static constexpr std::uint64_t to_stored(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ kTopBit; }
  static constexpr std::int64_t from_stored(std::uint64_t u) {
    return static_cast<std::int64_t>(u ^ kTopBit);
  }
};

struct DateTimeMapping {
  using Value = DateTime;
  static constexpr std::uint64_t to_stored(DateTime v) { return I64Mapping::to_stored(v.timestamp_nanos); }
  static constexpr DateTime from_stored(std::uint64_t u) { return DateTime{I64Mapping::from_stored(u)}; }
};

struct F64Mapping {
  using Value = double;
  static constexpr std::uint64_t to_stored(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    return (bits & kTopBit) != 0 ? ~bits : bits ^ kTopBit;
  }
  static constexpr double from_stored(std::uint64_t u) {
    return std::bit_cast<double>((u & kTopBit) != 0 ? u ^ kTopBit : ~u);
  }
};

struct BoolMapping {
  using Value = bool;
  static constexpr std::uint64_t to_stored(bool v) { return v ? 1 : 0; }
  static constexpr bool from_stored(std::uint64_t u) { return u != 0; }
};

struct U32Mapping {
  using Value = std::uint32_t;
  static constexpr std::uint64_t to_stored(std::uint32_t v) { return v; }
  static constexpr std::uint32_t from_stored(std::uint64_t u) { return static_cast<std::uint32_t>(u); }
};

struct Ipv6Mapping {
  using Value = Ipv6Addr;
  static constexpr u128 to_stored(const Ipv6Addr& v) {
    u128 u = 0;
    for (std::uint8_t octet : v) u = (u << 8) | octet;
    return u;
  }
  static constexpr Ipv6Addr from_stored(u128 u) {
    Ipv6Addr v{};
    for (int i = 15; i >= 0; --i) {
      v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u);
      u >>= 8;
    }
    return v;
  }
};

}  // namespace textrix::columnar
