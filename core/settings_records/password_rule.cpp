#include "core/settings_records/password_rule.hpp"

#include <algorithm>

#include "core/settings_records/text_util.hpp"

namespace vandrelle::settings_records {

std::optional<std::string_view> password_rule_refusal(std::string_view password) {
  const auto characters =
      static_cast<std::size_t>(std::count_if(password.begin(), password.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      }));
  if (characters < kMinPasswordCharacters) return kShortPasswordText;
  // Eight spaces are eight characters, but nothing anyone would have to guess.
  if (detail::is_blank(password)) return kBlankPasswordText;
  return std::nullopt;
}

}  // namespace vandrelle::settings_records
