// How long a program start takes from a process holding much memory, as a clip search's ffmpeg
// start does from the daemon: platform::start_command against a plain fork and exec, each followed
// by one write to every page of the held memory (the faults a fork leaves behind are paid there).
//
//   program_start_bench [MIB=1024] [STARTS=40]
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/command.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

pid_t fork_and_exec() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  return pid;
}

void measure(const char* name, const std::function<pid_t()>& start, std::vector<char>& held, int starts) {
  double start_ms = 0, touch_ms = 0;
  long faults = 0;
  for (int i = 0; i < starts; ++i) {
    const auto t0 = Clock::now();
    const pid_t pid = start();
    start_ms += ms_since(t0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const long before = minor_faults();
    const auto t1 = Clock::now();
    for (std::size_t at = 0; at < held.size(); at += 4096) ++held[at];
    touch_ms += ms_since(t1);
    faults += minor_faults() - before;
  }
  fmt::print("{:<24} start {:8.2f} ms   writing the held memory after {:8.2f} ms   {:7} faults\n", name,
             start_ms / starts, touch_ms / starts, faults / starts);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int starts = argc > 2 ? std::atoi(argv[2]) : 40;
  std::vector<char> held(mib << 20);
  std::memset(held.data(), 1, held.size());
  fmt::print("{} MiB held, {} starts of /bin/true each, means:\n", mib, starts);
  measure("fork and exec", fork_and_exec, held, starts);
  measure(
      "platform::start_command",
      [] { return vandrelle::platform::start_command(vandrelle::platform::Command("/bin/true"))->pid; }, held,
      starts);
}
