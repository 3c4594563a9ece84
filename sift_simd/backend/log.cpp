#include "sift_simd/backend/log.hpp"

#include "base/log.hpp"
#include "sift_simd/backend/messages.hpp"

namespace sift_simd::backend {

void log_line(SiftLogLevel level, std::string_view message) {
  using vandrelle::base::LogLevel;
  vandrelle::base::log(level == SiftLogLevel::Info ? LogLevel::notice : LogLevel::warning,
                       messages::kLogTarget, message);
}

}  // namespace sift_simd::backend
