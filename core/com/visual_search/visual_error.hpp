// Why a step of visual search failed. `cancelled` and `timed_out` are a query's own limits (the
// replies 408 and 504); the other kinds are failures of the step itself, whose message the reply
// or the log line shows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vandrelle::com::visual_search {

enum class VisualQueryErrorKind : std::uint8_t {
  cancelled,
  timed_out,
  other,            // describing the query media, or a step below that gave no cause of its own
  invalid_request,  // a query id, or a peer's request, that cannot be taken
  file_system,      // a cache file, a folder or the rules file could not be made or written
  store,            // the vision store could not be opened or refused a change
  peer,             // a peer could not be asked, or answered with a failure
  bad_message,      // a peer's message does not read, or one could not be written
};

struct VisualQueryError {
  VisualQueryErrorKind kind = VisualQueryErrorKind::other;
  std::string message;
  // The query's own limit ended it (its cancel or its deadline), not a failure of the step.
  bool stopped() const {
    return kind == VisualQueryErrorKind::cancelled || kind == VisualQueryErrorKind::timed_out;
  }
  bool operator==(const VisualQueryError&) const = default;
};

inline std::unexpected<VisualQueryError> visual_failure(VisualQueryErrorKind kind, std::string message) {
  return std::unexpected(VisualQueryError{kind, std::move(message)});
}

}  // namespace vandrelle::com::visual_search
