// The rule every new password keeps, the account's and the share users' alike: at least
// kMinPasswordCharacters characters (Unicode characters, not bytes), and not only white space. A
// password that keeps it may still be weak; one that breaks it is refused wherever it is set, with
// the sentence answered here.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vandrelle::settings_records {

inline constexpr std::size_t kMinPasswordCharacters = 8;
inline constexpr std::string_view kShortPasswordText = "The new password must have at least 8 characters.";
inline constexpr std::string_view kBlankPasswordText = "The new password must not be only white space.";

// The sentence that refuses `password`, or none when it keeps the rule. A text that is not valid
// UTF-8 counts each byte that does not continue a sequence as a character. Thread-safe.
std::optional<std::string_view> password_rule_refusal(std::string_view password);

}  // namespace vandrelle::settings_records
