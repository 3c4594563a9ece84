#include "textrix/common/log.hpp"

#include "base/log.hpp"

namespace textrix {

void log_line(LogLevel level, std::string_view target, std::string_view message) {
  using vandrelle::base::LogLevel;
  const LogLevel to = level == textrix::LogLevel::Debug  ? LogLevel::debug
                      : level == textrix::LogLevel::Info ? LogLevel::notice
                      : level == textrix::LogLevel::Warn ? LogLevel::warning
                                                         : LogLevel::error;
  vandrelle::base::log(to, target, message);
}

}  // namespace textrix
