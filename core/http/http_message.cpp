/*
 * Implements the lookups on request data and the ownership of a reply's body. Header names are
 * matched in a linear scan, and path and query are cut out of the raw target on each call, as
 * views into it. A reply holds its body as written text, an open file or a pulled source; the
 * setters clear the other kinds first, and the take functions hand the body out and leave that
 * kind empty.
 */
#include "core/http/http_message.hpp"

#include <algorithm>

#include <unistd.h>

#include "base/text_case.hpp"
#include "core/http/text_codec.hpp"

namespace vandrelle::http {

// The comparison is exact, so "get" in lower case gives Method::other.
Method parse_method(std::string_view text) {
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"GET", Method::get},    {"HEAD", Method::head},       {"POST", Method::post},   {"PUT", Method::put},
      {"DELETE", Method::del}, {"OPTIONS", Method::options}, {"PATCH", Method::patch},
  };
  for (const auto& [name, method] : kMethods) {
    if (name == text) return method;
  }
  return Method::other;
}

// The view points into the stored value and is valid only until the fields change. A field with an
// empty value still counts as present.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (base::ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// The new field goes to the end of the list, even if the old one stood earlier. name must not be a
// view into a field of this list, because it is read again after the removal.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return base::ascii_iequals(field.first, name); });
}

// An empty value passes, since all_of is true for an empty range.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::string_view HttpRequest::path() const {
  std::string_view target_view = target;
  const auto query_start = target_view.find('?');
  std::string_view path_part = target_view.substr(0, query_start);
  // An absolute-form target ("http://host/x") carries its path after the authority.
  if (const auto scheme = path_part.find("://"); scheme != std::string_view::npos && path_part[0] != '/') {
    const auto slash = path_part.find('/', scheme + 3);
    path_part = slash == std::string_view::npos ? std::string_view() : path_part.substr(slash);
  }
  return path_part.empty() ? std::string_view("/") : path_part;
}

std::string_view HttpRequest::query() const {
  const auto query_start = target.find('?');
  if (query_start == std::string::npos) return {};
  std::string_view rest = std::string_view(target).substr(query_start + 1);
  // A fragment is cut off: "/a?x=1#t" gives "x=1".
  return rest.substr(0, rest.find('#'));
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  for (auto& [key, value] : parse_form_urlencoded(query())) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

namespace {
thread_local bool t_network_thread = false;
}  // namespace

bool on_network_thread() { return t_network_thread; }
// The old flag is kept and put back, so scopes can nest. The flag is per thread, so a scope must
// end on the thread that began it.
NetworkThreadScope::NetworkThreadScope() : was_(std::exchange(t_network_thread, true)) {}
NetworkThreadScope::~NetworkThreadScope() { t_network_thread = was_; }

HttpReply::HttpReply(HttpReply&& other) noexcept
    : status(other.status),
      headers(std::move(other.headers)),
      error_value(std::move(other.error_value)),
      run_on_worker(other.run_on_worker),
      body_(std::move(other.body_)),
      file_(std::exchange(other.file_, std::nullopt)),
      stream_(std::move(other.stream_)) {}

HttpReply& HttpReply::operator=(HttpReply&& other) noexcept {
  // Without this test, a self-move would clear the body it is about to keep.
  if (this != &other) {
    clear_body();
    status = other.status;
    headers = std::move(other.headers);
    error_value = std::move(other.error_value);
    run_on_worker = other.run_on_worker;
    body_ = std::move(other.body_);
    file_ = std::exchange(other.file_, std::nullopt);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

HttpReply::~HttpReply() { clear_body(); }

void HttpReply::write(std::string_view bytes) {
  if (!body_) body_.emplace();
  body_->append(bytes);
}

std::string HttpReply::take_body() {
  std::string out = body_ ? std::move(*body_) : std::string();
  // A moved-from optional still holds a value, so without the reset has_body() would stay true.
  body_.reset();
  return out;
}

const std::string& HttpReply::body() const {
  // Gives the returned reference something lasting to refer to when there is no written body.
  static const std::string kEmpty;
  return body_ ? *body_ : kEmpty;
}

void HttpReply::set_file_body(int fd, std::uint64_t size_bytes, std::size_t chunk_bytes) {
  clear_body();
  // From here on UniqueFd owns the descriptor, so the caller must not close it.
  file_ = FileBody{base::UniqueFd(fd), size_bytes, chunk_bytes};
}

std::optional<FileBody> HttpReply::take_file_body() { return std::exchange(file_, std::nullopt); }

void HttpReply::set_stream_body(std::unique_ptr<BodySource> source) {
  clear_body();
  stream_ = std::move(source);
}

std::unique_ptr<BodySource> HttpReply::take_stream_body() { return std::move(stream_); }

// Status, headers and error value stay, so a content type set for the old body remains until it is
// replaced.
void HttpReply::clear_body() {
  body_.reset();
  file_.reset();
  stream_.reset();
}

}  // namespace vandrelle::http
