/*
 * Forwards each message to the base log hook under the subsystem's one target.
 */
#include "sift_simd/backend/log.hpp"

#include "sift_simd/backend/messages.hpp"

namespace sift_simd::backend {

void log_line(LogLevel level, std::string_view message) {
  vandrelle::base::log(level, messages::kLogTarget, message);
}

}  // namespace sift_simd::backend
