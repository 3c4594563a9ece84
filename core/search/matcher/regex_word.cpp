#include "core/search/matcher/regex_word.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vandrelle::search::matcher {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Escapes that stand for one atom and take no argument.
bool is_plain_escape(char c) { return std::string_view("dDwWsSbBAzZ").find(c) != std::string_view::npos; }

// The end of the class that opens at `open` (one past its ']'), or none for a form not followed.
std::optional<std::size_t> class_end(std::string_view p, std::size_t open) {
  std::size_t j = open + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is a member
  while (j < p.size()) {
    const char c = p[j];
    if (c == ']') return j + 1;
    if (c == '\\') {
      if (j + 1 >= p.size() || p[j + 1] == 'Q' || p[j + 1] == 'E') return std::nullopt;
      j += 2;
      continue;
    }
    if (c == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '='))
      return std::nullopt;  // POSIX classes hold a ']' of their own
    ++j;
  }
  return std::nullopt;
}

// One past a counted quantifier "{n}", "{n,}", "{n,m}" or "{,m}" that opens at `open`; none when
// the brace opens no quantifier (it is then a literal character).
std::optional<std::size_t> counted_quantifier_end(std::string_view p, std::size_t open) {
  std::size_t j = open + 1;
  const std::size_t first = j;
  while (j < p.size() && is_digit(p[j])) ++j;
  const bool lower = j > first;
  bool upper = false;
  if (j < p.size() && p[j] == ',') {
    ++j;
    const std::size_t second = j;
    while (j < p.size() && is_digit(p[j])) ++j;
    upper = j > second;
  }
  if (j < p.size() && p[j] == '}' && (lower || upper)) return j + 1;
  return std::nullopt;
}

}  // namespace

std::string regex_required_word(std::string_view p) {
  std::string best, run;
  const auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  // A quantifier applies to the atom before it: a literal there is not required after all.
  const auto quantified = [&] {
    if (!run.empty()) run.pop_back();
    flush();
  };
  int depth = 0;
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      const char e = p[i + 1];
      if (is_alnum(e)) {
        if (!is_plain_escape(e)) return {};
        if (depth == 0) flush();
      } else if (static_cast<unsigned char>(e) >= 0x80) {
        return {};
      } else if (depth == 0) {
        if (e == '/' || e == '\\') {
          flush();
        } else {
          run.push_back(e);
        }
      }
      i += 2;
      continue;
    }
    if (c == '[') {
      const auto end = class_end(p, i);
      if (!end) return {};
      if (depth == 0) flush();
      i = *end;
      continue;
    }
    if (c == '(') {
      const std::string_view after = p.substr(i + 1);
      const bool non_capturing = after.starts_with("?:");
      // Verbs, inline options, comments, lookarounds, named and atomic groups are not followed.
      if (after.starts_with("*") || (after.starts_with("?") && !non_capturing)) return {};
      if (depth == 0) flush();
      ++depth;
      i += non_capturing ? 3 : 1;
      continue;
    }
    if (c == ')') {
      if (--depth < 0) return {};
      ++i;
      continue;
    }
    if (c == '|') {
      if (depth == 0) return {};  // one alternative may hold no word at all
      ++i;
      continue;
    }
    if (depth > 0) {
      ++i;
      continue;
    }
    if (c == '*' || c == '+' || c == '?') {
      quantified();
      ++i;
      continue;
    }
    if (c == '{') {
      if (const auto end = counted_quantifier_end(p, i)) {
        quantified();
        i = *end;
      } else {
        run.push_back(c);
        ++i;
      }
      continue;
    }
    if (c == '.' || c == '^' || c == '$' || c == '/' || static_cast<unsigned char>(c) >= 0x80 ||
        static_cast<unsigned char>(c) < 0x20) {
      flush();
      ++i;
      continue;
    }
    run.push_back(c);
    ++i;
  }
  if (depth != 0) return {};
  flush();
  return best;
}

}  // namespace vandrelle::search::matcher
