#include "core/search/matcher/query_limits.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace vandrelle::search::matcher {

Error Error::too_long(std::size_t bytes, std::size_t limit) {
  return {Code::kTooLong, fmt::format(fmt::runtime(kPatternTooLong), bytes, limit)};
}
Error Error::too_many_wildcards(std::size_t count, std::size_t limit) {
  return {Code::kTooManyWildcards, fmt::format(fmt::runtime(kPatternTooManyWildcards), count, limit)};
}
Error Error::too_much_repetition(std::size_t positions, std::size_t limit) {
  return {Code::kTooMuchRepetition, fmt::format(fmt::runtime(kPatternTooMuchRepetition), positions, limit)};
}
Error Error::over_budget(long long limit_ms) {
  return {Code::kOverBudget, fmt::format(fmt::runtime(kSearchOverBudget), limit_ms)};
}

namespace {

constexpr std::size_t kSaturated = std::numeric_limits<std::size_t>::max() / 4;

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > kSaturated / a) return kSaturated;
  return std::min(a * b, kSaturated);
}

std::size_t saturating_add(std::size_t a, std::size_t b) { return std::min(a + b, kSaturated); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads "{m}", "{m,}", "{m,n}" or "{,n}" at `at` (pointing at '{'); answers the larger bound and
// moves `at` past the '}', or none when the text there is a literal brace.
std::optional<std::size_t> counted_bound(std::string_view p, std::size_t& at) {
  std::size_t i = at + 1, largest = 0, digits = 0, value = 0;
  bool comma = false;
  for (; i < p.size() && p[i] != '}'; ++i) {
    if (is_digit(p[i])) {
      value = std::min<std::size_t>(value * 10 + static_cast<std::size_t>(p[i] - '0'), kSaturated);
      ++digits;
    } else if (p[i] == ',' && !comma) {
      comma = true;
      largest = std::max(largest, value);
      value = 0;
    } else {
      return std::nullopt;
    }
  }
  if (i >= p.size() || digits == 0) return std::nullopt;
  at = i + 1;
  return std::max({largest, value, std::size_t{1}});
}

// Moves `at` (pointing at '[') past the class's closing ']'; a ']' right after "[" or "[^" is a
// member, and escapes and "[:name:]" inside are skipped whole.
void skip_class(std::string_view p, std::size_t& at) {
  std::size_t i = at + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '\\') {
      i += 2;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t end = p.find(":]", i + 2);
      i = end == std::string_view::npos ? p.size() : end + 2;
    } else {
      ++i;
    }
  }
  at = std::min(i + 1, p.size());
}

// Moves `at` (pointing at '\\') past the escape: escapes that take a braced argument ("\x{41}",
// "\p{L}") are skipped with it, so their braces are not read as a count.
void skip_escape(std::string_view p, std::size_t& at) {
  std::size_t i = at + 2;
  static constexpr std::string_view kBraced = "xpPNogk";
  if (at + 1 < p.size() && kBraced.find(p[at + 1]) != std::string_view::npos && i < p.size() && p[i] == '{') {
    const std::size_t end = p.find('}', i);
    i = end == std::string_view::npos ? p.size() : end + 1;
  }
  at = std::min(i, p.size());
}

}  // namespace

std::size_t count_wildcards(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c == '*' || c == '?'; }));
}

std::size_t regex_expanded_positions(std::string_view p) {
  // One running sum per open group; `last` is the weight of the atom just read, which a following
  // counted repetition multiplies.
  std::vector<std::size_t> sums{0};
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '(') {
      sums.push_back(0);
      last = 0;
      ++i;
      continue;
    }
    if (c == ')') {
      // An unbalanced ')' is the library's error to report; it adds nothing here.
      last = sums.size() > 1 ? std::max<std::size_t>(sums.back(), 1) : 0;
      if (sums.size() > 1) sums.pop_back();
      sums.back() = saturating_add(sums.back(), last);
      ++i;
      continue;
    }
    if (c == '{') {
      std::size_t at = i;
      if (auto bound = counted_bound(p, at); bound && last > 0) {
        // The atom is already counted once: add the other bound-1 copies.
        sums.back() = saturating_add(sums.back(), saturating_mul(last, *bound - 1));
        last = saturating_mul(last, *bound);
        i = at;
        continue;
      }
    }
    if (c == '*' || c == '+' || c == '?' || c == '|') {
      ++i;
      continue;
    }
    if (c == '[') {
      skip_class(p, i);
    } else if (c == '\\') {
      skip_escape(p, i);
    } else {
      ++i;
    }
    last = 1;
    sums.back() = saturating_add(sums.back(), 1);
  }
  std::size_t total = 0;
  for (std::size_t s : sums) total = saturating_add(total, s);
  return total;
}

namespace {

std::optional<Error> check_text(std::string_view text, bool regex, std::size_t max_bytes) {
  if (text.size() > max_bytes) return Error::too_long(text.size(), max_bytes);
  if (regex) {
    const std::size_t positions = regex_expanded_positions(text);
    if (positions > kMaxRegexPositions) return Error::too_much_repetition(positions, kMaxRegexPositions);
  } else if (const std::size_t wildcards = count_wildcards(text); wildcards > kMaxWildcards) {
    return Error::too_many_wildcards(wildcards, kMaxWildcards);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> check_query_limits(const SearchQuery& query) {
  if (auto e = check_text(query.text, query.mode == QueryMode::regex, kMaxQueryBytes)) return e;
  if (query.path) return check_text(*query.path, query.path_syntax == PathSyntax::regex, kMaxPathFilterBytes);
  return std::nullopt;
}

}  // namespace vandrelle::search::matcher
