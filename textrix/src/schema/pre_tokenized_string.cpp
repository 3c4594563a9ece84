/*
 * Writes pre-tokenized text as JSON and reads it back. On reading, `members` resolves each record,
 * object or array, to pointers in declared order, so the code after it need not know which form
 * was given. Those pointers lead into the parsed tree, which must outlive them. Errors travel as
 * plain strings until `pre_tokenized_from_json` wraps them in a `TextrixError`.
 */
#include "textrix/src/schema/pre_tokenized_string.hpp"

#include <fmt/format.h>

#include "textrix/src/schema/json_tree.hpp"

namespace textrix {

namespace {

using Fail = std::unexpected<std::string>;

std::expected<std::size_t, std::string> read_unsigned(const Json& v) {
  // The parser marks -1 as signed and 1.0 as a float, so both are refused here.
  if (!v.is_number_unsigned()) return Fail("invalid type: " + v.dump() + ", expected an unsigned integer");
  return static_cast<std::size_t>(v.get<std::uint64_t>());
}

std::expected<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return Fail("invalid type: " + v.dump() + ", expected a string");
  return v.get<std::string>();
}

// A record given as an object (keys in any order, unknown keys skipped) or as an array of its
// values in declared order; `slots` receives the members in declared order.
std::expected<void, std::string> members(const Json& v, std::span<const std::string_view> names,
                                         std::span<const Json*> slots, std::string_view record) {
  if (v.is_array()) {
    // The array form has no names to match by, so the length must be exact; an extra element is an
    // error, while an extra key in an object is not.
    if (v.size() != names.size())
      return Fail(
          fmt::format("invalid length {}, expected {} with {} elements", v.size(), record, names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) slots[i] = &v[i];
    return {};
  }
  if (!v.is_object()) return Fail(fmt::format("invalid type: {}, expected {}", v.dump(), record));
  // This runs before the fields are looked up, so a repeated key is refused even when it is an
  // unknown one, and is reported ahead of a missing field.
  if (auto d = duplicate_key(v)) return Fail(fmt::format("duplicate field `{}`", *d));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto it = v.find(std::string(names[i]));
    // A key whose value is null counts as present; the type readers refuse it later.
    if (it == v.end()) return Fail(fmt::format("missing field `{}`", names[i]));
    slots[i] = &*it;
  }
  return {};
}

}  // namespace

// `dump` supplies the quotes and escapes of the strings. It throws on bytes that are not UTF-8, so
// the texts must be valid UTF-8.
std::string pre_tokenized_to_json(const PreTokenizedString& value) {
  // Written by hand so that the key order is the declared one.
  std::string out = "{\"text\":" + Json(value.text).dump() + ",\"tokens\":[";
  for (std::size_t i = 0; i < value.tokens.size(); ++i) {
    const Token& t = value.tokens[i];
    if (i > 0) out += ',';
    // Doubled braces are fmt's way to write a literal brace.
    out += fmt::format(
        "{{\"offset_from\":{},\"offset_to\":{},\"position\":{},\"text\":{},\"position_length\":{}}}",
        t.offset_from, t.offset_to, t.position, Json(t.text).dump(), t.position_length);
  }
  return out + "]}";
}

static std::expected<PreTokenizedString, std::string> read_pre_tokenized(std::string_view json_text) {
  auto tree = parse_json_tree(json_text);
  if (!tree) return Fail(tree.error().text());
  static constexpr std::string_view kTop[] = {"text", "tokens"};
  static constexpr std::string_view kToken[] = {"offset_from", "offset_to", "position", "text",
                                                "position_length"};
  const Json* top[2];
  if (auto m = members(*tree, kTop, top, "struct PreTokenizedString"); !m) return Fail(m.error());
  PreTokenizedString out;
  auto text = read_string(*top[0]);
  if (!text) return Fail(text.error());
  out.text = std::move(*text);
  if (!top[1]->is_array()) return Fail("invalid type: " + top[1]->dump() + ", expected a sequence");
  for (const Json& tj : *top[1]) {
    const Json* f[5];
    if (auto m = members(tj, kToken, f, "struct Token"); !m) return Fail(m.error());
    Token t;
    // The targets line up with kToken; the null pointer holds the place of "text", which the loop
    // handles at index 3. Reordering kToken means changing this array and that index together.
    std::size_t* numbers[] = {&t.offset_from, &t.offset_to, &t.position, nullptr, &t.position_length};
    for (std::size_t i = 0; i < 5; ++i) {
      if (i == 3) {
        auto s = read_string(*f[3]);
        if (!s) return Fail(s.error());
        t.text = std::move(*s);
        continue;
      }
      auto n = read_unsigned(*f[i]);
      if (!n) return Fail(n.error());
      *numbers[i] = *n;
    }
    out.tokens.push_back(std::move(t));
  }
  return out;
}

TextrixResult<PreTokenizedString> pre_tokenized_from_json(std::string_view json_text) {
  auto read = read_pre_tokenized(json_text);
  if (!read) return fail(TextrixError::invalid_argument(std::move(read.error())));
  return std::move(*read);
}

}  // namespace textrix
