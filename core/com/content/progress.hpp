// The progress of content indexing: whether a run (or a live-update batch) is active, how many
// target files it has and has processed, since when, and one message for the page. Runs, the
// index writer and live updates write it; the status routes read it. Every field is an atomic,
// so readers never lock; a snapshot reads them one by one and may mix two moments.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vandrelle::com::content {

enum class ProgressState : std::uint8_t {
  idle,
  initializing,
  found,
  processing,
  completed,
  nothing_to_do,
  stopped,
};

// The reply of the status routes.
struct ContentProgress {
  std::string message;
  std::uint64_t current_file_count = 0;
  std::uint64_t total_file_count = 0;
  std::uint64_t start_time = 0;  // whole seconds since the Unix epoch
  bool is_running = false;
  bool cancel_requested = false;
};

// Microseconds since the Unix epoch, now.
std::uint64_t now_micros();

struct ContentProgressRecord {
  std::atomic<bool> is_running{false};
  std::atomic<std::uint64_t> current_file_count{0};
  std::atomic<std::uint64_t> total_file_count{0};
  std::atomic<std::uint64_t> start_time{0};  // microseconds since the Unix epoch
  std::atomic<ProgressState> state{ProgressState::idle};
  std::atomic<std::uint64_t> candidate_count{0};
  std::atomic<std::uint64_t> requested_generation{0};  // raised by every accepted stop request
  std::atomic<std::uint64_t> running_generation{0};
  std::atomic<bool> finished{false};

  ContentProgress snapshot() const;

  // The start of a run: running generation taken, counters zeroed, Initializing. Returns the
  // generation the run compares with from now on.
  std::uint64_t begin_run();
  // The target selection found n files: Found, or NothingToDo (which ends is_running) for 0.
  void targets_selected(std::uint64_t n);
  // A run ended stopped or failed.
  void mark_stopped();
  // A stop request: when running, raises the generation and shows Stopped; true when accepted.
  bool request_stop();
  // True while the generation a run started with is still the requested one.
  bool still(std::uint64_t generation) const {
    return requested_generation.load(std::memory_order_acquire) == generation;
  }
  // A live-update batch of n files claims the progress when nothing else holds it (one atomic
  // exchange); true when this call started a phase.
  bool begin_live_update(std::uint64_t n);
};

// The text of a state, as the page shows it.
std::string progress_message(ProgressState state, std::uint64_t current, std::uint64_t total,
                             std::uint64_t candidates);

}  // namespace vandrelle::com::content
