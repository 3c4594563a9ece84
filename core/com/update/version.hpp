// Reading and comparing version texts such as "2.37.1", "v2.38.0" or "2.38.0-rc1".
//
// A version is dot-separated decimal numbers, optionally after leading "v"/"V" letters, optionally
// followed by "-" and a pre-release label and by "+" and build data (ignored). Every number part
// must be digits only and fit 64 bits: a text that does not read this way is refused rather than
// read as zeros, so a malformed manifest can never look newer (or older) than it is.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/update/update_error.hpp"

namespace vandrelle::com::update {

struct Version {
  std::vector<std::uint64_t> parts;  // at least one
  std::string pre_release;           // empty for a release
};

// The version of `text`, or an error whose message names what is wrong with it.
std::expected<Version, UpdateError> parse_version(std::string_view text);

// Compares the number parts pairwise (a missing part counts as 0, so 2.37 equals 2.37.0), then a
// release above any of its pre-releases ("2.38.0-rc1" < "2.38.0"), then pre-release labels by
// their dot-separated identifiers (numbers numerically and below words, words by bytes, a shorter
// list below a longer one with the same start).
std::strong_ordering compare_versions(const Version& a, const Version& b);

// Both texts read, then compared; an error when either does not read.
std::expected<std::strong_ordering, UpdateError> compare_version_texts(std::string_view a,
                                                                       std::string_view b);

}  // namespace vandrelle::com::update
