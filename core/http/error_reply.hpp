// The two error forms of the API.
//
// The error reply is what handlers write themselves: the status and the compact JSON body
// {"error":"message"} with "content-type: application/json; charset=utf-8".
//
// The default error body is what the server writes into a reply that leaves the route chain with a
// status from 400 to 599 and no body of its own: code, reason phrase and one sentence, as JSON, XML,
// plain text or an HTML page, by the request's "Accept" header.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/http/http_message.hpp"

namespace vandrelle::http {

// Sets the status and writes {"error": message}. Cannot fail; the caller writes nothing more.
void render_json_error(HttpReply& reply, std::uint16_t status, std::string_view message);
// render_json_error with 400.
void render_bad_request(HttpReply& reply, std::string_view message);
// render_json_error with 401 and "Unauthorized access".
void render_unauthorized(HttpReply& reply);

// A write that failed for want of room (ENOSPC, or EDQUOT: the user's quota is used up) is told as
// such, with status 507 and this sentence, so that the user learns what to free instead of reading
// that the request was wrong or that the server failed.
inline constexpr std::uint16_t kNoSpaceStatus = 507;
inline constexpr std::string_view kNoSpaceLeftText = "No space left on the device.";
bool is_no_space_errno(int errno_value);
// The reply for a full disk: status 507 and the server's default error body with kNoSpaceLeftText
// (for routes whose refusals carry no body of their own).
void fail_no_space(HttpReply& reply);
// A settings store that failed, in the JSON error form: 507 with kNoSpaceLeftText when it was for
// want of room (the old file is whole), else `status` with `message`.
void render_store_failure(HttpReply& reply, bool no_space, std::uint16_t status, std::string_view message);

struct StatusText {
  std::uint16_t code;
  std::string_view name;
  std::string_view brief;
};
// The row of the status text table for an error status; a status the table lacks is told as 500.
StatusText error_status_text(std::uint16_t status);

// Writes the default error body for the reply's status (or its error value) in the form the
// request's "Accept" header prefers, replacing "content-type".
void write_default_error_body(const HttpRequest& request, HttpReply& reply);

}  // namespace vandrelle::http
