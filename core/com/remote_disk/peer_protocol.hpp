// The conversation between a mounting instance and the instance it mounts (the peer).
//
// Peer side, three token routes:
//   POST "/api/remote_disk_internal"    registers a mount session (where and how to send change
//                                       callbacks) and answers the whole local index as one message,
//                                       with "x-vandrelle-instance-id"
//   POST "/api/unremote_disk_internal"  ends a session (or every session of a server name)
//   GET  "/api/remote_instance_internal" who this process is and how one session's callbacks fare
// Mounting side: the three client calls, over the peer client with the peer's pinned certificate.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/remote_disk/mount_drives.hpp"
#include "core/com/remote_disk/remote_disk_error.hpp"
#include "core/http/router.hpp"
#include "core/peer/peer_client.hpp"
#include "core/records/handler_replies.hpp"
#include "core/settings_records/remote_mounts.hpp"
#include "core/util/json/reader.hpp"

namespace vandrelle::com::remote_disk {

// The registration a mounting instance sends; the writer is records::write_remote_instance_request.
using ChangeCallBackEntry = records::RemoteInstanceRequest;
json::Result<ChangeCallBackEntry> read_change_callback_entry(std::string_view text);

struct CallbackStatus {
  std::string last_error;
  std::uint64_t pending_batches = 0;
  std::uint64_t last_success_at = 0;
  std::uint32_t failed_attempts = 0;
  bool overflowed = false;
};

struct RemoteInstanceInfo {
  std::string server_name;
  std::string instance_id;
  std::uint64_t started_at = 0;
  std::optional<bool> callback_ok;
  std::optional<std::uint64_t> callback_pending_batches;
  std::optional<std::uint32_t> callback_failed_attempts;
  std::optional<std::string> callback_last_error;
};
json::Status read_json(json::Reader& r, RemoteInstanceInfo& out);
std::string write_remote_instance_info(const RemoteInstanceInfo& info);

// 32 lower-case hex digits from the cryptographic generator.
std::string random_hex_id();

// The mounted side's record of who mounted this instance; one per process in the daemon.
class MountedSide {
 public:
  MountedSide();
  const std::string& instance_id() const { return instance_id_; }
  // Taken at the first instance report and kept.
  std::uint64_t started_at();

  // Stores a registration: its instance id becomes ours; a session id gets a fresh status unless it
  // has one; registrations of the same session, or of the same base URL and server name, go.
  void register_session(ChangeCallBackEntry entry);
  // By session id when given, else every registration of the server name.
  void unregister(const ChangeCallBackEntry& entry);
  std::vector<ChangeCallBackEntry> registrations() const;
  bool has_registrations() const;
  std::optional<CallbackStatus> status(const std::string& session) const;
  void update_status(const std::string& session, const std::function<void(CallbackStatus&)>& change);
  void forget_status(const std::string& session);
  // The logout of servers: their registrations go.
  void remove_server_names(const std::vector<std::string>& names);

 private:
  std::string instance_id_;
  std::shared_mutex started_mu_;
  std::uint64_t started_at_ = 0;  // GUARDED_BY(started_mu_)
  bool started_ = false;          // GUARDED_BY(started_mu_)
  mutable std::shared_mutex status_mu_;
  std::map<std::string, CallbackStatus> statuses_;  // GUARDED_BY(status_mu_)
  mutable std::shared_mutex reg_mu_;
  std::vector<ChangeCallBackEntry> registrations_;  // GUARDED_BY(reg_mu_)
};

struct PeerSideDeps {
  std::shared_ptr<MountedSide> side;
  std::function<std::string()> server_name;  // this instance's server name
};

http::Handler remote_disk_internal_handler(PeerSideDeps deps);
http::Handler unremote_disk_internal_handler(PeerSideDeps deps);
http::Handler remote_instance_internal_handler(PeerSideDeps deps);

// --- Mounting side. `base` is a request to the peer (URL base, token, pin) as the peer client
// builds it for the path; each call sets method, path, headers, body and limits.
using PeerRequestFor =
    std::function<std::optional<peer::PeerRequest>(std::string method, std::string_view path)>;
using PeerSend =
    std::function<std::expected<peer::PeerReply, peer::PeerError>(peer::PeerRequest, std::size_t)>;

struct MountCall {
  std::string server_name;
  bool monitor = false;
  std::string callback_base_url;
  std::int64_t callback_protocol = 3;
  std::string token;  // the Authorization value towards the peer, also the callback token
};

std::expected<RemoteMountResult, RemoteDiskError> request_remote_mount(const MountCall& call,
                                                                       const PeerRequestFor& build,
                                                                       const PeerSend& send);
void request_remote_unmount(const std::string& server_name, const std::string& token,
                            const std::optional<std::string>& mount_session_id, std::int64_t protocol,
                            const PeerRequestFor& build, const PeerSend& send);
std::expected<RemoteInstanceInfo, RemoteDiskError> fetch_remote_instance_info(
    const std::optional<std::string>& mount_session_id, const PeerRequestFor& build, const PeerSend& send);

}  // namespace vandrelle::com::remote_disk
