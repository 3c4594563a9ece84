#include "core/platform/command.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "core/platform/real_user.hpp"

extern char** environ;

namespace vandrelle::platform {

std::optional<std::string> Command::env_value(const std::string& name) const {
  if (const auto it = env.find(name); it != env.end()) return it->second;
  if (env_clear) return std::nullopt;
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> out;
  if (!command.env_clear) {
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string_view text = *entry;
      const std::string name(text.substr(0, text.find('=')));
      if (command.env.contains(name)) continue;
      out.emplace_back(text);
    }
  }
  for (const auto& [name, value] : command.env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::vector<gid_t> user_groups(const std::string& name, gid_t base_gid) {
  std::vector<gid_t> groups{base_gid};
  if (name.empty() || name.find('\0') != std::string::npos) return groups;
  int count = 32;
  std::vector<gid_t> found(static_cast<std::size_t>(count));
  for (int attempt = 0; attempt < 4; ++attempt) {
    int n = count;
    if (::getgrouplist(name.c_str(), base_gid, found.data(), &n) >= 0) {
      found.resize(static_cast<std::size_t>(n));
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
      return found;
    }
    count = std::max(n, count * 2);
    found.assign(static_cast<std::size_t>(count), 0);
  }
  return groups;
}

int switch_to_user_before_exec(const Identity& identity) {
  if (::setgroups(identity.groups.size(), identity.groups.data()) != 0) return errno;
  if (::setgid(identity.gid) != 0) return errno;
  if (::setuid(identity.uid) != 0) return errno;
  return 0;
}

namespace {

// Lookup of a program name through the child's PATH, done before fork. A name found in no PATH
// folder is not started at all: exec'd as it stands it would run a file of that name in the
// child's working folder.
std::optional<std::string> resolve_program(const Command& command) {
  if (command.program.find('/') != std::string::npos) return command.program;
  const std::string path = command.env_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(".");
    start = end + 1;
    candidate.push_back('/');
    candidate.append(command.program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

void write_errno_and_exit(int fd, int err) {
  [[maybe_unused]] const ssize_t n = ::write(fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::expected<Child, OsError> start_command(const Command& command) {
  auto child = start_command_errno(command);
  if (!child) return std::unexpected(os_error(child.error()));
  return *child;
}

std::expected<Child, int> start_command_errno(const Command& command) {
  // Everything the child needs is prepared here: between fork and exec only system calls run.
  const std::optional<std::string> found = resolve_program(command);
  if (!found) return std::unexpected(ENOENT);
  const std::string& program = *found;
  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  base::UniqueFd report_read(report[0]), report_write(report[1]);
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (command.in == Stdio::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  base::UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (command.out == Stdio::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  base::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  int err_pipe[2] = {-1, -1};
  if (command.err == Stdio::pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  base::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) {
    const int fd = report_write.get();
    ::sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (command.new_session && ::setsid() < 0) write_errno_and_exit(fd, errno);
    const auto redirect = [&](Stdio mode, int target, int pipe_end, int flags) {
      if (mode == Stdio::pipe) {
        if (::dup2(pipe_end, target) < 0) write_errno_and_exit(fd, errno);
      } else if (mode == Stdio::null) {
        const int null_fd = ::open("/dev/null", flags);
        if (null_fd < 0 || ::dup2(null_fd, target) < 0) write_errno_and_exit(fd, errno);
        if (null_fd != target) ::close(null_fd);
      }
    };
    redirect(command.in, 0, in_read.get(), O_RDONLY);
    redirect(command.out, 1, out_write.get(), O_WRONLY);
    redirect(command.err, 2, err_write.get(), O_WRONLY);
    if (command.close_other_fds) {
      // The report pipe stays: it is close-on-exec and tells the parent why an exec failed.
      if (fd > 3) ::close_range(3, static_cast<unsigned>(fd) - 1, 0);
      ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
    }
    if (command.identity) {
      if (const int err = switch_to_user_before_exec(*command.identity); err != 0)
        write_errno_and_exit(fd, err);
    }
    // After the identity switch, which clears the setting; a caller already gone by then is caught
    // by the parent check.
    if (command.ends_with_caller) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) write_errno_and_exit(fd, errno);
      if (::getppid() != parent) ::_exit(127);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) write_errno_and_exit(fd, errno);
    ::execve(program.c_str(), argv.data(), envp.data());
    write_errno_and_exit(fd, errno);
  }
  report_write.reset();
  in_read.reset();
  out_write.reset();
  err_write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof err) {
    wait_child(pid);
    return std::unexpected(err);
  }
  Child child;
  child.pid = pid;
  child.stdin_fd = in_write.release();
  child.stdout_fd = out_read.release();
  child.stderr_fd = err_read.release();
  return child;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::expected<Captured, OsError> run_captured(Command command, std::chrono::milliseconds limit) {
  command.out = Stdio::pipe;
  command.ends_with_caller = true;  // this thread waits for it until it ends
  auto child = start_command(command);
  if (!child) return std::unexpected(child.error());
  base::UniqueFd out(child->stdout_fd);
  base::UniqueFd in(child->stdin_fd);
  in.reset();  // a child that reads its input sees the end at once
  Captured captured;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      captured.timed_out = true;
      break;
    }
    pollfd p{out.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      captured.timed_out = true;
      break;
    }
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    captured.out.append(buffer, static_cast<std::size_t>(n));
  }
  if (captured.timed_out) ::kill(child->pid, SIGKILL);
  captured.status = wait_child(child->pid);
  return captured;
}

namespace {

// The child's pipe ends are closed and a detached thread waits for it.
void reap_in_background(const Child& child) {
  base::UniqueFd in(child.stdin_fd), out(child.stdout_fd), err(child.stderr_fd);
  const pid_t pid = child.pid;
  try {
    std::thread([pid] { wait_child(pid); }).detach();
  } catch (...) {
    // No thread to reap it: the child is reaped when it ends through a double wait here instead
    // of a zombie remaining; blocking is the lesser harm.
    wait_child(pid);
  }
}

}  // namespace

std::expected<void, OsError> spawn_detached(const Command& command) {
  auto child = start_command(command);
  if (!child) return std::unexpected(child.error());
  reap_in_background(*child);
  return {};
}

std::expected<pid_t, int> start_detached(Command command) {
  command.new_session = true;
  command.in = command.out = command.err = Stdio::null;
  command.close_other_fds = true;
  auto child = start_command_errno(command);
  if (!child) return std::unexpected(child.error());
  reap_in_background(*child);
  return child->pid;
}

}  // namespace vandrelle::platform
