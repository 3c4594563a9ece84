/*
 * Splits a media type into its lower-cased parts and, on top of that, decides whether a request
 * declares a JSON body. Parameters are carried along as written, not checked.
 */
#include "core/http/media_type.hpp"

#include "base/text_case.hpp"

namespace vandrelle::http {

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// Example: "Application/Problem+JSON; a=B" gives the text "application/problem+json; a=B", the
// subtype "problem" and the suffix "json".
std::optional<MediaType> parse_media_type(std::string_view text) {
  std::size_t i = 0;
  const auto token = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_tchar(text[i])) ++i;
    return text.substr(start, i - start);
  };
  const std::string_view type = token();
  if (type.empty() || i >= text.size() || text[i] != '/') return std::nullopt;
  ++i;
  const std::string_view subtype = token();
  if (subtype.empty()) return std::nullopt;
  const std::string_view params = text.substr(i);
  const auto rest = params.find_first_not_of(" \t");
  // After the subtype only blanks or a ";" may follow, so "text/html x" does not read; trailing
  // blanks alone are dropped from the text.
  if (rest != std::string_view::npos && params[rest] != ';') return std::nullopt;
  MediaType media;
  media.text = base::ascii_lower(type) + "/" + base::ascii_lower(subtype) +
               std::string(rest == std::string_view::npos ? "" : params);
  // The first "+" splits, so a later one stays in the suffix.
  const auto plus = subtype.find('+');
  media.subtype = base::ascii_lower(subtype.substr(0, plus));
  if (plus != std::string_view::npos) media.suffix = base::ascii_lower(subtype.substr(plus + 1));
  return media;
}

bool has_json_content_type(const HttpRequest& request) {
  const auto value = request.headers.get("content-type");
  if (!value || !is_visible_ascii(*value)) return false;
  const auto media = parse_media_type(*value);
  return media && media->subtype == "json" && media->suffix.empty();
}

}  // namespace vandrelle::http
