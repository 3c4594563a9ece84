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
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

// The raw system calls, not the library's wrappers: those walk the process's list of threads
// under its lock and signal each one to switch too, and the child shares the caller's memory, so
// that list and lock are the caller's.
int switch_to_user_before_exec(const Identity& identity) {
  if (::syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) != 0) return errno;
  if (::syscall(SYS_setgid, identity.gid) != 0) return errno;
  if (::syscall(SYS_setuid, identity.uid) != 0) return errno;
  return 0;
}

namespace {

// Lookup of a program name through the child's PATH, done before the child starts. A name found in
// no PATH folder is not started at all: exec'd as it stands it would run a file of that name in the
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

// What the child needs, all of it made before it starts: the child runs in the caller's memory
// while the calling thread waits, so it must not allocate, take a lock or touch anything another
// thread of the caller may be changing.
struct ChildPlan {
  const Command* command = nullptr;
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* cwd = nullptr;  // none: the caller's
  pid_t parent = 0;
  int stream_fds[3] = {-1, -1, -1};  // the pipe ends that become 0, 1 and 2
  int failure = 0;                   // the errno value of the step that failed, read by the caller
};

// A failed step: its errno value for the caller, which resumes when the child ends.
__attribute__((no_sanitize("address", "undefined"))) [[noreturn]] void fail_child(ChildPlan& plan, int err) {
  plan.failure = err;
  ::_exit(127);
}

// The child, from its start to exec. It runs on a stack of its own in the caller's memory while
// the calling thread is held (clone with CLONE_VM | CLONE_VFORK): no copy of the caller's page
// tables, which for a daemon holding hundreds of megabytes took longer than the exec itself and
// left every page the caller wrote afterwards to fault once. Uninstrumented: the sanitizers'
// bookkeeping is the caller's and must not run on this stack.
__attribute__((no_sanitize("address", "undefined"))) int run_child(void* opaque) {
  ChildPlan& plan = *static_cast<ChildPlan*>(opaque);
  const Command& command = *plan.command;
  // The caller's handlers are the caller's code in the caller's memory: a signal that reached one
  // before exec would run it here. Every signal came in blocked; the handled ones go back to their
  // default before the mask opens (ignored ones stay ignored across exec, as after a fork).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL) continue;
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(sig, &plain, nullptr);
  }
  ::sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (command.new_session && ::setsid() < 0) fail_child(plan, errno);
  const Stdio modes[3] = {command.in, command.out, command.err};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stdio::pipe) {
      if (::dup2(plan.stream_fds[target], target) < 0) fail_child(plan, errno);
    } else if (modes[target] == Stdio::null) {
      const int null_fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd < 0 || ::dup2(null_fd, target) < 0) fail_child(plan, errno);
      if (null_fd != target) ::close(null_fd);
    }
  }
  if (command.close_other_fds) ::close_range(3, ~0U, 0);
  if (command.identity) {
    if (const int err = switch_to_user_before_exec(*command.identity); err != 0) fail_child(plan, err);
  }
  // After the identity switch, which clears the setting; a caller already gone by then is caught
  // by the parent check.
  if (command.ends_with_caller) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(plan, errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_child(plan, errno);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_child(plan, errno);
}

// The child's stack: its own mapping, so that no thread's stack size limits it, with a guard page
// below it.
class ChildStack {
 public:
  static constexpr std::size_t kBytes = 256 * 1024;
  ChildStack() {
    void* at =
        ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (at == MAP_FAILED) return;
    base_ = static_cast<char*>(at);
    ::mprotect(base_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
  }
  ~ChildStack() {
    if (base_) ::munmap(base_, kBytes);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  // The stack's top (it grows down); none when the mapping failed.
  void* top() const { return base_ ? base_ + kBytes : nullptr; }

 private:
  char* base_ = nullptr;
};

// Every signal blocked on the calling thread while it lives, so the child starts with them blocked.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    ::sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  ::sigset_t old_{};
};

}  // namespace

std::expected<Child, OsError> start_command(const Command& command) {
  auto child = start_command_errno(command);
  if (!child) return std::unexpected(os_error(child.error()));
  return *child;
}

std::expected<Child, int> start_command_errno(const Command& command) {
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

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (command.in == Stdio::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  base::UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (command.out == Stdio::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  base::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (command.err == Stdio::pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  base::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  ChildPlan plan;
  plan.command = &command;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.parent = ::getpid();
  plan.stream_fds[0] = in_read.get();
  plan.stream_fds[1] = out_write.get();
  plan.stream_fds[2] = err_write.get();
  const ChildStack stack;
  if (!stack.top()) return std::unexpected(errno);
  pid_t pid = -1;
  {
    const AllSignalsBlocked blocked;
    // The calling thread resumes once the child has exec'd or ended, so `plan` is read back safely.
    pid = ::clone(run_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  }
  if (pid < 0) return std::unexpected(errno);
  if (plan.failure != 0) {
    wait_child(pid);
    return std::unexpected(plan.failure);
  }
  in_read.reset();
  out_write.reset();
  err_write.reset();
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
