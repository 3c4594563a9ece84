// The test windows as child processes for the tests that drive them (the GTK test dialog,
// gtk_file_dialog, and the file-manager window, gtk_files_window): their standard input takes
// commands ("report"), their standard output gives one line per event. And the window manager the
// drives need, since keys reach a window only once a window manager has mapped it, and the
// accessibility bus they are read through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/window_manager.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::testing {

// A child process driven line by line through its standard input and output.
class ChildLines {
 public:
  // Starts `program` with `args`, under the name `argv0` (the name the toolkit gives the application).
  ChildLines(const std::string& program, std::string argv0, std::vector<std::string> args) {
    std::vector<char*> argv{argv0.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~ChildLines() {
    stop();
    ::close(to_);
    ::close(from_);
  }
  ChildLines(const ChildLines&) = delete;
  ChildLines& operator=(const ChildLines&) = delete;

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void command(const std::string& line) { (void)!::write(to_, (line + "\n").data(), line.size() + 1); }

  // The next line that starts with `prefix`, within a generous liveness bound; "" otherwise.
  std::string wait_line(const std::string& prefix,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen_ += line + "\n";
        if (line.starts_with(prefix)) return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char chunk[4096];
        const ssize_t n = ::read(from_, chunk, sizeof chunk);
        if (n <= 0) return "";
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
    return "";
  }
  // The window's state as its JSON report line.
  std::string report() {
    command("report");
    return wait_line("{");
  }
  // Every line read so far, for failure messages.
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::string seen_;
};

class GtkFileDialogDriver : public ChildLines {
 public:
  // Starts `program` in `mode` ("open", "save", "folder", ...) at the folder `start`; a save
  // dialog with `name` in its name field when one is given.
  GtkFileDialogDriver(const char* program, const std::string& mode, const std::filesystem::path& start,
                      const std::string& name = {})
      : ChildLines(program, program,
                   name.empty() ? std::vector<std::string>{mode, start.string()}
                                : std::vector<std::string>{mode, start.string(), name}) {}
};

using base::testing::WindowManager;

// Runs `op` with an accessibility connection on a loop of its own, within 10 s.
template <class T>
std::expected<T, std::string> on_accessibility_bus(
    const std::function<std::expected<T, std::string>(atspi::Loop&, atspi::Connection&)>& op) {
  return atspi::run_with_deadline<T>(std::chrono::seconds(10), "timed out",
                                     [&](atspi::Loop& loop) -> std::expected<T, std::string> {
                                       auto bus = atspi::open_accessibility_bus(loop);
                                       if (!bus) return std::unexpected(bus.error().message);
                                       return op(loop, **bus);
                                     });
}

}  // namespace vandrelle::desktop::testing
