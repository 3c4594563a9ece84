// The GTK test dialog (gtk_file_dialog) as a child process for the tests that drive it: its
// standard input takes commands ("report"), its standard output gives one line per event.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vandrelle::desktop::testing {

class GtkFileDialogDriver {
 public:
  // Starts `program` in `mode` ("open", "save", "folder", ...) at the folder `start`.
  GtkFileDialogDriver(const char* program, const std::string& mode, const std::filesystem::path& start) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(program, program, mode.c_str(), start.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~GtkFileDialogDriver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(to_);
    ::close(from_);
  }
  GtkFileDialogDriver(const GtkFileDialogDriver&) = delete;
  GtkFileDialogDriver& operator=(const GtkFileDialogDriver&) = delete;

  // The next line that starts with `prefix`, within a generous liveness bound; "" otherwise.
  std::string wait_line(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(30)) {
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
  // The dialog's state as its JSON report line.
  std::string report() {
    (void)!::write(to_, "report\n", 7);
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

}  // namespace vandrelle::desktop::testing
