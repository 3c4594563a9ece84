#pragma once
// Reading VANDRELLE_SIFT_* variables. Readers take a lookup function so tests can feed values
// without touching the process environment (which is read once per process anyway).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/text_case.hpp"

namespace sift_simd::backend {

// The value of a variable, or nothing when it is unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Looks variables up in the process environment.
EnvLookup process_environment();

// White space trimmed from both ends; ASCII letters lowered.
std::string_view trim(std::string_view value);
using vandrelle::base::ascii_lower;

bool is_valid_utf8(std::string_view bytes);

}  // namespace sift_simd::backend
