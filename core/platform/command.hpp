// A program start described before it happens: program, arguments, environment changes over the
// inherited environment, working folder and an identity switch run in the child just before exec.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/platform/os_error.hpp"

namespace vandrelle::platform {

enum class Stdio : std::uint8_t { inherit, null, pipe };

struct Identity {
  std::vector<gid_t> groups;  // supplementary groups, set first
  gid_t gid = 0;
  uid_t uid = 0;
};

struct Command {
  std::string program;  // a path, or a name looked up through the child's PATH
  std::vector<std::string> args;
  // name -> value to set, or none to remove; visited in name order.
  std::map<std::string, std::optional<std::string>> env;
  bool env_clear = false;  // start from an empty environment instead of the process's own
  std::optional<std::filesystem::path> cwd;
  std::optional<Identity> identity;
  Stdio in = Stdio::inherit, out = Stdio::inherit, err = Stdio::inherit;
  // Close every descriptor above 2 in the child: sockets and files the caller opened without
  // close-on-exec (the server's listeners, owned by root) must not reach a program that outlives
  // the caller or runs as another user. On unless a caller hands a descriptor on deliberately.
  bool close_other_fds = true;
  // A session of its own (setsid in the child): the program outlives the caller and whatever
  // signals reach the caller's process group.
  bool new_session = false;
  // The child gets SIGKILL when the thread that starts it ends, the whole process killed included:
  // for helpers whose output the caller waits for (ffmpeg, a probe), which mean nothing once the
  // caller is gone and must not outlive a daemon that was killed. Only for a child that the
  // starting thread itself waits for: the kernel watches that thread, not the process.
  bool ends_with_caller = false;

  Command() = default;
  explicit Command(std::string program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}
  Command& set(std::string name, std::string value) {
    env[std::move(name)] = std::move(value);
    return *this;
  }
  Command& remove(std::string name) {
    env[std::move(name)] = std::nullopt;
    return *this;
  }
  // What the command's environment holds for `name`: its own change, else (unless cleared) the
  // process's value.
  std::optional<std::string> env_value(const std::string& name) const;
};

// The child's whole environment as "NAME=value" texts.
std::vector<std::string> child_environment(const Command& command);

// The groups of a user's account (the base group included), sorted, without repeats; the base group
// alone when the lookup fails.
std::vector<gid_t> user_groups(const std::string& name, gid_t base_gid);

// The switch a root process makes in the child before exec: groups, then gid, then uid.
int switch_to_user_before_exec(const Identity& identity);

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;   // when Stdio::pipe (owned by the caller)
  int stdout_fd = -1;  // when Stdio::pipe (owned by the caller)
  int stderr_fd = -1;  // when Stdio::pipe (owned by the caller)
};

// Starts the command: a child that shares the caller's memory until exec (the calling thread waits
// that long; no copy of the caller's page tables), the identity switch, exec. A failure of any step
// in the child, the identity switch included, is reported here as the start's error text.
std::expected<Child, OsError> start_command(const Command& command);
// The same, failing with the errno value of the step that failed.
std::expected<Child, int> start_command_errno(const Command& command);

// Waits for the child; the exit status (128 + signal for a signalled child).
int wait_child(pid_t pid);

struct Captured {
  int status = -1;
  std::string out;
  bool timed_out = false;
};
// Starts the command with standard output captured, waits at most `limit` (then kills it).
std::expected<Captured, OsError> run_captured(Command command, std::chrono::milliseconds limit);

// Starts the command and a detached thread that reaps it; answers at once.
std::expected<void, OsError> spawn_detached(const Command& command);

// Starts a program that outlives this process (a restart script, the update script): a session
// of its own, the null device as its three streams, no other descriptor (the daemon's listening
// sockets are not close-on-exec: held by the child they would keep the ports busy), reaped by a
// detached thread. Answers its pid at once, or the errno value of the step that failed.
std::expected<pid_t, int> start_detached(Command command);

}  // namespace vandrelle::platform
