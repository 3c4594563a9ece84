// `SegmentId`: the 16-byte identity of a segment (a UUID). It names every file of the segment.
//
// Text forms: hyphenated (36 lowercase hex digits grouped 8-4-4-4-12; the "segment_id" member of
// "meta.json"), plain (32 lowercase hex digits; the first part of every file name and the display
// form), short (the first 8 plain digits; log texts) and debug ("Seg(" + short + ")").
// Values are plain data: copy and compare freely from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "textrix/common/textrix_error.hpp"

namespace textrix {

class SegmentId {
 public:
  SegmentId() = default;
  explicit SegmentId(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  // A fresh random version-4 UUID (122 random bits from the system's generator).
  static SegmentId generate();
  // Accepts 32 hex digits, the hyphenated form, the hyphenated form in "{" "}", or
  // "urn:uuid:" + hyphenated; either case. The error is an invalid argument whose text is the
  // reason, for "UUID parsing failed: {}".
  static TextrixResult<SegmentId> parse(std::string_view text);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::string hyphenated() const;
  std::string plain() const;
  std::string short_id() const { return plain().substr(0, 8); }
  std::string debug() const { return "Seg(" + short_id() + ")"; }

  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

struct SegmentIdHash {
  std::size_t operator()(const SegmentId& id) const {
    std::size_t h = 0;
    for (std::uint8_t b : id.bytes()) h = h * 131 + b;
    return h;
  }
};

}  // namespace textrix
