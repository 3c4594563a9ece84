#include "core/http/json_body.hpp"

#include "core/http/error_reply.hpp"

namespace vandrelle::http {

void refuse(HttpReply& reply, const Refusal& refusal) { refuse(reply, refusal, refusal.status); }

void refuse(HttpReply& reply, const Refusal& refusal, std::uint16_t status) {
  switch (refusal.style) {
    case RefusalStyle::status_only:
      // No body of its own: the dispatcher adds the default error body that the request's
      // "Accept" header asks for.
      reply.status = status;
      return;
    case RefusalStyle::json_error:
      render_json_error(reply, status, refusal.message);
      return;
    case RefusalStyle::error_text:
      reply.status = status;
      reply.headers.set("content-type", "text/plain; charset=utf-8");
      reply.write(refusal.message);
      return;
  }
}

void reply_json(HttpReply& reply, std::string_view body) {
  reply.status = 200;
  reply.headers.set("content-type", "application/json; charset=utf-8");
  reply.write(body);
}

std::string_view json_body_text(const HttpRequest& request) {
  // An empty body is read as null rather than as a syntax error, so a route's refusal does not
  // depend on which of the two it was.
  return request.body.empty() ? std::string_view("null") : std::string_view(request.body);
}

}  // namespace vandrelle::http
