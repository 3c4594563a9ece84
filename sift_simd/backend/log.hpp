#pragma once
// The subsystem's log lines go to the log hook of the base layer (base/log.hpp).

#include <string_view>

#include "base/log.hpp"

namespace sift_simd::backend {

using LogLevel = vandrelle::base::LogLevel;

// One line under the subsystem's target: what it reports as it works is a notice, a fallback a
// warning.
void log_line(LogLevel level, std::string_view message);

}  // namespace sift_simd::backend
