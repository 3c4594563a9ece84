// Running the real daemon in tests: a launch folder, free ports, a started process and bounded
// waits for its answer, its exit and the release of its instance lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace vandrelle::testing {

std::string read_text(const std::filesystem::path& path);

// A port that was free a moment ago (bound to port 0 and released).
std::uint16_t free_port();

struct Daemon {
  pid_t pid = -1;
  std::filesystem::path output;  // standard output and error of the process
};

// Starts `vandrelle --mode daemon` with the launch folder `folder`; its output goes to
// folder/daemon-<tag>.log. A non-zero `open_file_limit` becomes the process's soft and hard limit
// of open files (so the daemon cannot raise it), for tests of what happens at that limit.
Daemon start_daemon(const std::filesystem::path& folder, const std::string& tag,
                    std::uint64_t open_file_limit = 0);

// Waits for the process to end; -1 when it is still running after `limit`.
int wait_exit(pid_t pid, std::chrono::seconds limit);

// True once no process holds the daemon's instance lock.
bool wait_lock_released(std::chrono::seconds limit);

// True once GET `url` answers 200.
bool wait_answer(const std::string& url, std::chrono::seconds limit);

// Logs in as root/test-pass on 127.0.0.1:port; "" on failure.
std::string login_token(std::uint16_t port);

}  // namespace vandrelle::testing
