/*
 * Turns a staged update into a running shell script. installation_processes and
 * restart_environment collect what belongs in ScriptInputs, build_update_script fills the template
 * with it, write_update_script stores the text, and spawn_update_script starts it. Nothing is kept
 * in memory between these steps: the script learns what it needs from the values written into it
 * and from the update folder.
 */
#include "core/com/update/apply_script.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "core/com/update/messages.hpp"
#include "core/platform/command.hpp"
#include "core/platform/process_start.hpp"
#include "core/platform/shell_quote.hpp"

namespace vandrelle::com::update {

namespace fs = std::filesystem;

namespace {

using platform::shell_single_quote;

// Puts a line feed between items and none at the end, so {"a", "b"} gives "a\nb". An empty list
// gives an empty string, over which the script's for loops run zero times.
std::string join_lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '\n';
    out += item;
  }
  return out;
}

// Everything but the placeholders is fixed text. The lists are one word each with IFS a line feed
// and globbing off, so names with spaces or quotes stay whole. A line of the lists could still hold
// a name with a line feed: the extraction keeps such names, so the staged list trims them and the
// loops test every item with -e before touching it.
constexpr std::string_view kScript = R"(#!/bin/sh
set -u
INSTALL_ROOT={install_root}
UPDATE_ROOT={update_root}
STAGING_ROOT="$UPDATE_ROOT/staging"
BACKUP_ROOT="$UPDATE_ROOT/backup"
STAGED_ITEMS={staged}
MANAGED_ITEMS={managed}
PROGRAM_PROCESSES={processes}
IFS='
'
set -f

