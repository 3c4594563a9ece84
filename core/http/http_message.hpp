// Framework-free HTTP request and reply records shared by the route table, the middleware and every
// feature handler. The transport (core/server) fills an HttpRequest from the wire and writes the
// HttpReply back; nothing here includes a network library, so feature modules stay light to build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrelle::http {

enum class Method : std::uint8_t { get, head, post, put, del, options, patch, other };

// "GET" -> Method::get; anything unknown -> Method::other (its text stays in HttpRequest::method_text).
Method parse_method(std::string_view text);

// An ordered list of header fields. Names compare without regard to ASCII case; values are kept
// exactly as received (they may hold any byte, which is why callers check visibility themselves).
class Headers {
 public:
  // The first value of `name`, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  // Replaces every value of `name` with one value.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when every byte is a TAB or lies in 0x20..0x7E: the test that decides whether a header value
// counts as present for the token lookup, the Accept header and the static handler.
bool is_visible_ascii(std::string_view value);

// A request body that the transport hands over as it arrives instead of reading it whole first: the
// server does so for the paths it was told stream their bodies (a file upload may be far larger
// than memory). read() blocks the calling worker until bytes arrive; it answers 0 at the end of the
// body and an error text when the client is gone, stalls past the read time-out or sends a broken
// body. The first read also answers an "Expect: 100-continue", so a client that waits for it only
// sends the body once the handler asks for it. Valid only while the request's handler runs; one
// reader at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::expected<std::size_t, std::string> read(char* data, std::size_t size) = 0;
  // True once the whole body has been read.
  virtual bool done() const = 0;
};

struct HttpRequest {
  Method method = Method::get;
  std::string method_text = "GET";
  std::string target = "/";  // request target as received: path and query, never decoded
  Headers headers;
  std::string body;
  // Set instead of `body` on the paths whose bodies stream (see BodySource); null otherwise.
  std::shared_ptr<BodySource> body_stream;
  // The peer's IP address as text ("127.0.0.1", "::1"; an IPv4 peer of an IPv6 socket in its IPv4
  // form); empty when the request did not come from a socket (tests).
  std::string remote_address;

  // The path part of the target ("/" when it has none) and the raw query (after "?", or empty).
  std::string_view path() const;
  std::string_view query() const;
  // The first value of a query parameter read as application/x-www-form-urlencoded data
  // ("+" is a space, percent escapes decoded, invalid UTF-8 replaced by U+FFFD).
  std::optional<std::string> query_param(std::string_view name) const;
};

// The server's own error value, carried by a reply that a handler failed without writing a body of
// its own; the default error body then tells these three values instead of the status's row.
struct ServerErrorValue {
  std::uint16_t code;
  std::string name;
  std::string brief;
};

// A body that is streamed from an open file in chunks of at most 64 KiB. The reply owns the
// descriptor; the transport closes it at the end of the stream or when the client goes away.
struct FileBody {
  int fd = -1;
  std::uint64_t size_bytes = 0;
};

class HttpReply {
 public:
  HttpReply() = default;
  HttpReply(HttpReply&& other) noexcept;
  HttpReply& operator=(HttpReply&& other) noexcept;
  HttpReply(const HttpReply&) = delete;
  HttpReply& operator=(const HttpReply&) = delete;
  ~HttpReply();

  // 0 means "not set": the dispatcher turns it into 200 when the chain ends.
  std::uint16_t status = 0;
  Headers headers;
  std::optional<ServerErrorValue> error_value;

  // Appends to the body; after the first call the reply counts as having a body of its own, even
  // when every call appended nothing.
  void write(std::string_view bytes);
  bool has_body() const { return body_.has_value() || file_.has_value(); }
  const std::string& body() const;  // empty when nothing was written
  // Hands an open file to the reply as its body; takes ownership of `fd`.
  void set_file_body(int fd, std::uint64_t size_bytes);
  // Gives the file body (and ownership of its descriptor) to the caller.
  std::optional<FileBody> take_file_body();
  void clear_body();

 private:
  std::optional<std::string> body_;
  std::optional<FileBody> file_;
};

}  // namespace vandrelle::http
