// The first byte of a text that a JSON string cannot carry as it is ('"', '\\' or a control
// character below 0x20), looked for eight bytes at a time: the long strings (chunks of a file in
// Base64) hold none. Private to this module.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace vandrelle::json::detail {

inline std::size_t first_special(std::string_view text, std::size_t from = 0) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, text.data() + i, 8);
    // A byte below 0x20 borrows in v - 0x20..; quote and backslash are zero after the xor.
    if ((zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\')) | ((v - kOnes * 0x20) & ~v & kHigh)) !=
        0)
      break;
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '"' || b == '\\' || b < 0x20) return i;
  }
  return text.size();
}

}  // namespace vandrelle::json::detail
