// service_bench run-as-user USER COUNT: starts /bin/true COUNT times as USER the way the daemon
//   starts programs for the desktop user (identity switch, cleaned session environment) and waits
//   for each; prints the mean wall time per start.
// service_bench make-folders DIR COUNT: creates COUNT sub-folders "d0000000".. in DIR.
// service_bench suggest QUERY: the drive-list completion of QUERY, best of 5; prints its time and
//   the number of suggestions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include "core/daemon/drive_check.hpp"
#include "core/platform/command.hpp"
#include "core/platform/real_user.hpp"
#include "core/platform/session_launch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandrelle;
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "run-as-user" && argc == 4) {
    const auto user = platform::lookup_user_by_name(argv[2]);
    if (!user) {
      std::fprintf(stderr, "no user %s\n", argv[2]);
      return 1;
    }
    const int count = std::atoi(argv[3]);
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
      platform::Command command("/bin/true");
      platform::clean_child_environment(command, user);
      auto child = platform::start_command(command);
      if (!child || platform::wait_child(child->pid) != 0) {
        std::fprintf(stderr, "start failed\n");
        return 1;
      }
    }
    std::printf("run_as_user_us_per_start %.1f\n", us_since(t0) / count);
    return 0;
  }
  if (what == "make-folders" && argc == 4) {
    const int count = std::atoi(argv[3]);
    char name[32];
    for (int i = 0; i < count; ++i) {
      std::snprintf(name, sizeof name, "/d%07d", i);
      if (::mkdir((std::string(argv[2]) + name).c_str(), 0755) != 0) return 1;
    }
    return 0;
  }
  if (what == "suggest" && argc == 3) {
    double best = 1e300;
    std::size_t found = 0;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      const auto suggestions = daemon::suggest_drive_paths(argv[2]);
      best = std::min(best, us_since(t0));
      found = suggestions ? suggestions->size() : 0;
    }
    std::printf("suggest_us %.1f\nsuggest_count %zu\n", best, found);
    return 0;
  }
  std::fprintf(stderr,
               "usage: service_bench run-as-user USER COUNT | make-folders DIR COUNT | suggest QUERY\n");
  return 2;
}
