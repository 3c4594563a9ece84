#include "core/com/update/version.hpp"

#include <algorithm>
#include <charconv>

namespace vandrelle::com::update {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(at, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// One identifier of a pre-release label: numbers sort numerically and below words.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a), b_number = all_digits(b);
  if (a_number && b_number) {
    const auto a_digits = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const auto b_digits = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (a_digits.size() != b_digits.size()) return a_digits.size() <=> b_digits.size();
    return a_digits.compare(b_digits) <=> 0;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<Version, UpdateError> parse_version(std::string_view text) {
  std::string_view rest = trim(text);
  while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) rest = rest.substr(0, plus);
  Version version;
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    for (const std::string_view id : split(version.pre_release, '.'))
      if (id.empty())
        return std::unexpected(
            UpdateError{"empty pre-release identifier in version \"" + std::string(text) + "\"", {}});
  }
  for (const std::string_view part : split(rest, '.')) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (!all_digits(part) || ec != std::errc() || end != part.data() + part.size())
      return std::unexpected(
          UpdateError{"version \"" + std::string(text) + "\" is not numbers separated by dots", {}});
    version.parts.push_back(value);
  }
  return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.parts.size() ? a.parts[i] : 0;
    const std::uint64_t y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x <=> y;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
  const auto xs = split(a.pre_release, '.'), ys = split(b.pre_release, '.');
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i)
    if (const auto order = compare_identifier(xs[i], ys[i]); order != 0) return order;
  return xs.size() <=> ys.size();
}

std::expected<std::strong_ordering, UpdateError> compare_version_texts(std::string_view a,
                                                                       std::string_view b) {
  auto x = parse_version(a);
  if (!x) return std::unexpected(x.error());
  auto y = parse_version(b);
  if (!y) return std::unexpected(y.error());
  return compare_versions(*x, *y);
}

}  // namespace vandrelle::com::update
