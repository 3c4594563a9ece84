// Media types as the "Accept" and "Content-Type" headers carry them: type "/" subtype with an
// optional "+suffix" and parameters after ";". Type and subtype compare without regard to case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http/http_message.hpp"

namespace vandrelle::http {

struct MediaType {
  std::string text;     // type/subtype lower-cased, parameters as written
  std::string subtype;  // lower-cased, without a "+" suffix
  std::string suffix;   // after "+", lower-cased, or empty
};

// Reads one media type exactly as given; white space before the type does not read.
std::optional<MediaType> parse_media_type(std::string_view text);

// True when the request's "Content-Type" is present, made of visible ASCII, reads as a media type
// and has the subtype "json" itself (a "+json" suffix does not count): the rule of the JSON bodies
// of the account routes.
bool has_json_content_type(const HttpRequest& request);

}  // namespace vandrelle::http
