// Why a remote disk step failed: mounting a peer's drives, checking its instance, or reading a
// change batch it posted. The message is the text a mount status row, a log line or a reply
// shows; it names the peer's status or the part of a message that does not read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vandrelle::com::remote_disk {

enum class RemoteDiskFailure : std::uint8_t {
  unavailable,    // the call cannot be made here: no mount facility, no callback address to give
  not_logged_in,  // there is no login to the peer
  transport,      // the peer could not be reached, or its reply did not arrive whole
  peer_status,    // the peer answered with a failure status
  bad_message,    // a reply or a posted batch does not read as its layout, or holds no drives
  not_mounted,    // a batch names a drive this instance has not mounted from that peer
};

struct RemoteDiskError {
  RemoteDiskFailure cause = RemoteDiskFailure::bad_message;
  std::string message;
  bool operator==(const RemoteDiskError&) const = default;
};

inline std::unexpected<RemoteDiskError> remote_failure(RemoteDiskFailure cause, std::string message) {
  return std::unexpected(RemoteDiskError{cause, std::move(message)});
}

}  // namespace vandrelle::com::remote_disk
