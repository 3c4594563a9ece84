// Framework-free HTTP request and reply records shared by the route table, the middleware and every
// feature handler. The transport (core/server) fills an HttpRequest from the wire and writes the
// HttpReply back; nothing here includes a network library, so feature modules stay light to build.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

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

// Why a streamed request body could not be read further. The kind lets a route answer a body over
// its limit differently from a client that went away; the message is the detail a log or a relayed
// error shows ("body read timed out", the socket's own text).
struct BodyError {
  enum class Kind : std::uint8_t {
    stopped,    // the client stopped sending: the connection broke or closed, or it went quiet
    too_large,  // the body ran over the route's limit
    malformed,  // the bytes on the wire are not a valid body (a broken chunk)
    read,       // a body made here could not be read (the file it is sent from)
  };
  Kind kind = Kind::stopped;
  std::string message;
  bool operator==(const BodyError&) const = default;
};

inline std::unexpected<BodyError> body_failure(BodyError::Kind kind, std::string message) {
  return std::unexpected(BodyError{kind, std::move(message)});
}

// The body of a request that the transport hands over before reading it (a route whose bodies may
// be far larger than memory): each call reads at most `size` bytes into `data` and answers how
// many, 0 at the end of the body, or why it cannot go on. Called on the handler's thread only.
using RequestBodySource = std::function<std::expected<std::size_t, BodyError>(char* data, std::size_t size)>;

struct HttpRequest {
  Method method = Method::get;
  std::string method_text = "GET";
  std::string target = "/";  // request target as received: path and query, never decoded
  Headers headers;
  std::string body;
  // Set instead of `body` for the routes whose bodies the transport streams.
  RequestBodySource body_source;
  // The peer's IP address as text ("127.0.0.1", "::1"; an IPv4 peer of an IPv6 socket in its IPv4
  // form); empty when the request did not come from a socket (tests).
  std::string remote_address;
  // When the transport had the whole request (its header, for a streamed body): where a route's
  // time budget counts from, the wait for a worker included. The clock's epoch when the request
  // came from no transport (tests).
  std::chrono::steady_clock::time_point received{};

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

// A body that is streamed from an open file (from its current offset) in chunks of at most
// `chunk_bytes` (64 KiB unless the handler asks for larger ones). The reply owns the descriptor;
// the transport closes it at the end of the stream or when the client goes away.
struct FileBody {
  base::UniqueFd fd;
  std::uint64_t size_bytes = 0;
  std::size_t chunk_bytes = 65536;
};

// A body made while it is sent, for replies whose length is not known when the handler returns (a
// relayed stream). The transport pulls: it asks for the next piece only after the previous one was
// handed to the peer, so a slow reader slows the producer instead of filling memory. Each piece goes
// out as one chunk of "Transfer-Encoding: chunked" (pieces that are ready together share a write). next()
// runs on a worker thread, one call at a time, and may block; the source is destroyed when the body ends or
// the peer goes away, which is where it releases what it holds (an upstream connection).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece of the body (an empty piece is skipped); none ends the body.
  virtual std::optional<std::string> next() = 0;
  // True when next() would answer without waiting (a piece is queued, or the body has ended); the
  // transport then sends it in the same write as the pieces before it.
  virtual bool ready() const { return false; }
  // True once the body ended because its producer failed (an upstream transfer broke): the
  // transport then ends the connection without the closing chunk, so the client sees a broken
  // transfer instead of a short body that looks whole.
  virtual bool failed() const { return false; }
};

// True while the transport runs a route chain on a network thread (a request marked light),
// where nothing may wait; see HttpReply::run_on_worker.
bool on_network_thread();
// Marks the calling thread as a network thread for its lifetime (the transport's light dispatch).
class NetworkThreadScope {
 public:
  NetworkThreadScope();
  ~NetworkThreadScope();
  NetworkThreadScope(const NetworkThreadScope&) = delete;
  NetworkThreadScope& operator=(const NetworkThreadScope&) = delete;

 private:
  bool was_ = false;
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
  // Set by a handler running on a network thread (on_network_thread()) that would have to wait:
  // the transport then runs the request again on a worker, with a fresh reply.
  bool run_on_worker = false;

  // Appends to the body; after the first call the reply counts as having a body of its own, even
  // when every call appended nothing.
  void write(std::string_view bytes);
  bool has_body() const { return body_.has_value() || file_.has_value() || stream_ != nullptr; }
  const std::string& body() const;  // empty when nothing was written
  // Gives the written body to the caller (the transport, once the reply is final); the reply then
  // has none.
  std::string take_body();
  // Hands an open file to the reply as its body; takes ownership of `fd`.
  void set_file_body(int fd, std::uint64_t size_bytes, std::size_t chunk_bytes = 65536);
  // Gives the file body (and ownership of its descriptor) to the caller.
  std::optional<FileBody> take_file_body();
  // Hands a pulled body to the reply (see BodySource); replaces any other body.
  void set_stream_body(std::unique_ptr<BodySource> source);
  std::unique_ptr<BodySource> take_stream_body();
  void clear_body();

 private:
  std::optional<std::string> body_;
  std::optional<FileBody> file_;
  std::unique_ptr<BodySource> stream_;
};

}  // namespace vandrelle::http
