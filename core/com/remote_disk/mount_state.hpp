// The mounting side's tables of remote disks, each behind its own reader-writer lock:
//   - the mount status table: per peer server its status word, last error, the peer's instance and
//     mount-session ids, the last success and the failure back-off (memory only);
//   - the seen callback batches: per mount session the event batch ids already applied;
//   - the callback tokens accepted per server;
//   - the remote mount table (auto-mount servers) lives in the settings state RemoteMountsState and
//     is mirrored in "config/remote_mounts.json" by the helpers below.
//
// Lock order, where two are held together: callback tokens -> status table -> seen batches. No
// lock is held across a network wait.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/records/handler_replies.hpp"
#include "core/settings_records/shared_states.hpp"

namespace vandrelle::com::remote_disk {

enum class MountStatusCode : std::uint8_t {
  kPendingLogin = 0,
  kMounting = 1,
  kMounted = 2,
  kOffline = 3,
  kStale = 4,
  kFailed = 5,
};
std::string_view status_word(MountStatusCode code);

struct RemoteMountState {
  std::string last_error;
  std::optional<std::string> instance_id;
  std::optional<std::string> mount_session_id;
  std::uint64_t next_check_at = 0;  // Unix seconds
  std::uint64_t last_success_at = 0;
  std::uint64_t retry_at = 0;
  std::uint64_t backoff_secs = 0;
  MountStatusCode status = MountStatusCode::kPendingLogin;
};

// The batch ids one mount session has applied; the oldest goes once more than kMaxSeenBatches.
struct SeenBatches {
  static constexpr std::size_t kMaxSeenBatches = 2048;
  std::deque<std::string> order;
  std::unordered_set<std::string> ids;
  // False when `id` was already there; otherwise records it.
  bool insert(const std::string& id);
};

using SecondsClock = std::function<std::uint64_t()>;
std::uint64_t unix_now_secs();

// The failure back-off: 2 s after none, then doubled, at most 60 s.
std::uint64_t next_backoff(std::uint64_t current);

class RemoteDiskTables {
 public:
  explicit RemoteDiskTables(SecondsClock clock = unix_now_secs) : clock_(std::move(clock)) {}

  std::uint64_t now() const { return clock_(); }

  // --- Status table.
  void note_failure(const std::string& name, MountStatusCode code, std::string message);
  // Records a mount; a session other than the previous one forgets the previous one's
  // bookkeeping (seen batches and `forget_session`, the mounted side's callback status).
  void note_mounted(const std::string& name, std::string instance_id, std::string mount_session_id);
  void note_mounting(const std::string& name);
  // A healthy check or an accepted callback: the next check and retry 20 s away, no error.
  void note_healthy(const std::string& name);
  std::optional<RemoteMountState> state(const std::string& name) const;
  std::map<std::string, RemoteMountState> states() const;

  // --- Callback tokens per server.
  void accept_callback_token(const std::string& name, const std::string& token);
  bool callback_token_accepted(const std::string& name, std::string_view token) const;

  // --- Seen batches: answers false when the session already applied `batch_id`.
  bool record_batch(const std::string& session, const std::string& batch_id);
  bool batch_seen(const std::string& session, const std::string& batch_id) const;
  void forget_batch(const std::string& session, const std::string& batch_id);

  // Unmount and logout: the servers' token sets, status entries and their sessions' bookkeeping.
  void forget_servers(const std::vector<std::string>& names);

  // Called with a session id that is no longer current (the callback status of the peer side).
  std::function<void(const std::string& session)> forget_session;

 private:
  void forget_session_bookkeeping(const std::string& session);

  SecondsClock clock_;
  mutable std::shared_mutex tokens_mu_;
  std::map<std::string, std::set<std::string, std::less<>>> callback_tokens_;  // GUARDED_BY(tokens_mu_)
  mutable std::shared_mutex status_mu_;
  std::map<std::string, RemoteMountState> status_;  // GUARDED_BY(status_mu_)
  mutable std::shared_mutex seen_mu_;
  std::map<std::string, SeenBatches> seen_;  // GUARDED_BY(seen_mu_)
};

// --- The remote mount table (auto-mount servers) and its file under `root`.
// A blank name does nothing; otherwise the entry is stored and the file rewritten.
void upsert_remote_mount(settings_records::RemoteMountsState& table,
                         settings_records::RemoteMountConfig entry, const std::filesystem::path& root = {});
// An empty list does nothing; otherwise the names go and the file is rewritten (also when none was
// there).
void remove_remote_mounts(settings_records::RemoteMountsState& table, const std::vector<std::string>& names,
                          const std::filesystem::path& root = {});

// The rows of GET "/api/mount": the union of the servers with drives in the index, the mount table
// and the status table, sorted by name bytes.
std::vector<records::MountStatus> mount_status_rows(const std::set<std::string>& mounted,
                                                    const settings_records::RemoteMountTable& table,
                                                    const std::map<std::string, RemoteMountState>& states);

}  // namespace vandrelle::com::remote_disk
