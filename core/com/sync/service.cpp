#include "core/com/sync/service.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <pthread.h>

#include "base/log.hpp"
#include "base/memory_release.hpp"
#include "core/com/sync/run.hpp"
#include "core/com/sync/scan.hpp"
#include "core/com/sync/text.hpp"
#include "core/com/sync/work_dir.hpp"

namespace vandrelle::com::sync {

namespace {

// The scan of one root that a peer's pull started, and where the full pages served to peers ended.
struct PullScan {
  bool running = false;
  // A pull came while a scan was going on: that scan may have passed a change made before the
  // pull, so the thread scans once more before it ends.
  bool again = false;
  std::condition_variable done;
  // Generation that ends a full page -> when it was served (a continuation older than this is a
  // new run: its pages are never minutes apart).
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> continuations;
  PeerRunStarts starts;
  std::chrono::steady_clock::time_point last_activity{};
};
constexpr auto kPeerRunQuiet = std::chrono::minutes(1);
constexpr auto kContinuationLife = std::chrono::minutes(5);

struct Tables {
  std::shared_mutex status_mu;
  std::map<std::string, SyncLinkStatus> statuses;
  std::mutex locks_mu;
  std::map<std::string, std::shared_ptr<std::mutex>> root_locks;
  std::mutex registry_mu;
  std::shared_ptr<peer::RemoteRegistry> registry;
  std::mutex pull_mu;
  std::map<std::string, PullScan> pull_scans;  // GUARDED_BY(pull_mu), by root id
};

Tables& tables() {
  static Tables* t = new Tables();  // lives as long as the threads that use it
  return *t;
}

SyncLinkStatus& row(Tables& t, const std::string& link_id) {
  auto [it, added] = t.statuses.try_emplace(link_id);
  if (added) it->second.link_id = link_id;
  return it->second;
}

}  // namespace

void set_sync_registry(std::shared_ptr<peer::RemoteRegistry> registry) {
  std::lock_guard lock(tables().registry_mu);
  tables().registry = std::move(registry);
}

std::shared_ptr<peer::RemoteRegistry> sync_registry() {
  std::lock_guard lock(tables().registry_mu);
  return tables().registry;
}

std::vector<SyncLinkStatus> link_statuses() {
  std::shared_lock lock(tables().status_mu);
  std::vector<SyncLinkStatus> out;
  for (const auto& [id, status] : tables().statuses) out.push_back(status);
  return out;
}

bool try_mark_running(const std::string& link_id) {
  std::unique_lock lock(tables().status_mu);
  SyncLinkStatus& status = row(tables(), link_id);
  if (status.running) return false;
  status.running = true;
  return true;
}

void set_current_path(const std::string& link_id, const std::string& path) {
  std::unique_lock lock(tables().status_mu);
  row(tables(), link_id).current_path = path;
}

std::shared_ptr<std::mutex> sync_root_lock(const std::string& root_id) {
  std::lock_guard lock(tables().locks_mu);
  auto& slot = tables().root_locks[root_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void note_full_pull_page(const std::string& root_id, std::uint64_t last_generation) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(tables().pull_mu);
  auto& points = tables().pull_scans[root_id].continuations;
  std::erase_if(points, [&](const auto& point) { return now - point.second > kContinuationLife; });
  points[last_generation] = now;
}

PeerRunStarts peer_run_starts(const std::string& root_id) {
  std::lock_guard lock(tables().pull_mu);
  const auto it = tables().pull_scans.find(root_id);
  if (it == tables().pull_scans.end()) return {};
  PeerRunStarts out = it->second.starts;
  out.active = std::chrono::steady_clock::now() - it->second.last_activity < kPeerRunQuiet;
  return out;
}

void note_peer_activity(const std::string& root_id) {
  std::lock_guard lock(tables().pull_mu);
  tables().pull_scans[root_id].last_activity = std::chrono::steady_clock::now();
}

void scan_before_pull(const settings_records::SyncConfig& config, const settings_records::SyncRoot& root,
                      std::uint64_t after_generation, std::chrono::milliseconds wait) {
  Tables& t = tables();
  std::unique_lock lock(t.pull_mu);
  PullScan& scan = t.pull_scans[root.root_id];
  scan.last_activity = std::chrono::steady_clock::now();
  if (const auto it = scan.continuations.find(after_generation); it != scan.continuations.end()) {
    const bool fresh = std::chrono::steady_clock::now() - it->second <= kContinuationLife;
    scan.continuations.erase(it);
    if (fresh) return;  // the next page of a run whose first pull scanned
  }
  scan.starts = {now_nanos(), scan.starts.latest};
  if (scan.running) {
    scan.again = true;
  } else {
    scan.running = true;
    // A thread of its own: the scan goes on when the pull stops waiting for it, and it must not
    // hold one of the server's workers for minutes.
    std::thread([config, root] {
      pthread_setname_np(pthread_self(), "sync-pull-scan");
      for (;;) {
        std::expected<std::uint64_t, SyncError> scanned = 0;
        {
          const auto root_lock = sync_root_lock(root.root_id);
          std::lock_guard guard(*root_lock);
          scanned = scan_sync_root(config, root);
          // What the run before this one left half sent (it ended between the contents and the
          // records, or sent a file that changed meanwhile) is of no use any more. A run that
          // pushes nothing would otherwise leave it for good.
          if (auto dir = RootDir::open(root.path))
            remove_partial_uploads(*dir, peer_run_starts(root.root_id).previous);
        }
        // The scan's listing and marks (megabytes for a large tree) are freed on this thread as
        // the pull's pages begin to be read and sent.
        base::release_free_memory();
        if (!scanned)
          base::log(base::LogLevel::warning, "vandrelle_core::com::sync",
                    fmt::format("sync scan before a records pull failed for {}: {}", root.root_id,
                                scanned.error().message));
        std::lock_guard ended(tables().pull_mu);
        PullScan& state = tables().pull_scans[root.root_id];
        if (std::exchange(state.again, false)) continue;
        state.running = false;
        state.done.notify_all();
        return;
      }
    }).detach();
  }
  scan.done.wait_for(lock, wait, [&] { return !scan.running; });
}

namespace {

// The partial uploads of the link's root that are older than this run, and than the run a peer is
// making there now: no transfer of either can still be writing them.
void remove_partial_uploads_after_run(const std::string& link_id, std::uint64_t started_at) {
  const auto config = load_config();
  for (const auto& link : config.links) {
    if (link.link_id != link_id) continue;
    for (const auto& root : config.roots) {
      if (root.root_id != link.local_root_id || !root.enabled) continue;
      const PeerRunStarts peers = peer_run_starts(root.root_id);
      const std::uint64_t cutoff = peers.active ? std::min(started_at, peers.latest) : started_at;
      const auto lock = sync_root_lock(root.root_id);
      std::lock_guard guard(*lock);
      if (auto dir = RootDir::open(root.path)) remove_partial_uploads(*dir, cutoff);
    }
  }
}

}  // namespace

void run_sync_link(const std::string& link_id) {
  {
    std::unique_lock lock(tables().status_mu);
    SyncLinkStatus& s = row(tables(), link_id);
    s.running = true;
    s.last_error.reset();
    s.current_path.clear();
    s.scanned = s.pushed = s.pulled = s.conflicts = 0;
  }
  const std::uint64_t started_at = now_nanos();
  auto result = sync_link_records(link_id);
  remove_partial_uploads_after_run(link_id, started_at);
  std::unique_lock lock(tables().status_mu);
  SyncLinkStatus& s = row(tables(), link_id);
  s.running = false;
  s.last_run = unix_now_secs();
  if (result) {
    s.scanned = result->scanned;
    s.pushed = result->pushed;
    s.pulled = result->pulled;
    s.conflicts = result->conflicts;
    if (s.scanned + s.pushed + s.pulled + s.conflicts > 0)
      s.last_change = SyncChange{s.last_run,
                                 s.scanned,
                                 s.pushed,
                                 s.pulled,
                                 s.conflicts,
                                 result->received_deleted,
                                 result->received_moved,
                                 result->sent_deleted,
                                 result->sent_moved,
                                 std::move(result->conflict_copies)};
  } else {
    s.last_error = result.error().message;
  }
}

void start_link_run(const std::string& link_id) {
  std::thread([link_id] {
    pthread_setname_np(pthread_self(), "sync-run");
    run_sync_link(link_id);
  }).detach();
}

SyncSchedule::SyncSchedule(SecondsClock clock) : clock_(std::move(clock)) {}

void SyncSchedule::schedule(const std::string& link_id) {
  const std::uint64_t due = clock_() + 2;
  std::lock_guard lock(mu_);
  for (auto& [id, at] : due_)
    if (id == link_id) {
      at = std::min(at, due);
      return;
    }
  due_.emplace_back(link_id, due);
}

std::vector<std::string> SyncSchedule::take_due() {
  const std::uint64_t now = clock_();
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second <= now) {
        out.push_back(it->first);
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::uint64_t> SyncSchedule::due_at(const std::string& link_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, at] : due_)
    if (id == link_id) return at;
  return std::nullopt;
}

void scheduler_pass(SyncSchedule& schedule, std::uint64_t& last_periodic,
                    const std::function<bool(const std::string&)>& try_start) {
  const std::uint64_t now = schedule.now();
  const auto config = load_config();
  if ((now > last_periodic ? now - last_periodic : 0) >= config.scan_interval_secs) {
    last_periodic = now;
    for (const auto& link : config.links)
      if (link.enabled) schedule.schedule(link.link_id);
  }
  for (const std::string& link_id : schedule.take_due())
    if (!try_start(link_id)) schedule.schedule(link_id);
}

SyncSchedule& process_schedule() {
  static SyncSchedule* schedule = new SyncSchedule(unix_now_secs);
  return *schedule;
}

void ensure_sync_worker() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  std::thread([] {
    pthread_setname_np(pthread_self(), "sync-scheduler");
    std::uint64_t last_periodic = 0;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      scheduler_pass(process_schedule(), last_periodic, [](const std::string& link_id) {
        if (!try_mark_running(link_id)) return false;
        start_link_run(link_id);
        return true;
      });
    }
  }).detach();
}

void schedule_sync_link(const std::string& link_id) { process_schedule().schedule(link_id); }

void schedule_all_sync_links() {
  ensure_sync_worker();
  for (const auto& link : load_config().links)
    if (link.enabled) schedule_sync_link(link.link_id);
}

void start_sync_service() { schedule_all_sync_links(); }

void notify_sync_paths_changed(std::vector<std::string> paths) {
  if (!paths.empty()) schedule_all_sync_links();
}

void notify_sync_renames(std::vector<std::pair<std::string, std::string>> renames) {
  if (!renames.empty()) schedule_all_sync_links();
}

}  // namespace vandrelle::com::sync
