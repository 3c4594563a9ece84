// Time from starting the Wayland clipboard helper (`vandrelle --vandrelle-clipboard-helper 1 FILE`)
// to its ready line, side by side in one run with the floor: a bare client of ours doing the same
// protocol work. Both run under a headless compositor started here (as the user nobody when run
// as root, since the compositor refuses root); the two alternate, each offer replacing the last.
// A third figure splits the helper's time: its start up to the error line it answers with no
// files, before any Wayland work. Prints one figure a line. Run:
// build-bench/bench/clipboard/clipboard_wayland_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Starts `argv` with its output on a pipe and waits for its first line; answers the time to that
// line in milliseconds, or -1 when the line is not `expected`.
double time_to_line(std::vector<std::string> args, const std::string& expected, std::vector<pid_t>& started) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(out[0]);
  started.push_back(pid);
  if (line != expected) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), line.c_str());
    return -1;
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  char pattern[] = "/tmp/vandrelle-wl-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path runtime = dir / "run";
  fs::create_directories(runtime);
  const bool root = ::geteuid() == 0;
  if (root) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
      std::fprintf(stderr, "needs the user nobody to run the compositor\n");
      return 2;
    }
    // The compositor's user passes through to its runtime folder and reads its configuration.
    ::chmod(dir.c_str(), 0711);
    if (::chown(runtime.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return 2;
  }
  ::chmod(runtime.c_str(), 0700);
  std::ofstream(dir / "sway.conf") << "output HEADLESS-1 resolution 640x480\n";
  const fs::path file = dir / "a.txt";
  std::ofstream(file) << "a";

  const pid_t compositor = ::fork();
  if (compositor == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string runtime_var = "XDG_RUNTIME_DIR=" + runtime.string(),
                      conf = (dir / "sway.conf").string();
    if (root)
      ::execlp("setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-i",
               runtime_var.c_str(), "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
               "WLR_LIBINPUT_NO_DEVICES=1", "HOME=/tmp", "sway", "-c", conf.c_str(), nullptr);
    else
      ::execlp("env", "env", "-i", runtime_var.c_str(), "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
               "WLR_LIBINPUT_NO_DEVICES=1", "HOME=/tmp", "sway", "-c", conf.c_str(), nullptr);
    ::_exit(127);
  }
  std::string socket;
  for (int i = 0; i < 200 && socket.empty(); ++i) {
    for (const auto& entry : fs::directory_iterator(runtime))
      if (entry.is_socket() && entry.path().filename().string().starts_with("wayland-"))
        socket = entry.path().filename();
    if (socket.empty()) std::this_thread::sleep_for(50ms);
  }
  int rc = 0;
  std::vector<pid_t> started;
  if (socket.empty()) {
    std::fprintf(stderr, "the compositor did not start\n");
    rc = 1;
  } else {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    // The helper's start alone: with no files it answers its error line before any Wayland work.
    const std::string ready = "VANDRELLE_CLIPBOARD_READY",
                      no_files = "VANDRELLE_CLIPBOARD_ERROR: No files provided";
    std::vector<double> helper, floor, start_only;
    for (int r = 0; r < rounds; ++r) {
      const double s =
          time_to_line({VANDRELLE_BINARY, "--vandrelle-clipboard-helper", "1"}, no_files, started);
      if (s >= 0) start_only.push_back(s);
      const double h = time_to_line({VANDRELLE_BINARY, "--vandrelle-clipboard-helper", "1", file.string()},
                                    ready, started);
      const double f = time_to_line({WL_FLOOR_CLIENT}, ready, started);
      if (h >= 0) helper.push_back(h);
      if (f >= 0) floor.push_back(f);
      // Reap the owners the next offer replaced; the last one stays until the end.
      std::erase_if(started, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
    }
    std::printf("wayland_clipboard_helper_start_to_ready_ms_median %.2f\n", median_ms(helper));
    std::printf("wayland_bare_client_start_to_ready_ms_median %.2f\n", median_ms(floor));
    std::printf("ratio %.2f\n", median_ms(helper) / std::max(0.001, median_ms(floor)));
    std::printf("wayland_clipboard_helper_start_to_no_files_error_ms_median %.2f\n", median_ms(start_only));
    std::printf("rounds helper=%zu bare=%zu no_files=%zu\n", helper.size(), floor.size(), start_only.size());
    if (helper.empty() || floor.empty()) rc = 1;
  }
  for (pid_t pid : started) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::kill(compositor, SIGTERM);
  ::waitpid(compositor, nullptr, 0);
  fs::remove_all(dir);
  return rc;
}
