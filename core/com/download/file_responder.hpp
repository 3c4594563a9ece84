// Serving one file of the machine as an HTTP reply: its media type and charset, entity tag and
// modification date, byte ranges, conditional requests, and the body streamed from the open file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http_message.hpp"

namespace vandrelle::com::download {

// The media type for a file name's extension from the system's extension table ("/etc/mime.types"),
// compared without regard to case; none when the extension is not listed.
std::optional<std::string> media_type_for_extension(std::string_view extension);

// The charset of a file's first bytes by its WHATWG name: "utf-8" for valid UTF-8 (a sequence cut
// at the end of the sample counts as valid), else the detector's guess ("windows-1252", "GBK",
// "Shift_JIS", ...).
std::string detect_charset(std::string_view head);

// True when the first bytes look like text: a byte-order mark decides alone; else no NUL byte and
// neither a PDF nor a PNG signature at the start.
bool looks_like_text(std::string_view head);

// The "content-type" of a file from its name and first (at most 1024) bytes.
std::string content_type_for(std::string_view file_name, std::string_view head);

// The first range of a "Range" value for a file of `size` bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
enum class RangeOutcome : std::uint8_t { whole, partial, unsatisfiable };
struct RangeDecision {
  RangeOutcome outcome = RangeOutcome::whole;
  ByteRange range;
};
// An unreadable value (another unit, bad syntax) is ignored as HTTP asks: the whole file.
RangeDecision decide_range(std::string_view value, std::uint64_t size);

// Answers the request for an open regular file: takes ownership of `fd`. `file_name` is the last
// component of the path (empty when it has none).
void respond_with_file(const http::HttpRequest& request, http::HttpReply& reply, int fd,
                       std::string_view file_name);

}  // namespace vandrelle::com::download
