/*
 * Supplies the environment lookup, which reports a value that is not valid UTF-8 as if it were
 * unset, and the trimming that setting readers apply to what it returns.
 */
#include "sift_simd/backend/env.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace sift_simd::backend {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by sequence length: C0 80 decodes to 0 with length 2, and 0 is below 0x80,
    // so it is rejected.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

std::string_view trim(std::string_view v) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = v.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = v.find_last_not_of(kSpace);
  // The result points into v, so the string behind v must outlive it.
  return v.substr(first, last - first + 1);
}

}  // namespace sift_simd::backend
