// Times one phase of a store merge or re-sort and logs, at debug level under the store plugin's
// target, the phase's name when it starts and "<name> took <elapsed>" when the scope ends.
// Private to the store module.
#pragma once

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "textrix/common/log.hpp"
#include "textrix/src/store/messages.hpp"

namespace textrix {

class PhaseTimer {
 public:
  explicit PhaseTimer(std::string_view name) : name_(name), start_(std::chrono::steady_clock::now()) {
    log_line(LogLevel::debug, store_messages::kLogTarget, name_);
  }
  ~PhaseTimer() {
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start_;
    log_line(LogLevel::debug, store_messages::kLogTarget,
             fmt::format("{} took {:.3f}ms", name_, elapsed.count()));
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  std::string_view name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace textrix
