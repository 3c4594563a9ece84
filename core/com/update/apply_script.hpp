// The script that installs a staged package over the running program: "apply_update.sh" in the
// version's update folder, run detached by /bin/sh under nohup because it must outlive the daemon
// it replaces.
//
// It waits for the processes this installation recorded (each by pid and start time, so a pid the
// system reused is never touched) and stops those still running after 12 s; moves every managed
// item of the install root into "backup"; moves the staged items in; on a failure puts the backup
// back and stops. On success it removes "staging", leaves the mark "installed" (the restarted
// daemon removes the backup and the mark once it serves) and restarts the program: as root only
// the daemon, when the daemon ran as root; otherwise the desktop program, which starts its daemon.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/com/update/update_context.hpp"
#include "core/com/update/update_error.hpp"

namespace vandrelle::com::update {

struct RecordedProcess {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;  // field 22 of /proc/{pid}/stat
};

struct ScriptInputs {
  std::vector<RecordedProcess> processes;
  bool elevated = false;  // the daemon runs as root: the restart starts the daemon itself
  // "NAME" -> value exported before the restart (the launch folder is always exported).
  std::vector<std::pair<std::string, std::string>> environment;
};

// The managed items: the staged entries and the four program names, sorted, without repeats.
std::vector<std::string> managed_items(const std::vector<std::string>& staged);

// The script text. Error: "restart target does not exist: {}" for the kind "standard" when the
// install root holds nothing named "Vandrelle".
std::expected<std::string, UpdateError> build_update_script(const UpdateContext& context,
                                                            std::string_view version,
                                                            const std::vector<std::string>& staged,
                                                            const ScriptInputs& inputs);

// Creates the parent folder, writes the text and makes it 0755. Errors: the system's text for the
// folder, "failed to write script: {}", "failed to chmod script: {}".
std::expected<void, UpdateError> write_update_script(const std::filesystem::path& script,
                                                     const std::string& text);

// Starts "nohup /bin/sh {script}" in `cwd` with the null device on its three streams; does not wait
// (a thread reaps it). Answers its pid. Error: "failed to spawn shell: {}".
std::expected<pid_t, UpdateError> spawn_update_script(const std::filesystem::path& script,
                                                      const std::filesystem::path& cwd);

// The processes of this installation: the caller itself, every process whose program file is the
// install root's "Vandrelle", and every AppImage run of the install root's "Vandrelle.AppImage".
std::vector<RecordedProcess> installation_processes(const UpdateContext& context);

// The variables of the daemon's environment the restarted program needs to find the same real
// user: VANDRELLE_REAL_UID, _GID, _USER, _HOME and VANDRELLE_ELEVATED, when set, non-empty, UTF-8.
std::vector<std::pair<std::string, std::string>> restart_environment();

}  // namespace vandrelle::com::update
