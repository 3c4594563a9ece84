// The process-wide state that ties a visual index run together: the generation that a stop
// request moves, the generation of the running pass, the indexing flag, the progress counters the
// status route shows, and the lock that lets one pass work at a time.
//
// Every piece of indexing work carries the generation its run began with and ends with "visual
// indexing cancelled" once `visual_run_superseded` holds for it. The counters are single words read
// without a lock, so a status reply may mix two moments. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vandrelle::com::visual_media {

struct VisualRunState {
  std::atomic<std::uint64_t> index_generation{0};
  std::atomic<std::uint64_t> active_generation{0};
  std::atomic<bool> indexing{false};
  std::atomic<std::uint64_t> progress_current{0};
  std::atomic<std::uint64_t> progress_total{0};
  std::atomic<std::uint64_t> progress_start_time{0};  // Unix seconds
  // One pass at a time (held across the whole batch or cycle).
  std::mutex index_lock;
};

VisualRunState& visual_run_state();

// Reads the generation, records it as the active one and returns it.
std::uint64_t begin_visual_run();
bool visual_run_superseded(std::uint64_t generation);
void start_visual_progress(std::uint64_t total);
void finish_visual_progress();
// Moves the generation when indexing; true when it did (the stop route's "stopping").
bool request_visual_stop();

// Processors this process may use (affinity, cgroup quota and VANDRELLE_VISUAL_THREADS when it
// holds a positive number), 1 when unknown. Every pool of the visual work is sized by it.
std::uint32_t available_parallelism_or_one();

}  // namespace vandrelle::com::visual_media
