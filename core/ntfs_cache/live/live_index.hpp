// Keeping the name index live: one watcher task per drive feeds one consumer that applies the
// events to the index under the write side of the core state's lock, in groups of up to 16
// inside an index batch, and publishes the resulting records on the change bus to everything that
// follows file changes. A second consumer applies lists of typed records that other instances
// send, and publishes them the same way.
//
//   LiveIndex live(core, hooks);   // after the start-up walk; watches every local drive root
//   ...
//   live.stop();                   // or let it go out of scope
//
// A drive whose watcher ends by itself (its root went away, or the watcher failed) is not left
// stale: the task writes why, waits a growing back-off, opens the watcher again and has the
// drive reconciled with the disk. A watcher whose kernel queue overflowed has its drive
// reconciled too, since the changes it lost are reported by nobody.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/ntfs_cache/change_bus/change_bus.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/live/channel.hpp"
#include "core/ntfs_cache/live/event_applier.hpp"
#include "core/ntfs_cache/watcher_apply.hpp"

namespace vandrelle::ntfs_cache::live {

using ntfs_cache::OpBatch;

// Answers, under the index's write lock, the current number of the drive a list of typed records
// was checked against, or none when that drive has left the index.
using DriveLocator = std::function<std::optional<std::uint8_t>(const CoreData& core)>;

// One message of the typed-operation channel: `batch` names the drive by its number when the
// records were checked. Records for a drive whose number can change while they wait in the
// channel (a mounted peer drive moves down when drives before it are removed) carry `locate`;
// the consumer then applies each group of records to the drive it answers at that moment and
// drops the rest of the records once it answers none. Without `locate` the number is used as is.
struct TypedOps {
  TypedOps(std::vector<IndexOp> ops, std::uint8_t drive, DriveLocator drive_locator = {})
      : batch(std::move(ops), drive), locate(std::move(drive_locator)) {}
  OpBatch batch;
  DriveLocator locate;
};

// What travels from the drive tasks to the consumer: an event, or the request to reconcile the
// drive with the disk (after an overflow or a reopened watcher), kept in order with the events.
struct WatcherMessage {
  WatcherEvent event;
  bool reconcile = false;
};

// Why a watcher could not be opened. The watcher's C face answers no cause, so the message only
// names the call that failed: "wtr_watcher_open".
struct WatcherOpenError {
  enum class Kind : std::uint8_t {
    unnamable_root,  // the root holds a NUL byte
    refused,         // the watcher refused the root
  };
  Kind kind = Kind::refused;
  std::string message;
};

// An open watcher: its events arrive on `events` until the handle is closed.
class WatcherHandle {
 public:
  WatcherHandle() = default;
  WatcherHandle(WatcherHandle&& other) noexcept;
  WatcherHandle& operator=(WatcherHandle&& other) noexcept;
  ~WatcherHandle() { close(); }
  // Stops the watcher; its channel then ends. Idempotent.
  void close();

 private:
  friend std::expected<std::pair<Channel<WatcherEvent>::Receiver, WatcherHandle>, WatcherOpenError>
  watcher_open(const std::string& root);
  void* native_ = nullptr;
  Channel<WatcherEvent>::Sender* sender_ = nullptr;  // the callback's context
};

// Opens the watcher on a root.
std::expected<std::pair<Channel<WatcherEvent>::Receiver, WatcherHandle>, WatcherOpenError> watcher_open(
    const std::string& root);

// Watchers opened before the start-up walk, one per root: what they see while the walk runs waits
// in their channels and is applied once the index takes them over, so no change made during the
// walk is missed (applying one the walk already saw changes nothing).
class EarlyWatchers {
 public:
  EarlyWatchers() = default;
  explicit EarlyWatchers(const std::vector<std::string>& roots);
  EarlyWatchers(const EarlyWatchers&) = delete;
  EarlyWatchers& operator=(const EarlyWatchers&) = delete;
  // Closes the watchers nobody took (a root whose walk failed): their events would pile up.
  void close_untaken();

  // The watcher opened for `root`, handed over once; absent when none was opened or it was taken.
  std::optional<std::pair<Channel<WatcherEvent>::Receiver, WatcherHandle>> take(const std::string& root);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::pair<Channel<WatcherEvent>::Receiver, WatcherHandle>>> opened_;
};

struct LiveHooks {
  // Where every applied step, local or typed, is published (its records and the paths they
  // touched); when absent, nothing is handed on. Outlives the index.
  ChangeBus* changes = nullptr;
  // One line without its end; standard error when empty.
  std::function<void(std::string_view)> log;
  // How each drive is followed, for the status route; when absent, not recorded.
  std::shared_ptr<WatchStatus> watch_status;
};

struct LiveOptions {
  std::chrono::milliseconds reopen_backoff{1000};  // first wait before opening a watcher again
  std::chrono::milliseconds max_backoff{60000};
};

class LiveIndex {
 public:
  // Starts the consumers and one watcher task per local drive (local_flags 1) with a root;
  // returns once each drive's watcher has been opened or has failed to open.
  // Watchers in `early` (opened before the walk) are taken over for their roots.
  LiveIndex(std::shared_mutex& lock, CoreData& core, LiveHooks hooks = {}, LiveOptions options = {},
            EarlyWatchers* early = nullptr);
  ~LiveIndex();
  LiveIndex(const LiveIndex&) = delete;
  LiveIndex& operator=(const LiveIndex&) = delete;

  // Closes the watchers and ends every task. Idempotent.
  void stop();

  // Where other instances' change records enter (applied like watcher records).
  Channel<TypedOps>::Sender index_op_sender() const { return index_ops_; }

  // Events and messages applied so far (for tools and tests).
  std::uint64_t applied() const { return applied_.load(std::memory_order_acquire); }
  std::uint64_t reconciles() const { return reconciles_.load(std::memory_order_acquire); }

 private:
  void run_drive_watcher(std::string root, std::uint8_t drive, Channel<WatcherMessage>::Sender out,
                         std::latch* opened, EarlyWatchers* early);
  // Records what a watcher status says about how the drive is followed.
  void note_status(const std::string& root, const WatcherEvent& event);
  void run_watcher_event_consumer(Channel<WatcherMessage>::Receiver in);
  void run_index_operation_consumer(Channel<TypedOps>::Receiver in);
  void apply_chunk(std::vector<WatcherMessage>& chunk, std::vector<std::optional<PathStat>>& path_meta,
                   std::vector<std::optional<PathStat>>& target_meta, bool& content_closed);
  bool reconcile(std::uint8_t drive);
  // Publishes one applied step; false once the bus has stopped.
  bool forward(AppliedChanges changes);
  void write_line(std::string_view line) const;
  // Waits up to `d` unless stop() comes first; false when stopping.
  bool pause(std::chrono::milliseconds d);

  std::shared_mutex& lock_;
  CoreData& core_;
  LiveHooks hooks_;
  LiveOptions options_;
  Channel<TypedOps>::Sender index_ops_;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::mutex handles_mu_;
  std::vector<WatcherHandle*> open_handles_;  // GUARDED_BY(handles_mu_): closed by stop()
  // Applies the events; only the consumer thread touches it.
  WatcherEventApplier applier_{core_};
  std::atomic<std::uint64_t> applied_{0};
  std::atomic<std::uint64_t> reconciles_{0};
  std::vector<std::thread> threads_;
};

}  // namespace vandrelle::ntfs_cache::live
