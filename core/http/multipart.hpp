// A streaming reader of "multipart/form-data" bodies: parts are handed over one at a time and
// their contents in pieces, so a body far larger than memory passes through a fixed buffer.
#pragma once

#include <cstddef>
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

struct MultipartLimits {
  std::size_t header_bytes = 16u << 10;  // one part's header block
};

class MultipartReader {
 public:
  MultipartReader(RequestBodySource source, std::string boundary, MultipartLimits limits = {});

  // The next part (skipping what is left of the current one's content); none after the last.
  std::expected<std::optional<MultipartPart>, std::string> next_part();
  // Hands the current part's content to `sink` piece by piece; a sink error stops the reading.
  std::expected<void, std::string> read_content(
      const std::function<std::expected<void, std::string>(std::string_view)>& sink);

 private:
  std::expected<bool, std::string> fill();  // false at the end of the body
  std::expected<void, std::string> after_delimiter();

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
