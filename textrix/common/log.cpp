/*
 * Forwards each line unchanged to the base layer's logging call.
 */
#include "textrix/common/log.hpp"

namespace textrix {

void log_line(LogLevel level, std::string_view target, std::string_view message) {
  vandrelle::base::log(level, target, message);
}

}  // namespace textrix
