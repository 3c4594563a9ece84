/*
 * Converts a facet between its slash-separated text and its encoded form, in which zero bytes join
 * the segments, with a single pass over the bytes in each direction.
 */
#include "textrix/src/schema/facet.hpp"

namespace textrix {

std::string FacetParseError::display() const { return "Failed to parse the facet string: '" + text + "'"; }

std::expected<Facet, FacetParseError> Facet::from_text(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::unexpected(FacetParseError{std::string(text)});
  std::string encoded;
  encoded.reserve(text.size());
  bool escaped = false;
  // Starting past the leading slash gives the root "/" an empty encoding and turns "/a/b" into a,
  // 0x00, b. In "/a\/b" the escaped slash stays inside a single segment.
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      encoded.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '/') {
      encoded.push_back('\0');
    } else {
      encoded.push_back(c);
    }
  }
  return Facet(std::move(encoded));
}

std::string Facet::to_string() const {
  if (encoded_.empty()) return "/";
  std::string out = "/";
  for (char c : encoded_) {
    if (c == '\0') {
      out.push_back('/');
    } else if (c == '/' || c == '\\') {
      // Both come out as backslash-slash: the display does not tell them apart.
      out += "\\/";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace textrix
