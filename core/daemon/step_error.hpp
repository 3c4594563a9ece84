// Why a step of the daemon's or the desktop program's start-up failed. The message is the text
// the log line, the terminal or a route's reply shows; it names the path or program and the
// system's cause, as those texts always have.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vandrelle::daemon {

enum class StepFailure : std::uint8_t {
  no_user,      // no login or desktop user to act for
  file_system,  // a file or folder could not be read, made, moved or handed over
  settings,     // the settings file could not be read or written
  start,        // a program could not be started or reported failure
  refused,      // the step would be unsafe (a file others may change, a rule the checker refused)
  loopback,     // the local HTTP call to the backend failed (refused, timed out, malformed)
};

struct StepError {
  StepFailure cause = StepFailure::file_system;
  std::string message;
  bool operator==(const StepError&) const = default;
};

inline std::unexpected<StepError> step_failure(StepFailure cause, std::string message) {
  return std::unexpected(StepError{cause, std::move(message)});
}

}  // namespace vandrelle::daemon
