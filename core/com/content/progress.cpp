#include "core/com/content/progress.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace vandrelle::com::content {

std::uint64_t now_micros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string progress_message(ProgressState state, std::uint64_t current, std::uint64_t total,
                             std::uint64_t candidates) {
  switch (state) {
    case ProgressState::idle:
      return "";
    case ProgressState::initializing:
      return "Initializing content rules update...";
    case ProgressState::found:
      return fmt::format("Found {} candidate files", candidates);
    case ProgressState::processing: {
      if (total == 0) return fmt::format("Processing files: {}", current);
      const double percent =
          std::min(static_cast<double>(current) / static_cast<double>(total) * 100.0, 100.0);
      return fmt::format("Processing files: {}/{} ({:.1f}%)", current, total, percent);
    }
    case ProgressState::completed:
      return "Content rules update completed successfully.";
    case ProgressState::nothing_to_do:
      return "No files need to be processed. Content rules update completed.";
    case ProgressState::stopped:
      return "Content rules update stopped.";
  }
  return "";
}

ContentProgress ContentProgressRecord::snapshot() const {
  ContentProgress p;
  const ProgressState s = state.load();
  p.current_file_count = current_file_count.load();
  p.total_file_count = total_file_count.load();
  p.message = progress_message(s, p.current_file_count, p.total_file_count, candidate_count.load());
  p.is_running = is_running.load();
  p.cancel_requested = p.is_running && requested_generation.load() != running_generation.load();
  p.start_time = start_time.load() / 1'000'000;
  return p;
}

std::uint64_t ContentProgressRecord::begin_run() {
  const std::uint64_t g = requested_generation.load();
  running_generation.store(g);
  is_running.store(true);
  current_file_count.store(0);
  total_file_count.store(0);
  start_time.store(now_micros());
  state.store(ProgressState::initializing);
  return g;
}

void ContentProgressRecord::targets_selected(std::uint64_t n) {
  current_file_count.store(0);
  finished.store(false);
  start_time.store(now_micros());
  total_file_count.store(n);
  if (n > 0) {
    candidate_count.store(n);
    state.store(ProgressState::found);
  } else {
    is_running.store(false);
    state.store(ProgressState::nothing_to_do);
  }
}

void ContentProgressRecord::mark_stopped() {
  is_running.store(false);
  state.store(ProgressState::stopped);
  finished.store(true);
}

bool ContentProgressRecord::request_stop() {
  if (!is_running.load()) return false;
  requested_generation.fetch_add(1);
  state.store(ProgressState::stopped);
  return true;
}

bool ContentProgressRecord::begin_live_update(std::uint64_t n) {
  if (n == 0 || is_running.load()) return false;
  if (is_running.exchange(true)) return false;
  running_generation.store(requested_generation.load());
  current_file_count.store(0);
  total_file_count.store(n);
  finished.store(false);
  start_time.store(now_micros());
  candidate_count.store(n);
  state.store(ProgressState::found);
  return true;
}

}  // namespace vandrelle::com::content
