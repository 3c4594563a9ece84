// The state and steps of one inotify watcher thread. Private to the watcher library.
//
// Set-up (`set_up`) runs on the opening thread; everything else on the watcher's own thread,
// which owns all members but the two flags.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/inotify.h>
#include <sys/types.h>

#include "base/unique_fd.hpp"
#include "watcher/error.hpp"
#include "watcher/event.hpp"
#include "watcher/inotify_engine.hpp"
#include "watcher/watch_tree.hpp"

namespace vandrelle::watcher {

using SteadyClock = std::chrono::steady_clock;

// Wall clock in nanoseconds since 1970, the events' time stamp.
std::int64_t now_ns();
// `folder` + "/" + `name`, without doubling the slash of a "/" root.
std::string join_path(const std::string& folder, std::string_view name);
// The path type of an entry from its mode (a regular file with several links is a hard link).
PathType path_type_of_mode(mode_t mode, nlink_t links);
PathType path_type_of_dirent(unsigned char d_type);

// IN_EXCL_UNLINK: an unlinked file still held open would otherwise keep reporting writes under a
// name that no longer exists. IN_DONT_FOLLOW: a symbolic link to a folder is an entry, not a
// folder to descend into (the index does not follow links either).
constexpr std::uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK |
                                     IN_ONLYDIR;
constexpr std::uint32_t kChildMask = kEventMask | IN_DONT_FOLLOW;

// How many later events a move-from looks through for its move-to. Both halves of one rename are
// queued back to back; a few slots of slack cover events of other writers slipping in between.
constexpr std::size_t kPairLookahead = 8;

// A raw inotify record, copied out of the read buffer.
struct RawEvent {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie;
  std::string name;
  SteadyClock::time_point pair_deadline;  // meaningful for IN_MOVED_FROM only
};

// One folder waiting to be listed by a scan. Its path is taken from the tree when it is listed,
// so renames read in the meantime are accounted for.
struct ScanItem {
  int wd;
  bool emit_entries;   // report every entry as a create (a folder new to the watcher)
  bool descend_known;  // also list folders already watched (after an overflow, or below a folder
                       // that turned up at a new place)
  int attempts = 0;    // earlier tries that found the path stale
};

// A folder that could not be watched or listed because its path was stale: a rename of it, or of
// a folder above it, was still unread. Retried once everything queued has been read.
struct Deferred {
  ScanItem item;       // the folder to list, when `item.wd` >= 0
  int parent_wd = -1;  // otherwise: watch `name` of `parent_wd` first
  std::string name;
};

constexpr int kMaxAttempts = 3;

class InotifyLoop {
 public:
  InotifyLoop(std::string root, InotifyEngine::Sink sink, EngineOptions options)
      : tree_(std::move(root)), sink_(std::move(sink)), options_(options) {}

  std::optional<Error> set_up();
  void run();
  void request_stop() {
    stop_requested_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_.get(), &one, sizeof one);
  }
  void mute() { muted_.store(true); }
  // True on the watcher's own thread (that is, inside the sink).
  bool on_own_thread() const { return std::this_thread::get_id() == thread_id_.load(); }
  std::size_t watch_count() const { return tree_.size(); }

 private:
  // Reading and ordering.
  bool read_available();
  // Reports what was read, in order, pairing moves; stops at a move-from whose partner may still
  // come.
  void process();
  int poll_timeout_ms() const;

  // Turning raw records into events.
  void handle(const RawEvent& event);
  void handle_pair(const RawEvent& from, const RawEvent& to);
  void handle_move_out(const RawEvent& from);
  void on_appeared(int parent_wd, const std::string& name, const std::string& path, bool is_dir);
  void on_overflow();
  void on_root_gone(bool deleted);

  // Watches and scans.
  // Opens watched folder `wd` at its path in the tree; invalid (with the errno in `error`, ESTALE
  // for another inode at the path) when a rename there is still unread or the folder is gone.
  base::UniqueFd open_watched(int wd, int& error) const;
  // Adds a watch; at the per-user limit it raises the limit where this process may, once.
  int add_watch(int fd, const std::string& path);
  int add_watch_once(int fd, const std::string& path);
  // Watches folder `name` of the open folder `parent_fd` (watched as `parent_wd`) and queues it
  // for listing when it is new (or, with `descend_known`, known). `emit_entries`: the listing
  // reports its entries as creates. `announce`: report the folder itself as created once it is
  // found there.
  WatchTree::AddResult watch_child(int parent_fd, int parent_wd, const std::string& name,
                                   const std::string& path, std::vector<ScanItem>& stack, bool emit_entries,
                                   bool descend_known, bool announce = false);
  // A folder appeared as `name` of `parent_wd`: watch it and report everything it holds (and,
  // with `announce`, itself).
  void watch_new_folder(int parent_wd, const std::string& name, bool announce, int attempts = 0);
  // Retries deferred folders. `final_round`: everything queued has been read, so a folder still
  // not found counts one failed attempt.
  void retry_deferred(bool final_round);
  void scan(std::vector<ScanItem> stack);
  void scan_one(const ScanItem& item, std::vector<ScanItem>& stack);
  void drop_watches(const std::vector<int>& wds);
  void report_watch_failure(int errno_value, const std::string& path);

  void emit(EffectType effect, PathType type, std::string path, std::optional<std::string> associated = {});
  void emit_status(std::string_view prefix, std::string_view path);

  WatchTree tree_;
  InotifyEngine::Sink sink_;
  EngineOptions options_;
  base::UniqueFd inotify_fd_;
  base::UniqueFd stop_fd_;
  dev_t root_device_ = 0;
  bool use_proc_fd_ = false;               // watches are placed through /proc/self/fd (see add_watch)
  std::unordered_map<int, ino_t> inodes_;  // watched folder -> its inode, to spot stale paths
  std::vector<Deferred> deferred_;

  std::deque<RawEvent> pending_;                    // read but not yet reported (a move-from may wait here)
  std::vector<Event> startup_status_;               // warnings found during set-up, reported after "live"
  std::unordered_set<int>* resync_seen_ = nullptr;  // set while resynchronising
  bool root_gone_ = false;
  bool limit_reported_ = false;
  bool started_ = false;
  bool setting_up_ = false;                      // the first walk: nothing is reported, nothing relocated
  std::optional<std::string> last_modify_path_;  // for folding repeated modifies of one path
  std::vector<char> buffer_;                     // inotify read buffer (heap vector is aligned enough)

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> muted_{false};
  std::atomic<std::thread::id> thread_id_{};  // set when run() starts
};

}  // namespace vandrelle::watcher
