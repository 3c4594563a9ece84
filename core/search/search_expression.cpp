/*
 * Rewrites search text into operator tokens and checks that the tokens fit together before the
 * result goes back. Simple text is trimmed and then converted one code point at a time, while
 * advanced text goes to the check as it stands. The check walks the token form once from left to
 * right and carries two facts: whether an operand is due and how many groups are open. Verbatim
 * text skips both steps but still needs a known syntax name.
 */
#include "core/search/search_expression.hpp"

#include <array>

#include <fmt/format.h>

namespace vandrelle::search {

namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes
};

// Decodes the UTF-8 sequence at `i`. A malformed byte is taken as one code point of its own that
// is never white space, so a stray byte stays part of a condition instead of failing the rule.
CodePoint decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0xFFFFFFFF, 1};
  }
  // A sequence cut short by the end of the text yields its lead byte alone, so a caller that steps
  // by `length` moves on by at least one and does not pass the end.
  if (i + len > s.size()) return {0xFFFFFFFF, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    // Each continuation byte brings six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29
    // = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

std::string_view token_for(char c) {
  switch (c) {
    case '&':
      return kAnd;
    case '|':
      return kOr;
    case '!':
      return kNot;
    case '(':
      return kLeft;
    case ')':
      return kRight;
    default:
      return {};
  }
}

// The simple syntax's rewrite of already trimmed text. White space next to an operator character
// is deliberately not absorbed ("a & b" gives three "<and>"), so the check refuses it rather than
// guessing what the user meant.
std::string convert_simple(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space_run = false;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_at(text, i);
    if (is_expression_space(cp.value)) {
      // The first white space of a run writes the token and the rest write nothing, so three
      // spaces between two words still give one AND.
      if (!in_space_run) out += kAnd;
      in_space_run = true;
    } else {
      in_space_run = false;
      // Operators are single ASCII bytes. A malformed byte also has length 1, but it matches no
      // case and is copied through unchanged.
      const std::string_view token = cp.length == 1 ? token_for(text[i]) : std::string_view{};
      if (!token.empty()) {
        out += token;
      } else {
        out.append(text.substr(i, cp.length));
      }
    }
    i += cp.length;
  }
  return out;
}

constexpr std::array<std::string_view, 5> kTokens = {kAnd, kOr, kNot, kLeft, kRight};

// Offset of the earliest token at or after `from`, or the end of the text.
std::size_t next_token(std::string_view s, std::size_t from) {
  std::size_t best = s.size();
  for (const auto token : kTokens) {
    const std::size_t at = s.find(token, from);
    // A token that does not occur gives npos, which is larger than any offset and so never wins.
    if (at < best) best = at;
  }
  return best;
}

std::expected<void, Error> check(std::string_view s) {
  // True at the start, after an operator and after an opening group; false after a condition or a
  // closed group.
  bool expect_operand = true;
  std::size_t depth = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::string_view rest = s.substr(pos);
    if (rest.starts_with(kAnd) || rest.starts_with(kOr)) {
      if (expect_operand) return std::unexpected(Error::at_byte(Error::Code::kMissingOperand, pos));
      pos += rest.starts_with(kAnd) ? kAnd.size() : kOr.size();
      expect_operand = true;
    } else if (rest.starts_with(kNot)) {
      if (!expect_operand) return std::unexpected(Error::at_byte(Error::Code::kUnexpectedNot, pos));
      // The operand stays due after a NOT, so a double NOT passes and a NOT at the very end is
      // reported as incomplete.
      pos += kNot.size();
    } else if (rest.starts_with(kLeft)) {
      if (!expect_operand) return std::unexpected(Error::at_byte(Error::Code::kMissingOperator, pos));
      ++depth;
      pos += kLeft.size();
    } else if (rest.starts_with(kRight)) {
      // The second half catches an empty group: "()" becomes two tokens, and the closing one is
      // refused at byte 6.
      if (depth == 0 || expect_operand)
        return std::unexpected(Error::at_byte(Error::Code::kUnexpectedClosingGroup, pos));
      --depth;
      pos += kRight.size();
      expect_operand = false;
    } else {
      // A condition runs to the next token; the earliest token at a later offset ends it.
      const std::size_t end = next_token(s, pos + 1);
      if (!expect_operand || trim_expression_space(s.substr(pos, end - pos)).empty())
        return std::unexpected(Error::at_byte(Error::Code::kInvalidCondition, pos));
      // The branches above have ruled out a token at `pos` and the search began one byte later, so
      // `end` is past `pos` and the loop advances.
      pos = end;
      expect_operand = false;
    }
  }
  if (expect_operand || depth != 0) return std::unexpected(Error::incomplete());
  return {};
}

std::string_view message_for(Error::Code code) {
  switch (code) {
    case Error::Code::kMissingOperand:
      return "Missing operand at byte ";
    case Error::Code::kUnexpectedNot:
      return "Unexpected NOT at byte ";
    case Error::Code::kMissingOperator:
      return "Missing operator at byte ";
    case Error::Code::kUnexpectedClosingGroup:
      return "Unexpected closing group at byte ";
    case Error::Code::kInvalidCondition:
      return "Invalid condition at byte ";
    default:
      return "";
  }
}

}  // namespace

Error Error::unknown_syntax(std::string_view syntax) {
  return Error(Code::kUnknownSyntax, fmt::format("Unknown expression syntax: {}", syntax));
}

Error Error::at_byte(Code code, std::size_t offset) {
  return Error(code, fmt::format("{}{}", message_for(code), offset));
}

Error Error::incomplete() { return Error(Code::kIncomplete, "Incomplete expression"); }

bool is_expression_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::string_view trim_expression_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last_end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_at(text, i);
    if (!is_expression_space(cp.value)) {
      if (first == text.size()) first = i;
      // Moves along with each code point that is not white space, so inner white space stays and
      // only the tail is cut.
      last_end = i + cp.length;
    }
    i += cp.length;
  }
  if (first == text.size()) return {};
  return text.substr(first, last_end - first);
}

std::expected<std::string, Error> normalize_search_expression(std::string_view text, std::string_view syntax,
                                                              bool keep_verbatim) {
  const bool simple = syntax == kSyntaxSimple;
  if (!simple && syntax != kSyntaxAdvanced) return std::unexpected(Error::unknown_syntax(syntax));
  if (keep_verbatim) return std::string(text);
  std::string candidate = simple ? convert_simple(trim_expression_space(text)) : std::string(text);
  // An empty string must leave here, because check() would call it incomplete: an operand is still
  // due.
  if (candidate.empty()) return candidate;
  if (auto ok = check(candidate); !ok) return std::unexpected(std::move(ok.error()));
  return candidate;
}

}  // namespace vandrelle::search
