// Private to the schema module: a JSON tree that keeps member order and remembers a repeated key.
// The tree keeps one member per key, so the parser records the first repeated key of an object
// as an extra member named kDuplicateMarker; readers of records refuse it with "duplicate field".
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "textrix/common/textrix_error.hpp"

namespace textrix {

using Json = nlohmann::ordered_json;

// A NUL byte cannot begin a real key of the files these trees come from.
inline const std::string kDuplicateMarker("\0duplicate", 10);

// The tree of `text`, which must hold one JSON value and white space only; the error is an
// invalid argument with the text "invalid JSON at byte N".
inline TextrixResult<Json> parse_json_tree(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  std::vector<std::optional<std::string>> repeated;
  auto callback = [&](int, nlohmann::json::parse_event_t event, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      seen.emplace_back();
      repeated.emplace_back();
    } else if (event == E::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.back().insert(key).second && !repeated.back()) repeated.back() = key;
    } else if (event == E::object_end) {
      if (repeated.back()) parsed[kDuplicateMarker] = *repeated.back();
      seen.pop_back();
      repeated.pop_back();
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(TextrixError::invalid_argument("invalid JSON at byte " + std::to_string(e.byte)));
  }
}

// The repeated key recorded in `obj`, if any.
inline std::optional<std::string> duplicate_key(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(kDuplicateMarker);
  if (it == obj.end()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace textrix
