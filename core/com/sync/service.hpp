// The sync service: the link status table, the per-root locks, the schedule of due link runs and
// the scheduler thread that starts them, and the entry points that ask for runs (start-up, the
// index watcher, the remote login, the configuration route).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings_records/sync_config.hpp"

namespace vandrelle::peer {
class RemoteRegistry;
}

namespace vandrelle::com::sync {

// What the last run of a link that changed anything did, and when it ended: the counts of the
// last run are those of its last pass, which is often a quiet one (the runs that the run's own
// file changes, or the periodic schedule, start after it).
struct SyncChange {
  std::uint64_t at = 0;
  std::uint64_t scanned = 0, pushed = 0, pulled = 0, conflicts = 0;
  // Of the records received and sent: deletions and moves (see SyncRunStats), and the conflict
  // copies the run made here.
  std::uint64_t received_deleted = 0, received_moved = 0, sent_deleted = 0, sent_moved = 0;
  std::vector<std::string> conflict_copies;
};

struct SyncLinkStatus {
  std::string link_id;
  bool running = false;
  std::uint64_t last_run = 0;
  std::uint64_t scanned = 0, pushed = 0, pulled = 0, conflicts = 0;
  std::string current_path;
  std::optional<std::string> last_error;
  std::optional<SyncChange> last_change;
};

// The remote logins whose tokens the runs use; set once by the daemon.
void set_sync_registry(std::shared_ptr<peer::RemoteRegistry> registry);
std::shared_ptr<peer::RemoteRegistry> sync_registry();

// --- Status table.
std::vector<SyncLinkStatus> link_statuses();
// Within one hold of the table's lock: false when the link is running, else marks it running.
bool try_mark_running(const std::string& link_id);
void set_current_path(const std::string& link_id, const std::string& path);

// --- The lock of one root: records/push and a run's changes to the root take it.
std::shared_ptr<std::mutex> sync_root_lock(const std::string& root_id);

// --- A peer's records pull sees this side's folder as it is now, not as this side's last run of
// its own left it: a pairing made on the peer only still carries this side's changes to it.
// The first pull of a peer's run (one that does not continue a full page served before) rescans
// the root under its lock; the rest of the run's pages are served from the table. The scan is
// waited for up to `wait`: a longer one (much new content to hash) goes on by itself, and the
// pull answers what the table holds meanwhile (the scan commits as it goes; the next run gets
// the rest). A failed scan is logged and the stored records are served. Thread-safe.
void scan_before_pull(const settings_records::SyncConfig& config, const settings_records::SyncRoot& root,
                      std::uint64_t after_generation, std::chrono::milliseconds wait);
// When the latest peer run on `root_id` began (its first records pull, nanoseconds since the Unix
// epoch) and when the one before it began; 0 for none since the daemon started.
// `active`: a peer request on the root came within the last minute (a run of a peer's is going on;
// its requests are never further apart than the peer's 30-second request limit).
struct PeerRunStarts {
  std::uint64_t latest = 0, previous = 0;
  bool active = false;
};
PeerRunStarts peer_run_starts(const std::string& root_id);
// A peer's records or chunk request on `root_id` came now.
void note_peer_activity(const std::string& root_id);
// A full page of `root_id` ending at `last_generation` was served: a pull after it continues the
// same run.
void note_full_pull_page(const std::string& root_id, std::uint64_t last_generation);

// --- Runs: one link brought up to date on a thread of its own (the caller marked it running).
void start_link_run(const std::string& link_id);
void run_sync_link(const std::string& link_id);

// --- Schedule.
// The wall clock in whole seconds; tests drive the schedule with their own.
using SecondsClock = std::function<std::uint64_t()>;
class SyncSchedule {
 public:
  explicit SyncSchedule(SecondsClock clock);
  // Due in 2 seconds; an earlier due time stays.
  void schedule(const std::string& link_id);
  // Takes the links due now, sorted, without repeats.
  std::vector<std::string> take_due();
  std::optional<std::uint64_t> due_at(const std::string& link_id) const;
  std::uint64_t now() const { return clock_(); }

 private:
  SecondsClock clock_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::uint64_t>> due_;
};

// One pass of the scheduler: periodic scheduling when the interval has passed (`last_periodic` is
// kept by the caller), then every due link is started (`start`), or rescheduled when running.
void scheduler_pass(SyncSchedule& schedule, std::uint64_t& last_periodic,
                    const std::function<bool(const std::string&)>& try_start);

SyncSchedule& process_schedule();
void ensure_sync_worker();
void schedule_sync_link(const std::string& link_id);
void schedule_all_sync_links();
void start_sync_service();
void notify_sync_paths_changed(std::vector<std::string> paths);
void notify_sync_renames(std::vector<std::pair<std::string, std::string>> renames);

}  // namespace vandrelle::com::sync
