// The audio indexer's process-wide state: the pending changes, the in-memory copy of the ready
// rows, the progress and control flags, the worker's wake-up and the lock that keeps the
// producers of changes apart.
//
// Lock order, outermost first: the feeder lock; the name index's read lock; the ready cache's
// read lock; the pending map's write lock. No lock here is held while waiting for ffmpeg or the
// store. Flags and counters are single atomics; readers accept a value that is already old.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vandrelle::com::audio_store {

inline constexpr std::uint32_t kMaxAttempts = 3;
inline constexpr std::string_view kOpUpsert = "upsert";
inline constexpr std::string_view kOpDelete = "delete";

// (drive_index, object_key): a file by its drive and inode number.
using AudioKey = std::pair<std::uint8_t, std::uint64_t>;

struct AudioKeyHash {
  std::size_t operator()(const AudioKey& k) const noexcept {
    return std::hash<std::uint64_t>()(k.second * 257 + k.first);
  }
};

struct AudioChange {
  std::string full_path;
  std::uint64_t object_key = 0;
  std::uint64_t modified = 0;  // 100 ns units since 1601-01-01
  std::uint64_t size = 0;
  std::uint8_t drive_index = 0;
  std::string op;  // "upsert" or "delete"
  std::uint32_t attempts = 0;

  AudioKey key() const { return {drive_index, object_key}; }
  bool operator==(const AudioChange&) const = default;
};

struct AudioReadyEntry {
  std::string full_path;
  std::uint64_t generation = 0;
  std::uint64_t modified = 0;
  std::uint64_t size = 0;
  std::uint64_t descriptor_count = 0;
  bool has_audio = false;
  bool operator==(const AudioReadyEntry&) const = default;
};

using PendingMap = std::map<AudioKey, AudioChange>;
using ReadyMap = std::unordered_map<AudioKey, AudioReadyEntry, AudioKeyHash>;

// A wake-one notification: a wake given while nobody waits is kept as one permit.
class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      permit_ = true;
    }
    cv_.notify_all();
  }
  // Waits for a permit (consumed) or for `also` to hold; answers whether the permit was taken.
  bool wait(const std::function<bool()>& also = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return permit_ || (also && also()); });
    if (also && also()) return false;
    permit_ = false;
    return true;
  }
  // Wakes waiters whose `also` condition may have changed (under the same mutex).
  template <class F>
  void update(F&& change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    cv_.notify_all();
  }
  bool take_permit_for_tests() {
    std::lock_guard lock(mu_);
    return std::exchange(permit_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
};

struct AudioIndexState {
  std::shared_mutex pending_lock;
  PendingMap pending;  // GUARDED_BY(pending_lock)
  std::shared_mutex ready_lock;
  ReadyMap ready;  // GUARDED_BY(ready_lock)

  std::atomic<bool> indexing{false};
  std::atomic<bool> preparing{false};
  std::atomic<bool> cancel_requested{false};
  std::atomic<std::uint64_t> current_file_count{0};
  std::atomic<std::uint64_t> total_file_count{0};
  std::atomic<std::uint64_t> start_time{0};
  std::atomic<std::uint64_t> ready_files{0};
  std::atomic<std::uint64_t> descriptor_rows{0};
  std::atomic<bool> worker_started{false};

  std::shared_mutex last_error_lock;
  std::string last_error;  // GUARDED_BY(last_error_lock)

  Wakeup wakeup;
  std::mutex feeder_lock;

  void set_last_error(std::string text);
  std::string read_last_error();
};

// The one state of the process.
AudioIndexState& audio_state();
// Empties everything (tests only; nothing may be running).
void reset_audio_state_for_tests();

void begin_audio_preparation();
std::uint64_t count_pending_audio_changes();
std::uint64_t count_failed_audio_changes();
bool finish_audio_change(const AudioChange& change, std::string_view op, std::uint32_t attempts,
                         bool succeeded, bool cancelled);
bool is_audio_change_current(const AudioChange& change, std::string_view op);
void recompute_audio_totals();
std::optional<AudioReadyEntry> current_audio_ready_entry(std::uint8_t drive_index, std::uint64_t object_key,
                                                         std::uint64_t generation);
// Inserts the change (attempts 0), replacing any for the same file, and wakes the worker.
void queue_audio_change(const AudioChange& file, std::string_view op);
// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_seconds_now();

}  // namespace vandrelle::com::audio_store
