// The search expression normaliser: turns the text of a saved search into the operator-token
// form that the name matcher reads, and refuses expressions whose operators and groups do not
// fit together.
//
// Two syntaxes exist. "advanced" text already uses the five tokens "<and>", "<or>", "<not>",
// "<left>" and "<right>"; everything between tokens is a condition (a name pattern). "simple"
// text is what a user types: a run of white space and "&" mean "<and>", "|" "<or>", "!" "<not>",
// "(" "<left>" and ")" "<right>". There is no quoting: a condition cannot hold a token.
//
// Pure functions of their arguments; thread-safe; no state.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vandrelle::search {

class Error {
 public:
  enum class Code {
    // Caller's bug: a syntax name other than "simple" and "advanced".
    kUnknownSyntax,
    // The expression itself (user input read back from a file).
    kMissingOperand,          // "<and>"/"<or>" where an operand is due
    kUnexpectedNot,           // "<not>" right after a condition or a closed group
    kMissingOperator,         // "<left>" right after a condition or a closed group
    kUnexpectedClosingGroup,  // "<right>" with no open group, or where an operand is due
    kInvalidCondition,        // a condition after a condition, or one of only white space
    kIncomplete,              // ends after an operator or with groups open
  };

  static Error unknown_syntax(std::string_view syntax);
  // `offset` is the byte offset, from 0, of the faulty token or condition in the token form.
  static Error at_byte(Code code, std::size_t offset);
  static Error incomplete();

  Code code() const { return code_; }
  // The full English message, e.g. "Missing operand at byte 6".
  const std::string& message() const { return message_; }

  bool operator==(const Error&) const = default;

 private:
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_;
  std::string message_;
};

// The five operator tokens, exact and case-sensitive.
inline constexpr std::string_view kAnd = "<and>";
inline constexpr std::string_view kOr = "<or>";
inline constexpr std::string_view kNot = "<not>";
inline constexpr std::string_view kLeft = "<left>";
inline constexpr std::string_view kRight = "<right>";

// The syntax names.
inline constexpr std::string_view kSyntaxSimple = "simple";
inline constexpr std::string_view kSyntaxAdvanced = "advanced";

// Normalises `text` written in `syntax`.
// - The syntax is checked first, even when `keep_verbatim` is set (kUnknownSyntax).
// - `keep_verbatim` (the expression is a regular expression): `text` comes back unchanged.
// - "advanced": empty text gives ""; otherwise `text`, untrimmed, once its operators check out.
// - "simple": trimmed of white space and rewritten into tokens; an empty result gives "" without
//   the check, otherwise the token form once it checks out.
// Error offsets count bytes of the token form, not of the typed text.
std::expected<std::string, Error> normalize_search_expression(std::string_view text, std::string_view syntax,
                                                              bool keep_verbatim);

// True for the code points that count as white space in expressions: U+0009..U+000D, U+0020,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF (not U+0085).
bool is_expression_space(char32_t c);

// `text` without expression white space at either end.
std::string_view trim_expression_space(std::string_view text);

}  // namespace vandrelle::search
