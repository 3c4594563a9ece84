/*
 * Reads a multipart/form-data body piece by piece from a source that is asked for more bytes as
 * needed. The reader works on one buffer in which pos_ marks the first byte not yet consumed, and
 * fill() appends to it. A caller alternates next_part(), which parses a part's headers and stops
 * at its content, with read_content(), which streams that content to a sink and steps over the
 * delimiter behind it. Content the caller leaves unread is skipped by the following next_part().
 */
#include "core/http/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/text_case.hpp"
#include "core/http/media_type.hpp"
#include "core/http/text_codec.hpp"

namespace vandrelle::http {

namespace {

constexpr std::size_t kReadBytes = 1u << 20;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Parameters after the first ";" of a header value: name=token or name="quoted". Inside quotes a
// backslash escapes only a quote or a backslash; browsers send a Windows name's "\" unescaped.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> params;
  // Without a ";" this is npos and the result is empty.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = base::ascii_lower(trim(value.substr(i, eq - i)));
    i = eq + 1;
    std::string text;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // Stepping over the backslash makes the next line take the escaped character itself, so an
        // escaped quote does not end the value: "a\"b" reads as a"b.
        if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\')) ++i;
        text.push_back(value[i++]);
      }
      if (i < value.size()) ++i;
      // The search starts behind the closing quote, so a ";" inside the quotes is part of the
      // value, and anything between the quote and the next ";" is ignored.
      i = value.find(';', i);
    } else {
      const std::size_t end = value.find(';', i);
      text = std::string(
          trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    params.emplace_back(std::move(name), std::move(text));
  }
  return params;
}

}  // namespace

// Only the parameter name is lower-cased; the boundary keeps its case because it must match the
// body byte for byte. An empty value or one over 200 bytes counts as no boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string head = base::ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
  if (head != "multipart/form-data") return std::nullopt;
  for (auto& [name, value] : header_params(content_type)) {
    if (name == "boundary" && !value.empty() && value.size() <= 200) return value;
  }
  return std::nullopt;
}

RequestBodySource string_body_source(std::string_view body) {
  // Held by shared pointer so that copies of the returned function advance one common position.
  // The body itself is only viewed and must outlive them all.
  auto offset = std::make_shared<std::size_t>(0);
  return [body, offset](char* data, std::size_t size) -> std::expected<std::size_t, BodyError> {
    // Once the body is used up this is 0, which fill() takes as the end of the input.
    const std::size_t n = std::min(size, body.size() - *offset);
    std::memcpy(data, body.data() + *offset, n);
    *offset += n;
    return n;
  };
}

namespace {

std::unexpected<MultipartError> malformed(std::string message) {
  return std::unexpected(MultipartError{MultipartError::Kind::malformed, std::move(message)});
}

}  // namespace

MultipartReader::MultipartReader(RequestBodySource source, std::string boundary, MultipartLimits limits)
    : source_(std::move(source)), delimiter_("\r\n--" + boundary), limits_(limits) {}

// Appends up to kReadBytes from the source and answers false at its end. It may shift the buffer
// and change pos_, so offsets and views into buffer_ taken before a call must not be used after
// it.
std::expected<bool, MultipartError> MultipartReader::fill() {
  // Consumed bytes are dropped only when they make up at least half of the buffer, so an erase
  // never moves more bytes than it discards: with pos_ 600 of 1000, 400 move.
  if (pos_ > 0 && pos_ * 2 >= buffer_.size()) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buffer_.size();
  std::expected<std::size_t, BodyError> got;
  // Grown without zero-filling: the source writes the new bytes.
  buffer_.resize_and_overwrite(old + kReadBytes, [&](char* data, std::size_t) {
    got = source_(data + old, kReadBytes);
    // When the source fails the old size is returned, so the buffer keeps just the bytes it had.
    return old + (got ? *got : 0);
  });
  if (!got)
    return std::unexpected(MultipartError{MultipartError::Kind::source, std::move(got.error().message)});
  return *got > 0;
}

// After a delimiter: "--" ends the body; otherwise optional blanks and a line break open a part.
std::expected<void, MultipartError> MultipartReader::after_delimiter() {
  // Both bytes are needed to tell the closing "--" from the start of a line, and a read may end
  // between them.
  while (buffer_.size() - pos_ < 2) {
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return malformed("multipart body ends inside a delimiter");
  }
  if (buffer_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    return {};
  }
  for (;;) {
    const std::size_t end = buffer_.find("\r\n", pos_);
    if (end != std::string::npos) {
      if (trim(std::string_view(buffer_).substr(pos_, end - pos_)).size() != 0)
        return malformed("malformed multipart delimiter");
      // pos_ now stands on the first header byte of the new part, where next_part() goes on.
      pos_ = end + 2;
      return {};
    }
    // Bounds the wait for the line break, which could otherwise buffer the rest of the body.
    if (buffer_.size() - pos_ > 256) return malformed("malformed multipart delimiter");
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return malformed("multipart body ends inside a delimiter");
  }
}

