// Reading a JSON record from a request body and writing JSON replies: the steps every API handler
// repeats, in one place.
//
// Routes refuse a body they cannot read in one of three ways, and the way is part of each route's
// contract (clients tell the cases apart by it): the status alone (the server then adds its default
// error body), the status with the JSON error body {"error": message}, or the status with the
// message as a plain-text body. A Refusal value names the way and the message once per route.
//
// Everything here is stateless and thread-safe; nothing logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/http/media_type.hpp"
#include "core/http/router.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::http {

enum class RefusalStyle : std::uint8_t {
  status_only,  // status alone; the server's default error body follows
  json_error,   // {"error": message}, "application/json; charset=utf-8"
  error_text,   // message, "text/plain; charset=utf-8"
};

struct Refusal {
  RefusalStyle style = RefusalStyle::status_only;
  std::string_view message = {};  // unused by status_only
  std::uint16_t status = 400;
};

// The plain 400 that most routes answer to a body they cannot read.
inline constexpr Refusal kBadRequest{};

// Writes the refusal into the reply. The caller writes nothing more.
void refuse(HttpReply& reply, const Refusal& refusal);
// The same refusal style with another status (a route's 500 keeps its route's style).
void refuse(HttpReply& reply, const Refusal& refusal, std::uint16_t status);

// Status 200 with "content-type: application/json; charset=utf-8" and `body`.
void reply_json(HttpReply& reply, std::string_view body);

// True when the request may carry a JSON record: the media type rule of has_json_content_type.
// An empty body reads as JSON null, which no record accepts.
std::string_view json_body_text(const HttpRequest& request);

// Reads the request body as the record T (through its read_json) when the request has a JSON
// content type; otherwise, or when the body does not read as T, writes `refusal` and answers none.
template <class T>
std::optional<T> read_json_body(RequestContext& context, const Refusal& refusal = kBadRequest) {
  if (has_json_content_type(context.request)) {
    auto record = json::parse<T>(json_body_text(context.request));
    if (record) return std::move(*record);
  }
  refuse(context.reply, refusal);
  return std::nullopt;
}

}  // namespace vandrelle::http
