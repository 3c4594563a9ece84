/*
 * Index runs are cancelled by number: a run takes the current generation, a stop adds one, and the
 * run's later comparisons no longer match. These functions share one state object, built on first
 * use. available_parallelism_or_one stands apart from it and reads its limits anew on each call.
 */
#include "core/com/visual_media/run_state.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <sched.h>

namespace vandrelle::com::visual_media {

VisualRunState& visual_run_state() {
  static VisualRunState state;
  return state;
}

// The run must keep the returned number for visual_run_superseded. A run begun at 7 is superseded
// once a stop moves the generation to 8; the next run loads 8 and is unaffected by that stop.
std::uint64_t begin_visual_run() {
  VisualRunState& s = visual_run_state();
  const std::uint64_t g = s.index_generation.load();
  s.active_generation.store(g);
  return g;
}

bool visual_run_superseded(std::uint64_t generation) {
  return visual_run_state().index_generation.load() != generation;
}

void start_visual_progress(std::uint64_t total) {
  VisualRunState& s = visual_run_state();
  // Reset before the new total is stored, so between the two stores the old count does not stand
  // against the new total.
  s.progress_current.store(0);
  s.progress_total.store(total);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  s.progress_start_time.store(
      now.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

void finish_visual_progress() {
  VisualRunState& s = visual_run_state();
  s.progress_current.store(s.progress_total.load());
}

bool request_visual_stop() {
  VisualRunState& s = visual_run_state();
  if (!s.indexing.load()) return false;
  s.index_generation.fetch_add(1);
  return true;
}

std::uint32_t available_parallelism_or_one() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::uint32_t cpus = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::uint32_t>(CPU_COUNT(&set));
  // A control-group quota ("max" or "quota period") narrows it further.
  std::ifstream quota_file("/sys/fs/cgroup/cpu.max");
  std::string quota, period;
  if (quota_file >> quota >> period && quota != "max") {
    try {
      const double q = std::stod(quota), p = std::stod(period);
      if (q > 0 && p > 0) {
        // Part of a processor rounds up: 150000 per 100000 gives ceil(1.5) = 2. The quota can only
        // lower a known affinity count; when that is 0, the quota stands alone.
        const auto limit = static_cast<std::uint32_t>(std::max(1.0, std::ceil(q / p)));
        cpus = cpus ? std::min(cpus, limit) : limit;
      }
    } catch (...) {
    }
  }
  // A process told how many processors it holds (a test beside others, a daemon sharing its
  // machine) keeps to that many; anything but a positive number is no limit.
  if (const char* limit = std::getenv("VANDRELLE_VISUAL_THREADS")) {
    const std::string_view text(limit);
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be the number, so "4x" is ignored; a valid value can lower a known count
    // but not raise it.
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) cpus = cpus ? std::min(cpus, n) : n;
  }
  return std::max<std::uint32_t>(cpus, 1);
}

}  // namespace vandrelle::com::visual_media
