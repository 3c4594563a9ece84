// Change callbacks, both ends.
//
// Sender (the mounted instance): every applied index batch of its own drives is buffered while
// anyone has mounted this instance; once a second the buffer becomes one message, queued per mount session
// (at most 512 batches; the 513th gives the session up as overflowed), and each session's oldest batch is
// sent, one request in flight per session, again 2 s after a failure.
//
// Receiver (the mounting instance): POST "/api/change_call_back_internal", without the login
// check: the session's callback token and the signature prove the sender. The route takes its body
// from the transport as a stream: the headers (server, token, session, batch and signature) are
// checked before a byte of the body is read, and a body longer than kMaxChangeBatchBytes is
// refused (413) unread, so requests without a token cost no memory. The operations go to the
// index's typed-operation channel only after every check passed, so a bad batch changes nothing,
// and a batch id is recorded before the send, so a repeated callback is applied once. The index
// applies them later; each carries the server and mount session it was checked for, and the index
// finds the server's drive again when it applies them (drives move when others come or go) or
// drops them when that mount has ended.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/remote_disk/change_batch.hpp"
#include "core/com/remote_disk/mount_service.hpp"
#include "core/com/remote_disk/peer_protocol.hpp"
#include "core/ntfs_cache/live/channel.hpp"
#include "core/ntfs_cache/live/live_index.hpp"

namespace vandrelle::com::remote_disk {

// The receiver's route, whose body the transport streams to it.
inline constexpr std::string_view kCallbackPath = "/api/change_call_back_internal";

struct PendingBatch {
  std::string event_batch_id;
  std::string body;
  std::uint64_t next_attempt_at = 0;
  std::uint32_t attempts = 0;
};

struct CallbackSend {
  ChangeCallBackEntry registration;
  std::string event_batch_id;
  std::string body;
};

struct CallbackResult {
  std::string mount_session_id;
  std::string event_batch_id;
  std::optional<std::string> error;  // none: acknowledged
};

// A drive's number in the drive index message that mounting instances received, or none for a
// drive they do not have (one mounted here from a third instance, a drive whose scan failed).
using MessageDriveNumber = std::function<std::optional<std::uint8_t>(std::uint8_t drive)>;

class CallbackSender {
 public:
  static constexpr std::size_t kMaxQueued = 512;
  // An empty `numbering` passes every batch on under its own drive number.
  CallbackSender(std::shared_ptr<MountedSide> side, SecondsClock clock = unix_now_secs,
                 MessageDriveNumber numbering = {})
      : side_(std::move(side)), clock_(std::move(clock)), numbering_(std::move(numbering)) {}

  // From the index consumers: copies the batch, under its message drive number, when someone has
  // mounted this instance and the batch's drive is one they received.
  void push(const OpBatch& batch);
  // One tick: the sends to start now.
  std::vector<CallbackSend> tick();
  void handle_result(const CallbackResult& result);

  std::size_t queued(const std::string& session) const;

 private:
  std::string next_batch_id();

  std::shared_ptr<MountedSide> side_;
  SecondsClock clock_;
  MessageDriveNumber numbering_;
  mutable std::mutex mu_;
  std::vector<OpBatch> buffer_;                             // GUARDED_BY(mu_)
  std::map<std::string, std::deque<PendingBatch>> queues_;  // GUARDED_BY(mu_)
  std::set<std::string> in_flight_;                         // GUARDED_BY(mu_)
  std::uint64_t counter_ = 0;                               // GUARDED_BY(mu_)
};

// Sends one callback; the failure text, or none for a 2xx reply.
using CallbackPost = std::function<std::optional<std::string>(const CallbackSend& send)>;
CallbackPost real_callback_post();

// Starts the sender's loop thread once per process; the returned sender takes the index batches
// and numbers their drives as write_drive_index does for the index of set_callback_index (until
// that is set, batches keep their drive numbers).
std::shared_ptr<CallbackSender> start_callback_sender(std::shared_ptr<MountedSide> side, CallbackPost post);
// The index whose drives mounting instances received: its batches on other drives stay here.
void set_callback_index(std::shared_ptr<ntfs_cache::SharedCore> core);
// Joins the sender to the change bus: it is pushed every batch the index applied, local or typed,
// in the order applied, from the follower's own thread.
ntfs_cache::ChangeBus::Subscription follow_changes(ntfs_cache::ChangeBus& bus,
                                                   std::shared_ptr<CallbackSender> sender);

// --- Receiver.
// Where checked operations go: the index's typed-operation channel (unset until the live index runs).
void set_index_op_sender(ntfs_cache::live::Channel<ntfs_cache::live::TypedOps>::Sender sender);

struct ReceiverDeps {
  std::shared_ptr<RemoteDiskTables> tables;
  std::function<void()> clear_content_cache;
  // None: the process-wide channel of set_index_op_sender.
  std::function<bool(ntfs_cache::live::TypedOps)> send_ops;
};

// The local number of `server_name`'s mounted drive `peer_drive` (the peer's own number for it),
// or none when the index holds no such drive of that server.
std::optional<std::uint8_t> mounted_drive(const ntfs_cache::CoreData& core, const std::string& server_name,
                                          std::uint8_t peer_drive);

// Checks one batch's operations against the server's mounted drives (drive numbers translated to
// local ones) and answers the groups to send, or the reason to refuse.
std::expected<std::vector<OpBatch>, RemoteDiskError> translate_batch(const ntfs_cache::CoreData& core,
                                                                     const std::string& server_name,
                                                                     std::vector<OpBatch> groups);

http::Handler change_call_back_internal_handler(ReceiverDeps deps);

}  // namespace vandrelle::com::remote_disk
