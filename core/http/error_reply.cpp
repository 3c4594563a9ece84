/*
 * Turns a failure into reply content along two paths. The render functions end in
 * render_json_error, which writes a finished JSON body at once. fail_no_space only records a
 * status and an error value; write_default_error_body later builds a body from such a reply,
 * choosing the texts from the error value or the status table and the form from the request's
 * Accept header. The file keeps no changing state, so what one step tells the next travels in the
 * HttpReply.
 */
#include "core/http/error_reply.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/http/media_type.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::http {

namespace {

// The array size has to match the number of rows: one row too many does not compile, while a size
// that is too large adds rows with code 0 and empty texts. The lookup compares codes one by one
// and does not rely on their order, but the row for 500 must stay, because error_status_text falls
// back to it.
constexpr std::array<StatusText, 39> kStatusTexts{{
    {400, "Bad Request", "The request could not be understood by the server due to malformed syntax."},
    {401, "Unauthorized", "The request requires user authentication."},
    {402, "Payment Required", "The request could not be processed due to lack of payment."},
    {403, "Forbidden", "The server refused to authorize the request."},
    {404, "Not Found", "The requested resource could not be found."},
    {405, "Method Not Allowed", "The request method is not supported for the requested resource."},
    {406, "Not Acceptable",
     "The requested resource is capable of generating only content not acceptable according to the Accept "
     "headers sent in the request."},
    {407, "Proxy Authentication Required", "Authentication with the proxy is required."},
    {408, "Request Timeout", "The server timed out waiting for the request."},
    {409, "Conflict", "The request could not be processed because of a conflict in the request."},
    {410, "Gone", "The resource requested is no longer available and will not be available again."},
    {411, "Length Required",
     "The request did not specify the length of its content, which is required by the requested resource."},
    {412, "Precondition Failed",
     "The server does not meet one of the preconditions specified in the request."},
    {413, "Payload Too Large", "The request is larger than the server is willing or able to process."},
    {414, "URI Too Long", "The URI provided was too long for the server to process."},
    {415, "Unsupported Media Type",
     "The request entity has a media type which the server or resource does not support."},
    {416, "Range Not Satisfiable", "The portion of the requested file cannot be supplied by the server."},
    {417, "Expectation Failed",
     "The server cannot meet the requirements of the expect request-header field."},
    {418, "I'm a teapot", "I was requested to brew coffee, and I am a teapot."},
    {421, "Misdirected Request", "The server cannot produce a response for this request."},
    {422, "Unprocessable Entity",
     "The request was well-formed but was unable to be followed due to semantic errors."},
    {423, "Locked", "The source or destination resource of a method is locked."},
    {424, "Failed Dependency",
     "The method could not be performed on the resource because the requested action depended on another "
     "action and that action failed."},
    {426, "Upgrade Required", "Switching to the protocol in the Upgrade header field is required."},
    {428, "Precondition Required", "The server requires the request to be conditional."},
    {429, "Too Many Requests", "Too many requests have been received recently."},
    {431, "Request Header Fields Too Large",
     "The server is unwilling to process the request because either  an individual header field, or all the "
     "header fields collectively, are too large."},
    {451, "Unavailable For Legal Reasons",
     "The requested resource is unavailable due to a legal demand to deny access to this resource."},
    {500, "Internal Server Error", "The server encountered an internal error while processing this request."},
    {501, "Not Implemented",
     "The server either does not recognize the request method, or it lacks the ability to fulfill the "
     "request."},
    {502, "Bad Gateway",
     "Received an invalid response from an inbound server it accessed while attempting to fulfill the "
     "request."},
    {503, "Service Unavailable", "The server is currently unavailable."},
    {504, "Gateway Timeout", "The server did not receive a timely response from an upstream server."},
    {505, "HTTP Version Not Supported",
     "The server does not support, or refuses to support, the major version of HTTP that was used in the "
     "request message."},
    {506, "Variant Also Negotiates", "The server has an internal configuration error."},
    {507, "Insufficient Storage",
     "The method could not be performed on the resource because the server is unable to store the "
     "representation needed to successfully complete the request."},
    {508, "Loop Detected",
     "the server terminated an operation because it encountered an infinite loop while processing a request "
     "with \"Depth: infinity\"."},
    {510, "Not Extended", "Further extensions to the request are required for the server to fulfill it."},
    {511, "Network Authentication Required", "the client needs to authenticate to gain network access."},
}};

// Footer of the HTML error page.
constexpr std::string_view kHtmlFooter = "Vandrelle";

// Reaches fmt as an argument and not as part of the format string, so its braces stay single. The
// text ends without a newline because html_form adds one after it.
constexpr std::string_view kHtmlStyle =
    "        :root {\n"
    "            --bg-color: #fff;\n"
    "            --text-color: #222;\n"
    "        }\n"
    "        body {\n"
    "            background: var(--bg-color);\n"
    "            color: var(--text-color);\n"
    "            text-align: center;\n"
    "        }\n"
    "        pre {\n"
    "            text-align: left;\n"
    "            padding: 0 1rem;\n"
    "            margin: 0;\n"
    "        }\n"
    "        footer {\n"
    "            text-align: center;\n"
    "        }\n"
    "        @media (prefers-color-scheme: dark) {\n"
    "            :root {\n"
    "                --bg-color: #222;\n"
    "                --text-color: #ddd;\n"
    "            }\n"
    "            a:link {\n"
    "                color: red;\n"
    "            }\n"
    "            a:visited, a:hover, a:active {\n"
    "                color: #a8aeff;\n"
    "            }\n"
    "        }";

// Takes the first entry of the Accept list that parse_media_type can read; the order of the list
// decides, and no weights are compared here. The result is none for a missing header, a value with
// bytes outside visible ASCII, or a list without a readable entry. In "application/json,
// text/html" the second entry is looked at only if the first does not parse.
std::optional<MediaType> preferred_media_type(const HttpRequest& request) {
  const auto accept = request.headers.get("accept");
  if (!accept || !is_visible_ascii(*accept)) return std::nullopt;
  std::string_view rest = *accept;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma left, substr(0, npos) gives the whole remaining text, so the last entry is
    // handled like the others.
    if (auto media = parse_media_type(rest.substr(0, comma))) return media;
    // This test must come before the step past the comma: npos + 1 wraps to 0, and the loop would
    // read the same text forever.
    if (comma == std::string_view::npos) return std::nullopt;
    rest = rest.substr(comma + 1);
  }
}

