// A desktop program a process test starts and reads back: GNOME Files, Dolphin or kdialog, run with a
// home folder of the test's own and the accessibility switches Qt needs, its standard output kept
// (kdialog prints its answer there), ended when the object goes.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/wait.hpp"
#include "core/platform/command.hpp"

namespace vandrelle::desktop::testing {

class DesktopProgram {
 public:
  // `env` is set over the inherited environment; HOME is `home`, settings kept in memory.
  DesktopProgram(const std::filesystem::path& home, std::string program, std::vector<std::string> args,
                 const std::map<std::string, std::optional<std::string>>& env = {}) {
    platform::Command command(std::move(program), std::move(args));
    command.env = env;
    command.set("HOME", home.string());
    command.set("GSETTINGS_BACKEND", "memory");
    command.set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    command.set("QT_ACCESSIBILITY", "1");
    command.set("QT_QPA_PLATFORM", "xcb");
    command.out = platform::Stdio::pipe;
    command.err = platform::Stdio::null;
    if (auto child = platform::start_command(command)) {
      pid_ = child->pid;
      out_ = child->stdout_fd;
    }
  }
  ~DesktopProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Killed only while not yet reaped: a reaped id may already name another process.
      if (!base::testing::eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                     std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  pid_t pid() const { return pid_; }

  // What the program printed before it ended, without the last line feed; "(running)" when it is
  // still running after `limit`.
  std::string answer(std::chrono::milliseconds limit) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
      }
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return "(running)";
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace vandrelle::desktop::testing
