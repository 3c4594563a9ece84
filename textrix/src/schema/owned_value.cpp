/*
 * Turns JSON text into an `OwnedValue` tree in two passes: the whole text is parsed first, then
 * `convert` walks the result recursively, so malformed input yields an error and no partial value.
 */
#include "textrix/src/schema/owned_value.hpp"

#include <limits>

#include "textrix/src/schema/json_tree.hpp"
#include "textrix/src/schema/rfc3339.hpp"

namespace textrix {

namespace {

OwnedValue convert(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return OwnedValue();
    case Json::value_t::boolean:
      return OwnedValue(v.get<bool>());
    case Json::value_t::number_integer:
      return OwnedValue(v.get<std::int64_t>());
    // The parser stores integers without a minus sign as unsigned, so 5 arrives here and becomes
    // I64, while 9223372036854775808 stays U64.
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return OwnedValue(static_cast<std::int64_t>(u));
      return OwnedValue(u);
    }
    // Integers too large for 64 bits also arrive here, since the parser falls back to a double.
    case Json::value_t::number_float:
      return OwnedValue(v.get<double>());
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // Only digit-led strings are tried, so ordinary words never pay for a date parse.
      if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // "2024" passes the digit test but is no date-time and stays a string. So does
        // "9999-01-01T00:00:00Z", whose nanoseconds do not fit 64 bits; the range test must
        // precede the narrowing cast.
        const auto nanos = parse_rfc3339_nanos(s);
        if (nanos && *nanos >= std::numeric_limits<std::int64_t>::min() &&
            *nanos <= std::numeric_limits<std::int64_t>::max())
          return OwnedValue(DateTime{static_cast<std::int64_t>(*nanos)});
      }
      return OwnedValue(s);
    }
    case Json::value_t::array: {
      OwnedValue::ArrayType items;
      items.reserve(v.size());
      for (const Json& e : v) items.push_back(convert(e));
      return OwnedValue(std::move(items));
    }
    case Json::value_t::object: {
      OwnedValue::ObjectType entries;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The marker is bookkeeping of the parser, not a member of the document. Skipping it means
        // a repeated key is tolerated here, unlike in records.
        if (it.key() == kDuplicateMarker) continue;
        entries.emplace_back(it.key(), convert(it.value()));
      }
      return OwnedValue(std::move(entries));
    }
    default:
      return OwnedValue();
  }
}

}  // namespace

TextrixResult<OwnedValue> OwnedValue::from_json_text(std::string_view json_text) {
  auto tree = parse_json_tree(json_text);
  if (!tree) return fail(std::move(tree.error()));
  return convert(*tree);
}

}  // namespace textrix
