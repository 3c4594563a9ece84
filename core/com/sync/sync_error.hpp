// Why a step of folder sync failed. The message is the English text the page, a peer's reply or a
// link's last error shows; it already names the path and the operating system's cause, as those
// replies always have, so nothing is kept back for the log alone.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vandrelle::com::sync {

enum class SyncFailure : std::uint8_t {
  request,      // what was asked cannot be: an unknown root, a bad hash, the root itself renamed
  file_system,  // a call on an entry below a sync root failed (`os_errno` says why, 0 when no call did)
  database,     // the state database refused
  peer,         // the remote peer could not be reached or answered with a failure
  unsettled,    // the path kept changing, or the root looks unmounted
};

struct SyncError {
  SyncFailure cause = SyncFailure::file_system;
  std::string message;
  int os_errno = 0;
  bool operator==(const SyncError&) const = default;
};

// The OS text of `err` ("ENOENT: No such file or directory"-like).
std::string os_error(int err);

inline std::unexpected<SyncError> sync_failure(SyncFailure cause, std::string message) {
  return std::unexpected(SyncError{cause, std::move(message), 0});
}
// "<path>: <OS text>" of a call on `path` that failed with `err`.
std::unexpected<SyncError> file_failure(std::string_view path, int err);
// The OS text alone, for a call on a descriptor.
std::unexpected<SyncError> os_failure(int err);
inline std::unexpected<SyncError> database_failure(std::string message) {
  return sync_failure(SyncFailure::database, std::move(message));
}

}  // namespace vandrelle::com::sync