// Works in a single pass, so an ampersand written as part of an escape is not escaped again.
// Quotes are left alone, which suits text between two tags, where the results are used, but not an
// attribute value.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string json_form(std::uint16_t code, std::string_view name, std::string_view brief) {
  // fmt turns each doubled brace into one, so code 404 starts the text as
  // {"error":{"code":404,"name": and leaves two objects open.
  std::string out = fmt::format("{{\"error\":{{\"code\":{},\"name\":", code);
  json::append_quoted(out, name);
  out += ",\"brief\":";
  json::append_quoted(out, brief);
  // Appended directly and not through fmt, so these are two real braces, closing the inner and the
  // outer object.
  out += "}}";
  return out;
}

std::string html_form(std::uint16_t code, std::string_view name, std::string_view brief) {
  // The numbered fields let the code and name appear in both the title and the heading while being
  // passed once.
  return fmt::format(
      "<!DOCTYPE html>\n<html>\n<head>\n    <meta charset=\"utf-8\">\n"
      "    <meta name=\"viewport\" content=\"width=device-width\">\n"
      "    <title>{0}: {1}</title>\n    <style>\n{3}\n    </style>\n</head>\n<body>\n"
      "    <div><h1>{0}: {1}</h1><h3>{2}</h3><hr><footer>{4}</footer></div>\n</body>\n</html>",
      code, name, brief, kHtmlStyle, kHtmlFooter);
}

}  // namespace