# True while the pid still names the process that was recorded (same start time).
same_process() {{
  want=$2
  stat_line=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat_line=${{stat_line##*) }}
  IFS=' '
  set -- $stat_line
  IFS='
'
  [ "${{20:-}}" = "$want" ]
}}

sleep 1
for entry in $PROGRAM_PROCESSES; do
  pid=${{entry%%:*}}
  start=${{entry#*:}}
  tries=0
  while same_process "$pid" "$start" && [ "$tries" -lt 12 ]; do
    sleep 1
    tries=$((tries + 1))
  done
  if same_process "$pid" "$start"; then
    kill "$pid" >/dev/null 2>&1
  fi
done
sleep 1

do_update() {{
  mkdir -p "$BACKUP_ROOT" || return 1
  for item in $MANAGED_ITEMS; do
    if [ -e "$BACKUP_ROOT/$item" ]; then
      rm -rf "$BACKUP_ROOT/$item" || return 1
    fi
    if [ -e "$INSTALL_ROOT/$item" ]; then
      mv "$INSTALL_ROOT/$item" "$BACKUP_ROOT/$item" || return 1
    fi
  done
  for item in $STAGED_ITEMS; do
    if [ -e "$INSTALL_ROOT/$item" ]; then
      rm -rf "$INSTALL_ROOT/$item" || return 1
    fi
    if [ -e "$STAGING_ROOT/$item" ]; then
      mv "$STAGING_ROOT/$item" "$INSTALL_ROOT/$item" || return 1
    fi
  done
  chmod +x "$INSTALL_ROOT/Vandrelle" >/dev/null 2>&1
  chmod +x "$INSTALL_ROOT/Vandrelle.AppImage" >/dev/null 2>&1
  return 0
}}

rollback() {{
  for item in $MANAGED_ITEMS; do
    if [ -e "$BACKUP_ROOT/$item" ]; then
      rm -rf "$INSTALL_ROOT/$item" >/dev/null 2>&1
      mv "$BACKUP_ROOT/$item" "$INSTALL_ROOT/$item" >/dev/null 2>&1
    fi
  done
}}

if do_update; then
  rm -rf "$STAGING_ROOT" >/dev/null 2>&1
  : >"$UPDATE_ROOT/installed"
  rm -f "$UPDATE_ROOT/apply.lock" >/dev/null 2>&1
else
  rollback
  rm -f "$UPDATE_ROOT/apply.lock" >/dev/null 2>&1
  exit 1
fi

cd "$INSTALL_ROOT" || exit 1
{environment}
{restart}
exit 0
)";

// The script's same_process compares this number as text. It cuts /proc/{pid}/stat after the last
// ") ", because a program name may itself hold spaces and parentheses. That removes fields 1 and
// 2, so field 3 becomes $1 and the start time, field 22, becomes $20.
std::optional<std::uint64_t> start_ticks(pid_t pid) { return platform::process_start_ticks(pid); }

// Entries in environ end with a NUL byte, hence the delimiter. The whole "NAME=value" must match,
// so a longer path with the same beginning does not count. A file that cannot be opened gives
// false.
bool environ_names(pid_t pid, std::string_view assignment) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0'))
    if (entry == assignment) return true;
  return false;
}

}  // namespace

// Staged names are included so that whatever they replace is in the backup first. A program name
// that the package lacks is still moved out of the install root.
std::vector<std::string> managed_items(const std::vector<std::string>& staged) {
  std::vector<std::string> items = staged;
  for (const auto name : msg::kProgramNames) items.emplace_back(name);
  std::sort(items.begin(), items.end());
  // A repeat would destroy the backup: the script's second pass over the same name would find it
  // in "backup", delete it there, and find nothing left in the install root to move. std::unique
  // drops only neighbours, so the sort has to come first.
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

std::expected<std::string, UpdateError> build_update_script(const UpdateContext& context,
                                                            std::string_view version,
                                                            const std::vector<std::string>& staged,
                                                            const ScriptInputs& inputs) {
  const fs::path program = context.install_root / "Vandrelle";
  // Only this kind is checked, and before any script exists. A lookup that fails with an error
  // counts as missing too.
  if (context.kind == PackageKind::standard) {
    std::error_code ec;
    if (!fs::exists(program, ec))
      return std::unexpected(
          UpdateError{fmt::format(fmt::runtime(msg::kRestartTargetMissing), path_text(program)), {}});
  }
  // Already quoted here, so the uses below must insert it as it is; quoting it again would put
  // literal quotes into the path.
  const std::string root = shell_single_quote(path_text(context.install_root));
  std::vector<std::string> processes;
  // One word per process, such as "4120:88213", which the script splits at the colon into pid and
  // start time.
  for (const auto& process : inputs.processes)
    processes.push_back(fmt::format("{}:{}", process.pid, process.start_ticks));
  std::vector<std::string> environment{"export VANDRELLE_LAUNCH_CWD=" + root};
  for (const auto& [name, value] : inputs.environment)
    environment.push_back(fmt::format("export {}={}", name, shell_single_quote(value)));
  // As root, the script starts only the daemon: a desktop program started here would run as root.
  // The daemon restarts the desktop program as the real user itself (see restart_desktop_program).
  const std::string arguments = inputs.elevated ? " --vandrelle-desktop-backend" : "";
  // The trailing "&" lets the script go on to its "exit 0" while the program runs.
  std::string restart;
  if (context.kind == PackageKind::appimage) {
    restart =
        fmt::format("nohup {}{} >/dev/null 2>&1 &",
                    shell_single_quote(path_text(context.install_root / "Vandrelle.AppImage")), arguments);
  } else {
    restart = fmt::format("VANDRELLE_LAUNCH_CWD={} nohup {}{} >/dev/null 2>&1 &", root,
                          shell_single_quote(path_text(program)), arguments);
  }
  // Values are quoted as single shell words, while environment and restart go in bare because they
  // are commands. Literal braces in the template are doubled for fmt; braces inside an inserted
  // path are not read again as placeholders.
  return fmt::format(kScript, fmt::arg("install_root", root),
                     fmt::arg("update_root", shell_single_quote(path_text(update_folder(context, version)))),
                     fmt::arg("staged", shell_single_quote(join_lines(staged))),
                     fmt::arg("managed", shell_single_quote(join_lines(managed_items(staged)))),
                     fmt::arg("processes", shell_single_quote(join_lines(processes))),
                     fmt::arg("environment", join_lines(environment)), fmt::arg("restart", restart));
}

std::expected<void, UpdateError> write_update_script(const fs::path& script, const std::string& text) {
  std::error_code ec;
  fs::create_directories(script.parent_path(), ec);
  if (ec) return std::unexpected(UpdateError{ec.message(), {}});
  {
    // The inner block closes the file before its mode is changed and before a shell can read it. A
    // failed open also ends in the check below, since writing to such a stream leaves it failed.
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes buffered text out now, so that a full disk shows in the stream's state while it can
    // still be reported.
    out.flush();
    if (!out)
      return std::unexpected(
          UpdateError{fmt::format(fmt::runtime(msg::kScriptWriteFailed), path_text(script)), {}});
  }
  if (::chmod(script.c_str(), 0755) != 0)
    return std::unexpected(UpdateError{fmt::format(fmt::runtime(msg::kScriptChmodFailed), path_text(script)),
                                       std::strerror(errno)});
  return {};
}

// Answers once the script is started, not once it has installed anything. The outcome shows later
// in the update folder, where "installed" appears only after do_update succeeded.
std::expected<pid_t, UpdateError> spawn_update_script(const fs::path& script, const fs::path& cwd) {
  // A session of its own and no inherited descriptor: the script outlives the daemon and whatever
  // signals reach its group, and the daemon's listening sockets, held by the script and by the
  // program it restarts, would keep the ports busy and send the new daemon to other ports.
  platform::Command command("nohup", {"/bin/sh", script.string()});
  command.cwd = cwd;
  auto started = platform::start_detached(std::move(command));
  if (!started)
    return std::unexpected(UpdateError{fmt::format(fmt::runtime(msg::kSpawnFailed), path_text(script)),
                                       std::strerror(started.error())});
  return *started;
}

std::vector<RecordedProcess> installation_processes(const UpdateContext& context) {
  std::vector<RecordedProcess> found;
  // The caller is recorded without looking at its program file, and the scan below skips it so
  // that it is not listed twice.
  if (const auto own = start_ticks(::getpid())) found.push_back({::getpid(), *own});
  std::error_code ec;
  // The exe links in /proc hold resolved paths, so an install root reached through a symbolic link
  // would never match unless it were resolved as well.
  const fs::path program = fs::weakly_canonical(context.install_root / "Vandrelle", ec);
  // An AppImage runs from a mounted image, so its exe link does not name the .AppImage file; the
  // runtime's APPIMAGE variable does.
  const std::string appimage = "APPIMAGE=" + (context.install_root / "Vandrelle.AppImage").string();
  // An error while reading /proc ends the scan, and the processes found so far are still returned.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == ::getpid()) continue;
    // Kept apart from ec, which would end the loop: processes may exit during the scan, and the
    // links of other users' processes may be unreadable.
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    const bool ours = (!link_ec && exe == program) ||
                      (context.kind == PackageKind::appimage && environ_names(pid, appimage));
    if (!ours) continue;
    // A process that has gone by now has no start time and is left out; the script could not tell
    // it from a later one with the same pid.
    if (const auto ticks = start_ticks(pid)) found.push_back({pid, *ticks});
  }
  return found;
}

// The names are fixed here and are valid shell variable names, which matters because
// build_update_script quotes only the values.
std::vector<std::pair<std::string, std::string>> restart_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"VANDRELLE_REAL_UID", "VANDRELLE_REAL_GID", "VANDRELLE_REAL_USER",
                           "VANDRELLE_REAL_HOME", "VANDRELLE_ELEVATED"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0' && base::is_valid_utf8(value)) out.emplace_back(name, value);
  }
  return out;
}

}  // namespace vandrelle::com::update
