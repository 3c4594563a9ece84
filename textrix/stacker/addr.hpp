// `Addr`: a 32-bit address of bytes inside a `MemoryArena`.
//
// Bits 31..20 are the page id (0..4095), bits 19..0 the byte offset inside the page. 0xFFFFFFFF is
// the null address (no block, empty slot). Keeping addresses at 32 bits keeps list heads and hash
// table slots small, since a segment may hold millions of terms.
#pragma once

#include <cstdint>
#include <string>

namespace textrix {

struct Addr {
  static constexpr std::uint32_t kNullValue = 0xFFFFFFFFu;
  static constexpr unsigned kPageShift = 20;
  static constexpr std::uint32_t kOffsetMask = (1u << kPageShift) - 1;

  std::uint32_t value = kNullValue;

  static constexpr Addr null() { return Addr{kNullValue}; }
  static constexpr Addr from_page(std::uint32_t page_id, std::uint32_t offset) {
    return Addr{(page_id << kPageShift) | offset};
  }

  constexpr bool is_null() const { return value == kNullValue; }
  constexpr std::uint32_t page_id() const { return value >> kPageShift; }
  constexpr std::uint32_t page_offset() const { return value & kOffsetMask; }
  // The address `bytes` further on the same page. The caller keeps the result inside the
  // allocation it came from (records never cross a page).
  constexpr Addr offset(std::uint32_t bytes) const { return Addr{value + bytes}; }

  friend constexpr bool operator==(Addr, Addr) = default;
};

// Debug text: the type name with the number in parentheses, "Addr(17)".
std::string addr_debug(Addr addr);

}  // namespace textrix
