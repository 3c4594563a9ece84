/*
 * Trims white space from UTF-8 text by matching byte sequences at both ends, without decoding it,
 * and reads the system clock as unsigned nanoseconds or seconds. The trimmed result is a view into
 * the caller's text, so that text must outlive it.
 */
#include "core/com/sync/text.hpp"

#include <array>
#include <chrono>

namespace vandrelle::com::sync {

namespace {

// Length of a white-space sequence starting at `at`, or 0.
std::size_t space_at(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // Sequences of two or three bytes; the repeats at the end only fill the array.
  static constexpr std::array<std::string_view, 22> kWide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80", "\xE3\x80\x80", "\xE3\x80\x80", "\xE3\x80\x80"};
  for (std::string_view w : kWide)
    if (s.substr(at, w.size()) == w) return w.size();
  return 0;
}

// Tries one, two, then three bytes back, and takes a length only if the sequence found there ends
// exactly at `end`.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return len;
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  // Text of nothing but spaces was used up by the first loop, so this one does not run and the
  // result is empty.
  while (end > begin) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::uint64_t now_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge one.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t unix_now_secs() { return now_nanos() / 1'000'000'000u; }

}  // namespace vandrelle::com::sync
