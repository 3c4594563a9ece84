/*
 * Finds the folder shown in the active Linux file manager window and opens paths in a file
 * manager. For the folder, `run_shell_helper` first tries the registered Dolphin lookup, then runs
 * an embedded Python script over AT-SPI through `run_folder_helper`; a result counts only if it is
 * an existing directory. For opening, `open_with_file_manager` turns the capture's source
 * application into a kind, then a command line, and starts it, with false telling the caller to
 * use another way. The lookup is shared state behind a mutex and must be set before the Dolphin
 * route can succeed. A capture token, where given, limits the lookup and the script alike.
 */
#include "desktop/core/context/file_manager.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/platform/command.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"

// POSIX leaves this declaration to the program. posix_spawnp below passes it on, so the helper
// sees the same display and session bus settings as this process.
extern char** environ;

namespace vandrelle::desktop::context {

namespace {

// Strips ASCII white space whatever the locale is. The result is a view into the caller's text, so
// that text must outlive it; a blank input gives an empty view.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The helper's whole output on one descriptor, read without blocking.
void drain(int fd, std::string& out) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // An interrupted read is tried again. Nothing to read yet, end of output and other errors all
    // just return, since the caller learns from waitpid, not from here, that the helper has ended.
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

// The enum value is the index, so the names must stay in the order of the enum and a new kind
// needs its entry here.
std::string_view kind_name(FileManagerKind kind) {
  static constexpr std::string_view kNames[] = {"Dolphin", "Nautilus",      "Nemo",   "Thunar",
                                                "Caja",    "PantheonFiles", "Unknown"};
  return kNames[static_cast<int>(kind)];
}

std::string_view action_name(ContextItemAction action) {
  return action == ContextItemAction::NavigateToTarget ? "NavigateToTarget" : "SelectTarget";
}

// Looks for lower-case substrings, so "org.kde.Dolphin" is Dolphin. The space between the two
// names keeps a match from spanning both, and absent names count as empty. The first hit wins:
// executable "nemo" with application "Dolphin" gives Dolphin.
FileManagerKind detect_file_manager(const std::optional<std::string>& executable,
                                    const std::optional<std::string>& application) {
  const std::string joined =
      base::ascii_lower(executable.value_or("")) + " " + base::ascii_lower(application.value_or(""));
  const auto has = [&](std::string_view s) { return joined.find(s) != std::string::npos; };
  if (has("dolphin")) return FileManagerKind::Dolphin;
  if (has("nautilus")) return FileManagerKind::Nautilus;
  if (has("nemo")) return FileManagerKind::Nemo;
  if (has("thunar")) return FileManagerKind::Thunar;
  if (has("caja")) return FileManagerKind::Caja;
  if (has("pantheon") || has("io.elementary.files") || has("elementary"))
    return FileManagerKind::PantheonFiles;
  return FileManagerKind::Unknown;
}

// Picks the candidate whose last path part equals the window title without its application suffix:
// "Music - Dolphin" with /home/u/Docs and /home/u/Music gives /home/u/Music. With no match, or an
// empty title, the first candidate is the answer, so none is returned only for an empty list. Of
// two folders with the same last part, the earlier one wins.
std::optional<std::string> dolphin_title_folder(std::string_view title,
                                                const std::vector<std::string>& candidates) {
  std::string_view rest = trim(title);
  for (std::string_view suffix : {std::string_view(" \u2014 Dolphin"), std::string_view(" - Dolphin")}) {
    if (rest.ends_with(suffix)) {
      rest = trim(rest.substr(0, rest.size() - suffix.size()));
      break;
    }
  }
  if (candidates.empty()) return std::nullopt;
  if (rest.empty()) return candidates.front();
  for (const std::string& candidate : candidates) {
    const std::filesystem::path p(candidate);
    // A candidate such as "/" or one with a trailing slash has no file name and is compared as a
    // whole.
    std::string last = p.has_filename() ? p.filename().string() : candidate;
    if (!base::is_valid_utf8(last)) last = candidate;
    if (last == rest) return candidate;
  }
  return candidates.front();
}

// Success means that the process was started, not that the window opened. How it ended is known
// later, in the waiting thread, and never reaches this caller.
std::expected<void, DesktopError> spawn_file_manager_command(const std::string& label,
                                                             const std::string& program,
                                                             const std::vector<std::string>& args) {
  platform::Command command(program, args);
  command.in = command.out = command.err = platform::Stdio::null;
  const auto child = platform::start_command_errno(command);
  if (!child)
    return desktop_failure(DesktopError::Kind::process, fmt::format("{} failed to start {}: {}", label,
                                                                    program, std::strerror(child.error())));
  // std::thread copies the label and program, which the detached thread needs because it outlives
  // this call.
  try {
    // Not platform::spawn_detached: the waiting thread also logs how the file manager ended.
    std::thread(wait_file_manager_command, static_cast<int>(child->pid), label, program).detach();
  } catch (const std::system_error&) {
    // No waiting thread: the child runs on and is reaped with this process.
  }
  return {};
}

std::optional<FileManagerCommand> file_manager_command(FileManagerKind kind, const std::string& path,
                                                       ContextItemAction action) {
  std::string program;
  switch (kind) {
    case FileManagerKind::Nemo:
      program = "nemo";
      break;
    case FileManagerKind::Thunar:
      program = "thunar";
      break;
    case FileManagerKind::Caja:
      program = "caja";
      break;
    case FileManagerKind::PantheonFiles:
      program = "pantheon-files";
      break;
    // Until the native Dolphin and Nautilus routes are installed, they take the same command line.
    case FileManagerKind::Dolphin:
      program = "dolphin";
      break;
    case FileManagerKind::Nautilus:
      program = "nautilus";
      break;
    case FileManagerKind::Unknown:
      return std::nullopt;
  }
  // A relative path gets "./" in front so that a name beginning with a dash is not read as an
  // option: "-old" becomes "./-old".
  const std::string argument = path.starts_with('/') ? path : "./" + path;
  if (action == ContextItemAction::SelectTarget)
    return FileManagerCommand{"open_context_item(file)", program, {"--select", argument}};
  return FileManagerCommand{"open_context_item(folder)", program, {argument}};
}

// The answer is true or false; a failed start is not passed on as an error but logged with its
// reason, then turned into false. A capture that did not come from a file manager, or has no
// source application, gives false without a log line, because nothing was tried.
std::expected<bool, DesktopError> open_with_file_manager(const ContextCapture& capture,
                                                         const std::string& path, ContextItemAction action) {
  if (!std::holds_alternative<FileManagerContextTarget>(capture.target) || !capture.session.source_app)
    return false;
  const FileManagerKind kind = detect_file_manager(*capture.session.source_app, std::nullopt);
  const auto command = file_manager_command(kind, path, action);
  std::string reason = "Unsupported Linux file manager";
  if (command) {
    auto started = spawn_file_manager_command(command->label, command->program, command->args);
    if (started) return true;
    reason = started.error().message;
  }
  desktop_log(fmt::format("Linux context item fallback manager={} operation={} path={} reason={}",
                          kind_name(kind), action_name(action), path, reason));
  return false;
}

// Drops trailing slashes and backslashes, so "/home/u//" becomes "/home/u". The root is answered
// first because stripping would leave it empty; an empty result is what the callers here refuse as
// no folder.
std::string normalize_folder_path(std::string_view text) {
  if (text == "/") return "/";
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> folder_from_helper_output(std::string_view output) {
  output = trim(output);
  if (!output.starts_with("file://")) return std::string(output);
  output.remove_prefix(7);
  std::string out;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] != '%') {
      out += output[i];
      continue;
    }
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must exist: in "a%2" the index is 1 and the size 3, so 1 + 2 >= 3 refuses it,
    // while "a%20" passes.
    if (i + 2 >= output.size()) return std::nullopt;
    const int hi = hex(output[i + 1]), lo = hex(output[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked after decoding, because escapes such as %FF can form bytes that are not UTF-8.
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string helper_python() {
  // An elevated process never runs an interpreter named by its environment.
  const bool elevated = ::geteuid() == 0 || ::getuid() != ::geteuid();
  const char* named = std::getenv("PYTHON_BIN");
  if (!elevated && named != nullptr && named[0] != '\0') return named;
  // The system's own interpreter by its path: a virtual environment, conda or a version manager
  // first on PATH brings a python3 of its own, without the desktop's accessibility bindings.
  for (const char* system : {"/usr/bin/python3", "/bin/python3"})
    if (::access(system, X_OK) == 0) return system;
  return "python3";
}

// Runs the helper in its own process group and polls it until it exits, is cancelled or reaches
// `run.limit`. Its standard output is the result and its standard error serves the failure
// message. Returns past the polling loop, and those at a limit, have reaped the child, so no
// zombie is left.
std::expected<std::string, DesktopError> run_folder_helper(const HelperRun& run) {
  constexpr std::string_view kLabel = "linux_atspi_current_path";
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile. The copies that
  // dup2 makes as descriptors 1 and 2 do not carry the flag, so the helper keeps those.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return desktop_failure(DesktopError::Kind::process,
                           fmt::format("Failed to execute shell helper: {}", std::strerror(errno)));
  base::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return desktop_failure(DesktopError::Kind::process,
                           fmt::format("Failed to execute shell helper: {}", std::strerror(errno)));
  base::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: at the limit the helper and whatever it started go together. Started here
  // and not through platform::Command, which can give a session of its own but not a group inside
  // the caller's session (the helper keeps the caller's terminal and its signals).
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  // The pointers borrow the strings in `run.argv`, which stay alive through the call. The cast
  // only meets the C signature; the strings are not written to.
  for (const std::string& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns its error number, so `rc` and not errno goes into the message.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_write.reset();
  err_write.reset();
  if (rc != 0)
    return desktop_failure(DesktopError::Kind::process,
                           fmt::format("Failed to execute shell helper: {}", std::strerror(rc)));
  // Without this a read from a quiet helper would block in `drain`, and neither the deadline nor
  // the cancel flag would be looked at.
  for (int fd : {out_read.get(), err_read.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out, err;
  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  int status = 0;
  while (true) {
    // Emptied in every round: a helper that fills a pipe nobody reads would block in its write and
    // run into the time limit.
    drain(out_read.get(), out);
    drain(err_read.get(), err);
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      const std::string why = std::strerror(errno);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return desktop_failure(DesktopError::Kind::process,
                             fmt::format("Failed to poll shell helper: {}", why));
    }
    const bool cancelled = run.cancelled != nullptr && run.cancelled->load();
    if (cancelled || std::chrono::steady_clock::now() >= deadline) {
      // A negative pid addresses the whole group, whose id equals the helper's pid because the
      // group was set to 0 at the start. The single kill is the fallback; the waitpid after it
      // reaps the helper.
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // When cancel and deadline fall in the same round, it is reported as cancelled.
      if (cancelled)
        return desktop_failure(DesktopError::Kind::cancelled,
                               fmt::format("Linux shell helper cancelled label={}", kLabel));
      return desktop_failure(
          DesktopError::Kind::timed_out,
          fmt::format("Linux shell helper timed out label={} timeout_ms={}", kLabel, run.limit.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Output written between the last drain and the exit is still in the pipes; without this pass a
  // quick helper's answer could be lost.
  drain(out_read.get(), out);
  drain(err_read.get(), err);
  out_read.reset();
  err_read.reset();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = WIFEXITED(status) ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                              : fmt::format("signal: {}", WTERMSIG(status));
    return desktop_failure(DesktopError::Kind::process,
                           fmt::format("AT-SPI path helper exited with {}: {}", how, trim(err)));
  }
  if (trim(out).empty())
    return desktop_failure(DesktopError::Kind::process, std::string("Linux AT-SPI path is empty or invalid"));
  auto decoded = folder_from_helper_output(out);
  if (!decoded)
    return desktop_failure(DesktopError::Kind::process, std::string("Failed to decode AT-SPI path"));
  const std::string folder = normalize_folder_path(*decoded);
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec))
    return desktop_failure(DesktopError::Kind::process, std::string("Linux AT-SPI path is empty or invalid"));
  return folder;
}

std::string_view folder_helper_script() {
  // The raw string keeps the backslashes for Python and ends at the first closing mark, which the
  // script must not contain. Standard output is the result, so a stray print would become part of
  // the folder; messages belong on standard error. Either pyatspi or the gi binding may be
  // present, and the small accessors hide which one is.
  return R"PY(
import sys
try:
    import pyatspi
    Atspi = None
except Exception:
    pyatspi = None
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
    except Exception as exc:
        sys.stderr.write("atspi import failed: %s\n" % exc)
        sys.exit(1)

MANAGERS = {"dolphin", "org.kde.dolphin", "nautilus", "org.gnome.nautilus", "nemo", "caja", "thunar",
            "pcmanfm", "pcmanfm-qt"}
SKIP_ROLES = {31, 55, 65, 66, 95}

def desktop():
    return pyatspi.Registry.getDesktop(0) if pyatspi else Atspi.get_desktop(0)

def children(node):
    count = node.get_child_count() if Atspi else node.childCount
    for i in range(min(count, 500)):
        yield node.get_child_at_index(i) if Atspi else node.getChildAtIndex(i)

def states(node):
    s = node.get_state_set() if Atspi else node.getState()
    def has(name):
        if Atspi:
            return s.contains(getattr(Atspi.StateType, name))
        return s.contains(getattr(pyatspi, "STATE_" + name))
    return has

def role(node):
    r = node.get_role() if Atspi else node.getRole()
    return int(r)

def name(node):
    return (node.get_name() if Atspi else node.name) or ""

def text(node):
    try:
        if Atspi:
            t = node.get_text_iface()
            return Atspi.Text.get_text(t, 0, Atspi.Text.get_character_count(t)) if t else ""
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return ""

def search(node, depth):
    if depth > 7:
        return None
    try:
        has = states(node)
        if role(node) in SKIP_ROLES or not (has("SHOWING") and has("VISIBLE")) or has("DEFUNCT") \
                or has("MANAGES_DESCENDANTS"):
            return None
        value = name(node).strip()
        if value.startswith("/") or value.startswith("file://"):
            return value
        value = text(node).strip()
        if value.startswith("/") or value.startswith("file://"):
            return value
        for child in children(node):
            found = search(child, depth + 1)
            if found:
                return found
    except Exception:
        return None
    return None

def description(node):
    return (node.get_description() if Atspi else node.description) or ""

def selected(node):
    return states(node)("SELECTED")

NOT_ENTERED = {31, 55, 65, 66, 95, 98}

def walk(window, limit=500):
    """Every node below the window, lists, tables, trees and documents not entered; None past limit."""
    stack, nodes = [window], []
    while stack:
        if len(nodes) >= limit:
            return None
        node = stack.pop()
        nodes.append(node)
        if role(node) in NOT_ENTERED:
            continue
        kids = list(children(node))
        if len(kids) + len(stack) > limit - len(nodes):
            return None
        stack.extend(reversed(kids))
    return nodes

def nautilus_locations():
    """GNOME Files' own answer: each window's tab locations, asked without starting it."""
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync("org.gnome.Nautilus", "/org/freedesktop/FileManager1",
                          "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.freedesktop.FileManager1", "OpenWindowsWithLocations")),
                          GLib.VariantType("(v)"), Gio.DBusCallFlags.NO_AUTO_START, 250, None)
    return reply.unpack()[0]

def file_uri(path):
    from gi.repository import Gio
    return Gio.File.new_for_path(path).get_uri()

def display_name(uri):
    from gi.repository import Gio
    import gettext, os
    path = Gio.File.new_for_uri(uri).get_path() or ""
    if path.rstrip("/") == os.path.expanduser("~").rstrip("/"):
        return gettext.dgettext("nautilus", "Home")
    return os.path.basename(path.rstrip("/")) or path

def nautilus_folder(app, window):
    """The folder of a GNOME Files window: its path bars show labels, not paths."""
    try:
        windows = nautilus_locations()
    except Exception:
        return None
    title = name(window).strip()
    if not title or not windows:
        return None
    known = {uri.rstrip("/") for locations in windows.values() for uri in locations}
    nodes = None
    if any(len(locations) != 1 for locations in windows.values()):
        nodes = walk(window)
        if nodes is None:
            return None
        tabs = [n for n in nodes if role(n) == 37]
        if tabs:
            current = [t for t in tabs if selected(t)] or [t for t in tabs if name(t).strip() == title]
            paths = {description(t).strip() for t in current}
            if len(paths) != 1:
                return None
            path = paths.pop()
            if not path.startswith("/") or file_uri(path).rstrip("/") not in known:
                return None
            return file_uri(path)
    # GTK 4 builds of GNOME Files keep the current location in their location entry (named after
    # its widget type) even while the path bar is shown.
    for node in (nodes if nodes is not None else (walk(window) or [])):
        if role(node) in (61, 79) and name(node) == "NautilusLocationEntry":
            path = text(node).strip()
            if path.startswith("/") and file_uri(path).rstrip("/") in known:
                return file_uri(path)
    singles = {locations[0] for locations in windows.values() if len(locations) == 1}
    if len(singles) == 1:
        uri = next(iter(singles))
        return uri if uri.startswith("file:///") else None
    if any(not uri.startswith("file:///") for uri in singles):
        return None
    if sum(1 for w in children(app) if name(w).strip() == title) != 1:
        return None
    matches = [uri for uri in singles if display_name(uri) == title]
    return matches[0] if len(matches) == 1 else None

def main():
    try:
        top = desktop()
        apps = list(children(top))
    except Exception:
        sys.exit(1)
    for app in apps:
        try:
            app_name = name(app).strip().casefold()
            if app_name not in MANAGERS:
                continue
            for window in children(app):
                has = states(window)
                if not (has("ACTIVE") or has("FOCUSED")):
                    continue
                found = None
                if app_name in ("nautilus", "org.gnome.nautilus"):
                    found = nautilus_folder(app, window)
                found = found or search(window, 0)
                if found:
                    print(found)
                    sys.exit(0)
        except Exception:
            continue
    sys.exit(1)

main()
)PY";
}

namespace {

std::mutex g_dolphin_mutex;
DolphinLookup g_dolphin;  // guarded by g_dolphin_mutex

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool wayland_session() {
  // XDG_SESSION_TYPE decides alone when it is set, even if empty; WAYLAND_DISPLAY is asked only
  // without it, and then being set is enough.
  if (const auto type = env_text("XDG_SESSION_TYPE")) return base::ascii_lower(*type) == "wayland";
  return env_text("WAYLAND_DISPLAY").has_value();
}

bool kde_desktop() {
  if (const auto desktops = env_text("XDG_CURRENT_DESKTOP")) {
    std::string piece;
    // The added colon closes the last entry, so "ubuntu:KDE" is tested as "ubuntu" and "kde".
    // Entries must match whole: "kde-test" does not count.
    for (char c : *desktops + ":") {
      if (c == ':' || c == ';') {
        const std::string name = base::ascii_lower(trim(piece));
        if (name == "kde" || name == "plasma") return true;
        piece.clear();
      } else {
        piece += c;
      }
    }
  }
  const std::string full = base::ascii_lower(trim(env_text("KDE_FULL_SESSION").value_or("")));
  return full == "true" || full == "1";
}

// Gives the error to stop with, or none to go on; without a token there is no limit. Cancel is
// tested before the deadline, so it wins when both apply.
std::optional<DesktopError> check_token(const std::optional<CaptureToken>& token) {
  if (!token) return std::nullopt;
  if (token->cancelled != nullptr && token->cancelled->load())
    return DesktopError{DesktopError::Kind::cancelled, "Linux context capture was cancelled."};
  if (std::chrono::steady_clock::now() >= token->deadline)
    return DesktopError{DesktopError::Kind::timed_out,
                        "Linux context capture exceeded its 20 second deadline."};
  return std::nullopt;
}

// A step gets the smaller of its own budget and the time left: 2000 ms with 300 ms left gives 300.
// Past the deadline it is 0, never negative.
std::chrono::milliseconds within_token(std::chrono::milliseconds budget,
                                       const std::optional<CaptureToken>& token) {
  if (!token) return budget;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(token->deadline -
                                                                          std::chrono::steady_clock::now());
  return std::max(std::chrono::milliseconds(0), std::min(budget, left));
}

}  // namespace

void set_dolphin_lookup(DolphinLookup lookup) {
  std::lock_guard lock(g_dolphin_mutex);
  g_dolphin = std::move(lookup);
}

// Tries the Dolphin lookup when the hint, the window or the session points to it, then the AT-SPI
// script if `allow_atspi` permits. A failed lookup is logged and not fatal while the script may
// still run. The token is tested again before each slow step, so a cancelled capture does not
// start another one.
std::expected<ActiveFolderContext, DesktopError> run_shell_helper(const ShellHelperRequest& request) {
  if (auto stop = check_token(request.token)) return std::unexpected(*stop);
  std::optional<std::string> source_app, exe_name;
  if (request.window) {
    if (request.window->app_name && !trim(*request.window->app_name).empty())
      source_app = std::string(trim(*request.window->app_name));
    if (request.window->executable) {
      const std::string last = std::filesystem::path(*request.window->executable).filename().string();
      if (base::is_valid_utf8(last)) exe_name = last;
    }
  }
  // Two strengths of evidence: `indicated` means the window's own name or executable says Dolphin,
  // `guessed` merely that this is a KDE session on Wayland. Only the first makes a Dolphin failure
  // final when the script is not allowed.
  const bool indicated = base::ascii_lower(source_app.value_or("")).find("dolphin") != std::string::npos ||
                         base::ascii_lower(exe_name.value_or("")).find("dolphin") != std::string::npos;
  const bool guessed = !indicated && wayland_session() && kde_desktop();
  // A hint overrides both: "dolphin" forces the route, and another hint skips it even for a
  // Dolphin window.
  const bool dolphin_route = request.hint ? *request.hint == "dolphin" : (indicated || guessed);
  if (dolphin_route) {
    if (auto stop = check_token(request.token)) return std::unexpected(*stop);
    DolphinLookup lookup;
    {
      // Copied under the lock and called after it is released, so a slow lookup does not hold up
      // `set_dolphin_lookup`, and a lookup that calls it can't deadlock.
      std::lock_guard lock(g_dolphin_mutex);
      lookup = g_dolphin;
    }
    auto folder =
        lookup ? lookup(within_token(std::chrono::milliseconds(2000), request.token))
               : desktop_failure(DesktopError::Kind::not_found, "Dolphin window lookup is not available");
    if (!folder) {
      // The lookup's own error is returned only if the window is known to be Dolphin. After a
      // guess or a hint alone, the call ends in the general not-found error below.
      if (indicated && !request.allow_atspi) return std::unexpected(folder.error());
      desktop_log(fmt::format("Dolphin D-Bus path unavailable; trying AT-SPI fallback: {}", folder.error()));
    } else {
      const std::string path = normalize_folder_path(*folder);
      std::error_code ec;
      if (!path.empty() && std::filesystem::is_directory(path, ec))
        return ActiveFolderContext{path, source_app, FileManagerKind::Dolphin};
      if (indicated && !request.allow_atspi)
        return desktop_failure(DesktopError::Kind::failed,
                               std::string("Linux Dolphin path is empty or invalid"));
      desktop_log("Dolphin path is ambiguous or invalid; trying AT-SPI fallback");
    }
  }
  if (!request.allow_atspi)
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("No supported Linux file manager fast-path was detected"));
  if (auto stop = check_token(request.token)) return std::unexpected(*stop);
  // The limit is worked out after the Dolphin attempt, so the time it used is already taken off:
  // with 500 ms left on the token the script gets 500, not 800.
  HelperRun run{{helper_python(), "-c", std::string(folder_helper_script())},
                within_token(std::chrono::milliseconds(800), request.token),
                request.token ? request.token->cancelled : nullptr};
  auto folder = run_folder_helper(run);
  if (!folder) return std::unexpected(folder.error());
  return ActiveFolderContext{*folder, source_app, detect_file_manager(exe_name, source_app)};
}

// Uses a default request, and turns any failure into a log line and none, so callers can treat the
// folder as optional.
std::optional<ActiveFolderContext> capture_active_folder_context_fast() {
  auto context = run_shell_helper(ShellHelperRequest{});
  if (!context) {
    desktop_log(fmt::format("capture_active_folder_context_fast unavailable: {}", context.error()));
    return std::nullopt;
  }
  return *context;
}

}  // namespace vandrelle::desktop::context
