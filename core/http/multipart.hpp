// A streaming reader of "multipart/form-data" bodies: parts are handed over one at a time and
// their contents in pieces, so a body far larger than memory passes through a fixed buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http_message.hpp"

namespace vandrelle::http {

// The boundary parameter of a "multipart/form-data" content type; none for any other type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// A source over a body already held in memory.
RequestBodySource string_body_source(std::string_view body);

struct MultipartPart {
  std::string name;                     // the "name" of its Content-Disposition
  std::optional<std::string> filename;  // "filename*" (UTF-8) or "filename", when given
  std::string content_type;
};

// Why a body could not be read as parts. The message is the body source's or the sink's own text
// for those two, else it says where the layout broke ("malformed multipart delimiter").
struct MultipartError {
  enum class Kind : std::uint8_t {
    source,     // the body could not be read (a broken connection, a body over the route's limit)
    malformed,  // the body breaks the multipart layout
    too_large,  // a part's header block is over its limit
    sink,       // the sink refused a piece of a part's content
  };
  Kind kind = Kind::malformed;
  std::string message;
};

// Takes one piece of a part's content; its refusal stops the reading.
using MultipartSink = std::function<std::expected<void, MultipartError>(std::string_view)>;

inline std::unexpected<MultipartError> sink_refusal(std::string message) {
  return std::unexpected(MultipartError{MultipartError::Kind::sink, std::move(message)});
}

struct MultipartLimits {
  std::size_t header_bytes = 16u << 10;  // one part's header block
};

class MultipartReader {
 public:
  MultipartReader(RequestBodySource source, std::string boundary, MultipartLimits limits = {});

  // The next part (skipping what is left of the current one's content); none after the last.
  std::expected<std::optional<MultipartPart>, MultipartError> next_part();
  // Hands the current part's content to `sink` piece by piece; a sink error stops the reading.
  std::expected<void, MultipartError> read_content(const MultipartSink& sink);

 private:
  std::expected<bool, MultipartError> fill();  // false at the end of the body
  std::expected<void, MultipartError> after_delimiter();

  RequestBodySource source_;
  std::string delimiter_;  // "\r\n--" boundary
  MultipartLimits limits_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool started_ = false;
  bool in_content_ = false;
  bool finished_ = false;
};

}  // namespace vandrelle::http
