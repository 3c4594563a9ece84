// Small text helpers of the sync module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrelle::com::sync {

// Unicode white space trimmed from both ends (the common space characters of UTF-8).
std::string_view trim_unicode(std::string_view text);
// Nanoseconds since the Unix epoch now (0 before it), and whole seconds.
std::uint64_t now_nanos();
std::uint64_t unix_now_secs();

}  // namespace vandrelle::com::sync
