// The objects content indexing shares between its tasks: the document operations and messages that
// flow to the index writer, the writer's inbox (the bounded run channel and the unbounded live
// channel behind one wait), the map of what is indexed, the run's targets, worker pool and lock,
// and the generations of the content search caches.
//
// One ContentShared serves a daemon (tests make their own). Every member is thread-safe on its
// own; where a task holds two locks at once the order is: indexed files, then targets; indexed
// files, then the name index's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/com/content/content_error.hpp"
#include "core/com/content/progress.hpp"

namespace vandrelle::com::content {

// Kinds of a document operation (other values are ignored by the writer).
inline constexpr std::uint8_t kOpAdd = 1;
inline constexpr std::uint8_t kOpDelete = 2;
inline constexpr std::uint8_t kOpUpdate = 3;

struct ContentDocOp {
  std::string text;  // empty for a delete
  std::uint64_t inode = 0;
  std::uint64_t modified = 0;  // FileInfo ticks of the version whose text is carried
  std::uint8_t kind = 0;
  std::uint8_t drive = 0;
  bool operator==(const ContentDocOp&) const = default;
};

// A file across restarts: (drive index, inode).
struct FileKey {
  std::uint8_t drive = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileKey&) const = default;
};
struct FileKeyHash {
  std::size_t operator()(const FileKey& k) const noexcept {
    return std::hash<std::uint64_t>()(k.inode * 0x9E3779B97F4A7C15ull ^ k.drive);
  }
};
inline FileKey key_of(const ContentDocOp& op) { return {op.drive, op.inode}; }

// Operations to apply; `progress` is the number of target files they account for (0 or exactly
// the number of operations when there are operations; anything when there are none).
struct Documents {
  std::vector<ContentDocOp> ops;
  std::uint64_t progress = 0;
};
// The end of a run. The writer sets the promise once its end-of-run work is done; a writer that
// ends first destroys it unset (the run then sees a broken promise).
struct Finish {
  bool stopped = false;
  std::shared_ptr<std::promise<void>> reply;
};
using ContentIndexMessage = std::variant<Documents, Finish>;

// The index writer's inbox: the run channel (bounded to kRunChannelBound messages) and the live
// channel (unbounded, single operations), waited on together by the one writer task.
//
// Senders are counted: a channel ends for the writer when its last sender is gone and it is
// drained; both close for senders when the writer calls close_receiver(). Thread-safe.
class WriterInbox : public std::enable_shared_from_this<WriterInbox> {
 public:
  static constexpr std::size_t kRunChannelBound = 5;
  enum class TrySend { accepted, full, closed };

  // Sender handles; copies count as senders until destroyed.
  class RunSender;
  class LiveSender;

  static std::shared_ptr<WriterInbox> make();
  RunSender run_sender();
  LiveSender live_sender();

  // What the writer waits for: a run message, a live operation, or the deadline (none = forever).
  struct Next {
    std::optional<ContentIndexMessage> message;
    std::optional<ContentDocOp> live;
    bool run_closed = false;   // no run sender left and the run queue drained
    bool live_closed = false;  // no live sender left and the live queue drained
    bool timed_out = false;
  };
  // Takes one item, run messages and live operations alternating when both wait. Once the live
  // channel has reported closed it is not reported again.
  Next wait(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Moves every live operation queued now to `out` (never waits).
  void take_queued_live(std::vector<ContentDocOp>& out);
  // The writer is gone: later sends fail and queued items are dropped.
  void close_receiver();

 private:
  friend class RunSender;
  friend class LiveSender;
  std::mutex mu_;
  std::condition_variable ready_;        // an item arrived or a channel ended
  std::condition_variable room_;         // the run queue has room or the receiver is gone
  std::deque<ContentIndexMessage> run_;  // GUARDED_BY(mu_)
  std::deque<ContentDocOp> live_;        // GUARDED_BY(mu_)
  std::size_t run_senders_ = 0;          // GUARDED_BY(mu_)
  std::size_t live_senders_ = 0;         // GUARDED_BY(mu_)
  bool receiver_alive_ = true;           // GUARDED_BY(mu_)
  bool live_close_reported_ = false;     // GUARDED_BY(mu_)
  bool prefer_live_ = false;             // GUARDED_BY(mu_)
};

class WriterInbox::RunSender {
 public:
  RunSender() = default;
  RunSender(const RunSender& other);
  RunSender(RunSender&& other) noexcept : inbox_(std::move(other.inbox_)) {}
  RunSender& operator=(RunSender other) noexcept;
  ~RunSender() { reset(); }
  // Puts the message in without waiting.
  TrySend try_send(ContentIndexMessage& message) const;
  // Waits for room; false when the writer is gone (the message is dropped).
  bool send(ContentIndexMessage message) const;
  void reset();

