// The argument decoding of one desktop command: each getter answers the value or the argument
// error that names the key and the command. A missing key and JSON null are the same for every kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/core/commands.hpp"
#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop {

// The argument decoding of one call: each getter answers the value or the argument error naming
// the key and the command.
class Args {
 public:
  // Keeps a reference, so `call` and the JSON behind its `args` must outlive this object. Work
  // that runs later must take copies of the decoded values, not this decoder.
  Args(const CommandCall& call) : call_(call) {}

  // An absent key and a wrong type give different reasons: `open_external_url` without `url` ends
  // in "command open_external_url missing required key url", while a 5 there ends in "invalid
  // type: number `5`, expected a string".
  std::expected<std::string, DesktopError> text(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v)
      return std::unexpected(error(key, fmt::format("command {} missing required key {}", call_.name, key)));
    if (!v->is_string()) return std::unexpected(error(key, type_reason(*v, "a string")));
    return v->get<std::string>();
  }
  // Has three outcomes: an error for a wrong type, an empty optional for an absent key, else the
  // text. Test the outer result before the inner one.
  std::expected<std::optional<std::string>, DesktopError> optional_text(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(error(key, type_reason(*v, "a string")));
    return std::optional<std::string>(v->get<std::string>());
  }
  std::expected<bool, DesktopError> flag(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v)
      return std::unexpected(error(key, fmt::format("command {} missing required key {}", call_.name, key)));
    if (!v->is_boolean()) return std::unexpected(error(key, type_reason(*v, "a boolean")));
    return v->get<bool>();
  }
  std::expected<std::int32_t, DesktopError> int32(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v)
      return std::unexpected(error(key, fmt::format("command {} missing required key {}", call_.name, key)));
    // A JSON float such as 3.0 is refused, even though its value is whole.
    if (v->is_number_integer()) {
      const auto n = v->get<std::int64_t>();
      // An unsigned value is compared as uint64 because `n` may have wrapped: 18446744073709551615
      // reads as -1 in `n` and would pass the signed range test.
      if (v->is_number_unsigned() ? v->get<std::uint64_t>() <= INT32_MAX : n >= INT32_MIN && n <= INT32_MAX)
        return static_cast<std::int32_t>(n);
    }
    return std::unexpected(error(key, type_reason(*v, "i32")));
  }
  std::expected<std::uint64_t, DesktopError> unsigned64(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v)
      return std::unexpected(error(key, fmt::format("command {} missing required key {}", call_.name, key)));
    // nlohmann parses non-negative literals as unsigned, but a value built in code from a signed
    // integer is stored signed. Both are taken; a negative one is refused.
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0))
      return v->get<std::uint64_t>();
    return std::unexpected(error(key, type_reason(*v, "u64")));
  }
  // For values without a typed getter. Null means absent, and the caller words the error itself.
  const nlohmann::json* raw(std::string_view key) const { return find(key); }
  std::expected<std::optional<std::uint64_t>, DesktopError> optional_unsigned64(std::string_view key) const {
    if (!find(key)) return std::nullopt;
    auto v = unsigned64(key);
    if (!v) return std::unexpected(v.error());
    return *v;
  }
  std::expected<std::vector<std::string>, DesktopError> text_list(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v)
      return std::unexpected(error(key, fmt::format("command {} missing required key {}", call_.name, key)));
    if (!v->is_array()) return std::unexpected(error(key, type_reason(*v, "a sequence")));
    std::vector<std::string> out;
    for (const nlohmann::json& item : *v) {
      // One bad element fails the whole list, and the reason shows that element, not the array.
      if (!item.is_string()) return std::unexpected(error(key, type_reason(item, "a string")));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  // A missing key and JSON null are the same for every kind.
  const nlohmann::json* find(std::string_view key) const {
    // Arguments that are not an object count as having no keys.
    if (!call_.args || !call_.args->is_object()) return nullptr;
    const auto it = call_.args->find(key);
    if (it == call_.args->end() || it->is_null()) return nullptr;
    return &*it;
  }
  DesktopError error(std::string_view key, std::string_view reason) const {
    return {DesktopError::Kind::arguments,
            fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, reason)};
  }
  static std::string type_reason(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {} `{}`, expected {}", v.type_name(), v.dump(), expected);
  }

  const CommandCall& call_;
};

}  // namespace vandrelle::desktop
