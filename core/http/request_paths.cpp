#include "core/http/request_paths.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vandrelle::http {

namespace {

// Length in bytes of the white-space code point at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  std::int32_t at = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), at, static_cast<std::int32_t>(s.size()), c);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) ? static_cast<std::size_t>(at) - i : 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t n = white_space_at(piece, 0);
    if (n == 0) break;
    piece.remove_prefix(n);
  }
  while (!piece.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = piece.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) --start;
    if (white_space_at(piece, start) != piece.size() - start) break;
    piece.remove_suffix(piece.size() - start);
  }
  return piece;
}

std::string windows_path_separators(std::string_view path) {
  std::string out(path);
  if (out.size() > 2 && out[1] == ':') {
    for (char& c : out)
      if (c == '/') c = '\\';
  }
  return out;
}

std::string sanitize_relative_upload_path(std::string_view text) {
  std::string normalized(text);
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  std::string out;
  std::string_view rest = normalized;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view piece = trim_unicode(rest.substr(0, slash));
    const bool keep =
        !piece.empty() && piece != "." && piece != ".." && piece.find(':') == std::string_view::npos;
    if (keep) {
      if (!out.empty()) out.push_back('/');
      out.append(piece);
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

std::vector<std::string_view> strip_proxy_query_step(std::string_view query) {
  std::vector<std::string_view> kept;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.starts_with("x-proxy=")) kept.push_back(piece);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return kept;
}

}  // namespace vandrelle::http
