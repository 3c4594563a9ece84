// The icon of one path as the icon routes answer it (`IconResult`, told apart by its "status"
// member) and the kinds list of the icons request (`IconItemKind`).
//
// A peer may send "status" anywhere in the object, so the reader keeps the other members of one
// result until it knows the kind, and only those. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/util/json/json.hpp"

namespace vandrelle::records {

// "status":"success": the image's Base64 text, its size in pixels and its format word.
struct IconSuccess {
  std::string data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string format;

  bool operator==(const IconSuccess&) const = default;
};

// "status":"error": the reason there is no icon.
struct IconError {
  std::string message;

  bool operator==(const IconError&) const = default;
};

using IconResult = std::variant<IconSuccess, IconError>;

enum class IconItemKind : std::uint8_t { kFile = 0, kDirectory = 1, kUnknown = 2 };

// One result: an object (status first or anywhere) or an array whose first element is the status
// word and whose others are the kind's members in order. Any other value fails with
// "invalid type: ..., expected internally tagged enum IconResult".
json::Result<IconResult> read_icon_result(json::Reader& r);
// A list of results ("a sequence"); the first failure ends the reading.
json::Result<std::vector<IconResult>> read_icon_results(json::Reader& r);
// The "item_kinds" list: each element the word or {"word": null}.
json::Result<std::vector<IconItemKind>> read_icon_item_kinds(json::Reader& r);

json::Status read_json(json::Reader& r, IconResult& out);
json::Status read_json(json::Reader& r, IconItemKind& out);

// {"status":"success","data",...,"format"} or {"status":"error","message"}, as the next value.
void serialize_icon_result(json::Writer& w, const IconResult& v);
void write_json(json::Writer& w, const IconResult& v);
void write_json(json::Writer& w, IconItemKind v);

}  // namespace vandrelle::records
