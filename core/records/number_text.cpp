#include "core/records/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/base64.hpp"

namespace vandrelle::records::detail {

void write_f32(json::Writer& w, float v) {
  if (!std::isfinite(v)) {
    w.null();
    return;
  }
  // The float's own shortest digits, read back as the double nearest to them: the double's
  // shortest form is then the same digits, so the JSON writer's layout rules apply unchanged.
  // Printing the widened double directly would show the float's binary error (0.1f as
  // 0.10000000149011612).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific);
  *res.ptr = '\0';
  w.number(std::strtod(buf, nullptr));
}

std::string format_u128(unsigned __int128 v) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

std::string format_i128(__int128 v) {
  if (v >= 0) return format_u128(static_cast<unsigned __int128>(v));
  // Negate in unsigned arithmetic so the smallest value does not overflow.
  return std::string(1, '-').append(
      format_u128(static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)));
}

std::optional<__int128> parse_i128(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  const unsigned __int128 limit =
      (static_cast<unsigned __int128>(1) << 127) - (negative ? 0 : 1);  // |min| or max
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) return static_cast<__int128>(static_cast<unsigned __int128>(0) - value);
  return static_cast<__int128>(value);
}

std::string base64_encode(std::string_view bytes) { return base::base64_encode(bytes); }

std::optional<std::string> base64_decode_canonical(std::string_view text) {
  return base::base64_decode_canonical(text);
}

}  // namespace vandrelle::records::detail
