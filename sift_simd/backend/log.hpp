#pragma once
// The subsystem's log lines go to the log hook of the base layer (base/log.hpp).

#include <string_view>

#include "sift_simd/sift.hpp"

namespace sift_simd::backend {

void log_line(SiftLogLevel level, std::string_view message);

}  // namespace sift_simd::backend