std::expected<std::optional<MultipartPart>, MultipartError> MultipartReader::next_part() {
  if (!started_) {
    started_ = true;
    // The first delimiter has no line break before it (unless a preamble precedes it).
    const std::string_view first = std::string_view(delimiter_).substr(2);
    for (;;) {
      const std::size_t at = buffer_.find(first, pos_);
      // A match in the middle of a line is not a delimiter; it has to open the body or follow a
      // line break. pos_ stays put while searching, so the two bytes before a match are still in
      // the buffer.
      if (at != std::string::npos && (at == 0 || (at >= 2 && buffer_.compare(at - 2, 2, "\r\n") == 0))) {
        pos_ = at + first.size();
        break;
      }
      if (buffer_.size() > limits_.header_bytes) return malformed("no multipart delimiter");
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return malformed("no multipart delimiter");
    }
    if (auto after = after_delimiter(); !after) return std::unexpected(after.error());
  } else if (in_content_) {
    // The previous part was not read to its end: drain it through a sink that discards everything,
    // which leaves pos_ behind its delimiter.
    if (auto skipped =
            read_content([](std::string_view) -> std::expected<void, MultipartError> { return {}; });
        !skipped)
      return std::unexpected(skipped.error());
  }
  if (finished_) return std::optional<MultipartPart>{};

  std::size_t end = std::string::npos;
  for (;;) {
    if (buffer_.compare(pos_, 2, "\r\n") == 0) {
      end = pos_;  // a part without header lines
      break;
    }
    end = buffer_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
      // Keeps the last header's own line break inside the block; the blank line's break starts at
      // `end`, and the + 2 below steps over it to the content.
      end += 2;
      break;
    }
    // Bounds what is buffered while the blank line has not turned up.
    if (buffer_.size() - pos_ > limits_.header_bytes)
      return std::unexpected(MultipartError{MultipartError::Kind::too_large, "part headers too large"});
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return malformed("multipart body ends inside part headers");
  }
  MultipartPart part;
  std::string_view block = std::string_view(buffer_).substr(pos_, end - pos_);
  pos_ = end + 2;
  bool disposition = false;
  std::optional<std::string> extended_name;
  while (!block.empty()) {
    const std::size_t eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    const std::size_t colon = line.find(':');
    // Lines without a colon are passed over, not refused.
    if (colon == std::string_view::npos) continue;
    const std::string name = base::ascii_lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-type") part.content_type = std::string(value);
    if (name != "content-disposition") continue;
    if (base::ascii_lower(trim(value.substr(0, value.find(';')))) != "form-data")
      return malformed("not form data");
    disposition = true;
    for (auto& [key, text] : header_params(value)) {
      if (key == "name") part.name = text;
      if (key == "filename") part.filename = text;
      // Only an empty language tag is taken; the 7 characters are "utf-8''", so UTF-8''a%20b gives
      // "a b".
      if (key == "filename*" && base::ascii_lower(std::string_view(text).substr(0, 7)) == "utf-8''")
        extended_name = percent_decode(std::string_view(text).substr(7));
    }
  }
  if (!disposition) return malformed("part without Content-Disposition");
  // Applied after the loop, so the extended name wins over a plain "filename" whichever comes
  // first.
  if (extended_name) part.filename = std::move(extended_name);
  in_content_ = true;
  return std::optional<MultipartPart>(std::move(part));
}

// Streams the current part to the sink in pieces of no fixed size; each view points into buffer_
// and holds only during that call. An error from the sink stops the reading and is returned as it
// is. Without an open part it does nothing.
std::expected<void, MultipartError> MultipartReader::read_content(const MultipartSink& sink) {
  if (!in_content_) return {};
  for (;;) {
    const std::size_t at = buffer_.find(delimiter_, pos_);
    if (at != std::string::npos) {
      if (at > pos_) {
        if (auto sunk = sink(std::string_view(buffer_).substr(pos_, at - pos_)); !sunk) return sunk;
      }
      pos_ = at + delimiter_.size();
      in_content_ = false;
      return after_delimiter();
    }
    // Everything but a possible start of the delimiter can go.
    const std::size_t keep = delimiter_.size() - 1;
    // The last `keep` bytes may be the start of a delimiter cut off by the read. With the boundary
    // "xyz" the delimiter has 7 bytes and 6 stay back: of 100 unread bytes, 94 go to the sink.
    if (buffer_.size() - pos_ > keep) {
      const std::size_t safe = buffer_.size() - keep;
      if (auto sunk = sink(std::string_view(buffer_).substr(pos_, safe - pos_)); !sunk) return sunk;
      pos_ = safe;
    }
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return malformed("multipart body ends inside a part");
  }
}

}  // namespace vandrelle::http