// write appends, so the reply must have no written body yet; earlier bytes would stand in front of
// the JSON. The content type, by contrast, replaces an older one.
void render_json_error(HttpReply& reply, std::uint16_t status, std::string_view message) {
  reply.status = status;
  reply.headers.set("content-type", "application/json; charset=utf-8");
  std::string body = "{\"error\":";
  json::append_quoted(body, message);
  body.push_back('}');
  reply.write(body);
}

void render_bad_request(HttpReply& reply, std::string_view message) {
  render_json_error(reply, 400, message);
}

void render_unauthorized(HttpReply& reply) { render_json_error(reply, 401, "Unauthorized access"); }

bool is_no_space_errno(int errno_value) { return errno_value == ENOSPC || errno_value == EDQUOT; }

// Writes no body, so has_body() stays as it was and the default error body can still be added. The
// error value is needed because the table's sentence for 507 is more general than
// kNoSpaceLeftText; the name still comes from the table.
void fail_no_space(HttpReply& reply) {
  reply.status = kNoSpaceStatus;
  reply.error_value = ServerErrorValue{kNoSpaceStatus, std::string(error_status_text(kNoSpaceStatus).name),
                                       std::string(kNoSpaceLeftText)};
}

// When no_space is true, both status and message are ignored: a call with true, 500 and any
// message replies 507.
void render_store_failure(HttpReply& reply, bool no_space, std::uint16_t status, std::string_view message) {
  if (no_space) return render_json_error(reply, kNoSpaceStatus, kNoSpaceLeftText);
  render_json_error(reply, status, message);
}

// The returned row is a copy, but its views point at string literals, so they stay valid for the
// whole run.
StatusText error_status_text(std::uint16_t status) {
  for (const auto& row : kStatusTexts) {
    if (row.code == status) return row;
  }
  // Recurses once at most, since the table has a row for 500. Removing that row would make this
  // call itself without end.
  return error_status_text(500);
}

// Only the body and the content type change here; reply.status is left as it is. An error value
// therefore sets the code shown in the body, not the status of the reply.
void write_default_error_body(const HttpRequest& request, HttpReply& reply) {
  std::uint16_t code;
  std::string name, brief;
  if (reply.error_value) {
    code = reply.error_value->code;
    name = reply.error_value->name;
    brief = reply.error_value->brief;
  } else {
    const StatusText row = error_status_text(reply.status);
    // Taken from the row and not from reply.status, so that code and texts agree: status 499 has
    // no row, and the body then tells 500 with the texts of 500.
    code = row.code;
    name = row.name;
    brief = row.brief;
  }
  auto media = preferred_media_type(request);
  static constexpr std::string_view kKnown[] = {"json", "html", "xml", "plain"};
  // Only the subtype is compared, and only for the one entry chosen above. A first readable entry
  // of another subtype leads to HTML, even if a later entry asks for JSON.
  if (!media || std::find(std::begin(kKnown), std::end(kKnown), media->subtype) == std::end(kKnown)) {
    media = MediaType{"text/html", "html", ""};
  }
  std::string body;
  if (media->subtype == "xml") {
    body = fmt::format(
        "<?xml version=\"1.0\" "
        "encoding=\"UTF-8\"?><Data><code>{}</code><name>{}</name><brief>{}</brief></Data>",
        code, xml_escape(name), xml_escape(brief));
  } else if (media->subtype == "plain") {
    body = fmt::format("code: {}\n\nname: {}\n\nbrief: {}", code, name, brief);
  } else if (media->subtype == "json") {
    body = json_form(code, name, brief);
  } else {
    body = html_form(code, name, brief);
  }
  // Sends back the text of the chosen media type, or text/html after the fallback.
  reply.headers.set("content-type", media->text);
  // Needed before write, which would otherwise append to an older body; it also drops a file or
  // stream body.
  reply.clear_body();
  reply.write(body);
}

}  // namespace vandrelle::http
