// Small text helpers shared by the readers.

#include <climits>
#include <string>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include "base/utf8.hpp"
#include "core/extract/text_decode.hpp"

namespace vandrelle::extract {
namespace {

// The Unicode White_Space property, which is small and stable enough to write out.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `at` and its length; an invalid byte counts as one non-space character.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  length = base::valid_utf8_sequence_length(text, at);
  if (length == 0) {
    length = 1;
    return 0xFFFD;
  }
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (length) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
}

// The code point that ends at `end` and where it starts; none at the start of the text or after an
// invalid byte.
char32_t decode_before(std::string_view text, std::size_t end, std::size_t& start) {
  if (end == 0) return 0;
  start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t length = 0;
  const char32_t c = decode_at(text, start, length);
  return start + length == end ? c : 0;
}

bool is_lower(char32_t c) { return c != 0 && u_islower(static_cast<UChar32>(c)); }

// A hyphen a typesetter puts where it breaks a word: the hyphen-minus, the soft hyphen and the
// Unicode hyphen.
std::size_t hyphen_before(std::string_view text, std::size_t end) {
  for (std::string_view h : {std::string_view("-"), std::string_view("\u00AD"), std::string_view("\u2010")})
    if (end >= h.size() && text.substr(end - h.size(), h.size()) == h) return h.size();
  return 0;
}

}  // namespace

void join_hyphenated_line_ends(std::string& text) {
  if (text.find('\n') == std::string::npos) return;
  std::string out;
  std::size_t copied = 0;  // text before this is in `out` (or dropped)
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', nl + 1)) {
    std::size_t end = nl;  // the line's end without trailing blanks
    while (end > copied && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
    const std::size_t hyphen = hyphen_before(text, end);
    if (hyphen == 0 || end - hyphen < copied) continue;
    std::size_t before_start = 0;
    if (!is_lower(decode_before(text, end - hyphen, before_start))) continue;
    std::size_t next = nl + 1;  // the next line's first character after its indent
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
    std::size_t length = 0;
    if (next >= text.size() || !is_lower(decode_at(text, next, length))) continue;
    out.append(text, copied, end - hyphen - copied);
    copied = next;
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

void compose_nfc(std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return;
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(ec);
  if (U_FAILURE(ec)) return;
  const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
  if (nfc->isNormalizedUTF8(piece, ec) || U_FAILURE(ec)) return;
  ec = U_ZERO_ERROR;
  std::string composed;
  icu::StringByteSink<std::string> sink(&composed, static_cast<std::int32_t>(text.size()));
  nfc->normalizeUTF8(0, piece, sink, nullptr, ec);
  if (U_SUCCESS(ec)) text = std::move(composed);
}

void cut_utf8(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t end = limit;
  // Step back over continuation bytes so the cut falls before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, start, length)) || start + length != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const char32_t c = decode_at(text, at, length);
    if (is_white_space(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace vandrelle::extract