 private:
  friend class WriterInbox;
  explicit RunSender(std::shared_ptr<WriterInbox> inbox);
  std::shared_ptr<WriterInbox> inbox_;
};

class WriterInbox::LiveSender {
 public:
  LiveSender() = default;
  LiveSender(const LiveSender& other);
  LiveSender(LiveSender&& other) noexcept : inbox_(std::move(other.inbox_)) {}
  LiveSender& operator=(LiveSender other) noexcept;
  ~LiveSender() { reset(); }
  // Never waits; false when the writer is gone.
  bool send(ContentDocOp op) const;
  void reset();

 private:
  friend class WriterInbox;
  explicit LiveSender(std::shared_ptr<WriterInbox> inbox);
  std::shared_ptr<WriterInbox> inbox_;
};

// The per-run work-stealing pool: one thread per processor, named "content-index-worker-{n}".
class ContentWorkerPool;
using WorkerPool = std::shared_ptr<ContentWorkerPool>;
// Builds a pool; `worker_pool` with the pool facility's text on failure.
std::expected<WorkerPool, ContentError> make_worker_pool();
// Runs `work` inside `pool` (the process's default pool when none) and waits for it; parallel
// algorithms that `work` starts spread over that pool's threads.
void run_in_pool(const WorkerPool& pool, const std::function<void()>& work);

struct ContentShared {
  // What the content index holds now: key -> modification value of the indexed version.
  mutable std::shared_mutex indexed_mu;
  std::unordered_map<FileKey, std::uint64_t, FileKeyHash> indexed_files;  // GUARDED_BY(indexed_mu)

  // The targets of the current selection: key -> handler name.
  mutable std::shared_mutex targets_mu;
  std::unordered_map<FileKey, std::string, FileKeyHash> targets;  // GUARDED_BY(targets_mu)

  // The worker pool of the indexing pass under way; empty between passes. Users copy the handle
  // under the read lock and let go of the lock before they use the pool.
  struct WorkerPoolSlot {
    mutable std::shared_mutex mu;
    WorkerPool pool;  // GUARDED_BY(mu)
  } content_worker_pool_slot;

  // Held by a run from its first step to its last (runs never overlap).
  std::mutex run_lock;

  ContentProgressRecord progress;

  // Content search caches: each clearing advances its generation, so a search that overlapped a
  // clearing does not store its result. (The caches' entries belong to content search.)
  std::atomic<std::uint64_t> hit_cache_generation{0};
  std::atomic<std::uint64_t> row_cache_generation{0};

  std::size_t indexed_count() const;
  std::optional<std::uint64_t> indexed_modified(FileKey key) const;
};

void clear_content_search_cache(ContentShared& shared);
// Takes the pool out and lets it go; its threads end when the last batch using it lets go too.
void release_content_worker_pool(ContentShared& shared);
// The pool now in place (a new handle), or none.
WorkerPool current_worker_pool(const ContentShared& shared);

}  // namespace vandrelle::com::content
