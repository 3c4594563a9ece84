// Why a path could not be opened or shown. The message is the text the open route's reply
// carries after its own prefix: it names the opener that failed and how, as it always has.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vandrelle::com::openfile {

enum class OpenFailure : std::uint8_t {
  no_user,  // no session user to open for (a root daemon without a real user behind it)
  entry,    // the desktop entry cannot be read or has nothing to run
  start,    // an opener or the program could not be started
  exited,   // an opener ran and reported failure
};

struct OpenError {
  OpenFailure cause = OpenFailure::start;
  std::string message;
  bool operator==(const OpenError&) const = default;
};

inline std::unexpected<OpenError> open_failure(OpenFailure cause, std::string message) {
  return std::unexpected(OpenError{cause, std::move(message)});
}

}  // namespace vandrelle::com::openfile
