// Why a step of the desktop program failed. `kind` lets a caller tell the causes apart without
// reading the text; `message` is the English line the page, the log or the command's reply shows,
// as those have always read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vandrelle::desktop {

struct DesktopError {
  enum class Kind : std::uint8_t {
    arguments,    // a command's arguments are missing or of the wrong type
    not_found,    // the window, session, inspection or item asked for is not (or no longer) there
    file_system,  // a file or folder could not be read, written or made
    process,      // a helper program or thread could not be started, or failed
    display,      // the window system, the session bus or a desktop service refused or is missing
    timed_out,    // no answer before the deadline
    cancelled,    // the caller gave the work up
    failed,       // any other refusal, named by the message alone
  };
  Kind kind = Kind::failed;
  std::string message;
  bool operator==(const DesktopError&) const = default;
};

inline std::unexpected<DesktopError> desktop_failure(DesktopError::Kind kind, std::string message) {
  return std::unexpected(DesktopError{kind, std::move(message)});
}

}  // namespace vandrelle::desktop

// A log line or a reply that writes the error shows its message.
template <>
struct fmt::formatter<vandrelle::desktop::DesktopError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vandrelle::desktop::DesktopError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
