#include "base/testing/window_manager.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vandrelle::base::testing {
namespace {

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Openbox names its check window first and lists the managed windows (none yet) once it has
// loaded its settings and taken over the windows already there; a window mapped between the two
// is taken over as one that was there before, and never given the focus.
bool client_list_set() {
  return command_output("xprop -root _NET_CLIENT_LIST 2>/dev/null").starts_with("_NET_CLIENT_LIST(");
}

}  // namespace

bool window_manager_is_up(std::string_view name) {
  const std::string root = command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null");
  const std::string marker = "window id # ";
  const auto at = root.find(marker);
  if (at == std::string::npos) return false;
  std::string id = root.substr(at + marker.size());
  id = id.substr(0, id.find_first_of(" \n"));
  if (id.empty() || id.find_first_not_of("0123456789abcdefx") != std::string::npos) return false;
  // A window that is gone gives no output at all.
  const std::string window = command_output("xprop -id " + id + " _NET_WM_NAME 2>/dev/null");
  if (window.find("_NET_WM_NAME") == std::string::npos) return false;
  return name.empty() || window.find(std::string(1, '"').append(name).append(1, '"')) != std::string::npos;
}

WindowManager::WindowManager(std::chrono::milliseconds limit) {
  char pattern[] = "/tmp/vandrelle-openbox-XXXXXX";
  if (const int fd = ::mkstemp(pattern); fd >= 0) {
    ::close(fd);
    log_ = pattern;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  start();
  while (std::chrono::steady_clock::now() < until) {
    if (window_manager_is_up("Openbox") && client_list_set()) {
      up_ = true;
      return;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) start();  // it gave up: once more
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

WindowManager::~WindowManager() {
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
    ::kill(pid_, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
      gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (!log_.empty()) std::filesystem::remove(log_);
}

void WindowManager::start() {
  // The list a manager that went before left behind would pass for this one's.
  std::system("xprop -root -remove _NET_CLIENT_LIST >/dev/null 2>&1");
  pid_ = ::fork();
  if (pid_ == 0) {
    const int out = ::open(log_.empty() ? "/dev/null" : log_.c_str(), O_WRONLY | O_APPEND);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execlp("openbox", "openbox", "--replace", nullptr);
    ::_exit(127);
  }
}

std::string WindowManager::diagnosis() const {
  std::ostringstream text;
  text << "DISPLAY=" << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")
       << "\nxprop: " << command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>&1") << "openbox: ";
  if (!log_.empty()) text << std::ifstream(log_).rdbuf();
  return text.str();
}

}  // namespace vandrelle::base::testing
