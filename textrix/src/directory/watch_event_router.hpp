// Meta-file change notification: callbacks registered with `Directory::watch_meta`, a registry of
// weak references to them, and the broadcast that calls them on a separate thread.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace textrix {

// Called from a foreign thread ("watch-callbacks") each time the meta file changes. A callback
// that throws ends its broadcast: later callbacks of that broadcast are skipped.
using MetaCallback = std::function<void()>;

// Keeps a callback registered while it lives; it holds the only strong reference, so dropping it
// unregisters (the dead entry is pruned at the next broadcast). Movable.
class WatchRegistration {
 public:
  WatchRegistration() = default;
  explicit WatchRegistration(std::shared_ptr<const MetaCallback> callback) : callback_(std::move(callback)) {}

 private:
  std::shared_ptr<const MetaCallback> callback_;
};

// The one-shot completion of a broadcast.
class BroadcastResult {
 public:
  explicit BroadcastResult(std::future<void> done) : done_(std::move(done)) {}
  // Blocks until every callback ran. Answers the failure text "One of the callback panicked."
  // when a callback threw or the callback thread could not start; empty on success.
  std::string wait();

 private:
  std::future<void> done_;
};

// Weak references to registered callbacks under a readers-writer lock. Thread-safe.
class CallbackRegistry {
 public:
  WatchRegistration subscribe(MetaCallback callback);

  // Calls every live callback once, in registry order, on a new thread named "watch-callbacks";
  // dead entries are removed first (swap-with-last, so the order is not stable). A callback
  // subscribed after the live set was taken is first called by the next broadcast.
  BroadcastResult broadcast();

  // Number of entries, dead ones included (they go at the next broadcast).
  std::size_t num_entries() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::weak_ptr<const MetaCallback>> callbacks_;  // GUARDED_BY(mu_)
};

// CRC-32 of a text file's lines without their line ends ("\n" or "\r\n"), read through an
// 8,192-byte buffer; nothing when the file cannot be read or a line is not valid UTF-8.
// So a change that only alters line ends is not a change.
struct MetaChecksum {
  bool ok = false;
  std::uint32_t crc = 0;
};
MetaChecksum meta_file_checksum(const std::string& path, std::string* open_error);

// Polls one meta file and broadcasts to a registry when its checksum changes. One per
// memory-mapped directory. `watch_state`: 0 idle, 1 running (one thread), 2 stopped for good.
class MetaFileWatcher {
 public:
  MetaFileWatcher(std::string meta_path, std::uint32_t poll_interval_ms);
  // Stops the thread at its next wake-up (it is detached; it never touches this object).
  ~MetaFileWatcher();
  MetaFileWatcher(const MetaFileWatcher&) = delete;
  MetaFileWatcher& operator=(const MetaFileWatcher&) = delete;

  // Subscribes the callback, then starts the polling thread ("thread-textrix-meta-file-watcher")
  // if no call did before. The first successful read after the start always broadcasts once.
  WatchRegistration watch(MetaCallback callback);

  std::uint32_t watch_state() const;
  const std::shared_ptr<CallbackRegistry>& registry() const;

  struct Shared;  // state shared with the polling thread

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace textrix
