#include "desktop/core/context_session.hpp"

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/util/json/writer.hpp"
#include "core/util/pinyin/pinyin.hpp"
#include "desktop/core/desktop_entry.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"

namespace vandrelle::desktop {

using nlohmann::json;

namespace {

struct Pending {
  std::string window_label;
  std::string session_id;
};

struct Slots {
  std::mutex session_mutex;
  std::optional<ContextCapture> capture;
  std::mutex pending_mutex;
  std::optional<Pending> pending;
  std::mutex services_mutex;
  ContextSessionServices services;
};

Slots& slots() {
  static Slots s;
  return s;
}

ContextSessionServices services() {
  std::lock_guard lock(slots().services_mutex);
  return slots().services;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::atomic<std::uint64_t> next_context_session_id{1};

constexpr std::string_view kSlotBroken = "Failed to access context session state";

std::expected<ContextCapture, DesktopError> capture_copy(const std::string& session_id) {
  Slots& s = slots();
  std::lock_guard lock(s.session_mutex);
  if (!s.capture)
    return desktop_failure(DesktopError::Kind::not_found, std::string("No active context session"));
  if (s.capture->session.session_id != session_id)
    return desktop_failure(DesktopError::Kind::not_found, std::string("Context session expired"));
  return *s.capture;
}

std::string quoted_option(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view action_name(ContextItemAction action) {
  return action == ContextItemAction::open ? "Open" : "Locate";
}

}  // namespace

std::string_view mode_name(ContextSessionMode mode) {
  switch (mode) {
    case ContextSessionMode::search:
      return "search";
    case ContextSessionMode::switch_paths:
      return "switch_paths";
    case ContextSessionMode::dialog_search:
      return "dialog_search";
    case ContextSessionMode::unsupported:
      return "unsupported";
  }
  return "unsupported";
}

std::string_view mode_variant_name(ContextSessionMode mode) {
  switch (mode) {
    case ContextSessionMode::search:
      return "Search";
    case ContextSessionMode::switch_paths:
      return "SwitchPaths";
    case ContextSessionMode::dialog_search:
      return "DialogSearch";
    case ContextSessionMode::unsupported:
      return "Unsupported";
  }
  return "Unsupported";
}

json to_json(const ContextSession& session) {
  const auto text_or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  json out = json::object();
  out["session_id"] = session.session_id;
  if (session.action_token) out["action_token"] = *session.action_token;
  out["mode"] = mode_name(session.mode);
  out["title"] = session.title;
  out["scope_path"] = text_or_null(session.scope_path);
  out["open_paths"] = session.open_paths;
  out["message"] = text_or_null(session.message);
  out["source_app"] = text_or_null(session.source_app);
  out["switch_supported"] = session.switch_supported;
  return out;
}

std::string write_context_session_json(const ContextSession& session) {
  vandrelle::json::Writer w;
  const auto text_or_null = [&w](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v)
      w.string(*v);
    else
      w.null();
  };
  w.begin_object();
  w.key("session_id");
  w.string(session.session_id);
  if (session.action_token) {
    w.key("action_token");
    w.string(*session.action_token);
  }
  w.key("mode");
  w.string(mode_name(session.mode));
  w.key("title");
  w.string(session.title);
  text_or_null("scope_path", session.scope_path);
  w.key("open_paths");
  w.begin_array();
  for (const std::string& path : session.open_paths) w.string(path);
  w.end_array();
  text_or_null("message", session.message);
  text_or_null("source_app", session.source_app);
  w.key("switch_supported");
  w.boolean(session.switch_supported);
  w.end_object();
  return std::move(w).take();
}

json to_json(const ContextOpenFolders& folders) {
  json out = json::object();
  out["session_id"] = folders.session_id;
  json rows = json::array();
  for (const ContextOpenPath& row : folders.rows) {
    json r = json::object();
    r["path"] = row.path;
    r["search_pinyin"] = row.search_pinyin;
    r["search_pinyin_initials"] = row.search_pinyin_initials;
    rows.push_back(std::move(r));
  }
  out["rows"] = std::move(rows);
  out["message"] = folders.message ? json(*folders.message) : json(nullptr);
  return out;
}

std::expected<ContextSession, DesktopError> store_context_capture(ContextCapture capture) {
  Slots& s = slots();
  capture.session.session_id = std::to_string(next_context_session_id.fetch_add(1));
  ContextSession stored = capture.session;
  // A capture that is not stored must not be announced: the page would get a session that every
  // command then answers with "expired".
  try {
    std::lock_guard lock(s.session_mutex);
    s.capture = std::move(capture);
  } catch (const std::system_error&) {
    return desktop_failure(DesktopError::Kind::failed, std::string(kSlotBroken));
  }
  try {
    std::lock_guard lock(s.pending_mutex);
    s.pending = Pending{"contextsearch", stored.session_id};
  } catch (const std::system_error&) {
  }
  desktop_log(fmt::format("Stored context session id={} mode={} title={} scope_path={} open_paths={}",
                          stored.session_id, mode_variant_name(stored.mode), stored.title,
                          quoted_option(stored.scope_path), stored.open_paths.size()));
  return stored;
}

void store_context_session(ContextSession session, std::optional<std::string> pending_window_label,
                           ContextTarget target) {
  Slots& s = slots();
  const std::string id = session.session_id;
  ContextCapture capture{std::move(session), std::move(target)};
  {
    std::lock_guard lock(s.session_mutex);
    s.capture = std::move(capture);
  }
  if (pending_window_label) {
    std::lock_guard lock(s.pending_mutex);
    s.pending = Pending{std::move(*pending_window_label), id};
  }
}

void clear_context_session(const std::string& session_id) {
  Slots& s = slots();
  std::lock_guard lock(s.session_mutex);
  if (s.capture && s.capture->session.session_id == session_id) s.capture.reset();
}

void reset_context_sessions() {
  Slots& s = slots();
  {
    std::lock_guard lock(s.session_mutex);
    s.capture.reset();
  }
  std::lock_guard lock(s.pending_mutex);
  s.pending.reset();
}

void set_context_session_services(ContextSessionServices services) {
  std::lock_guard lock(slots().services_mutex);
  slots().services = std::move(services);
}

ContextSessionServices context_session_services() { return services(); }

std::expected<ContextSession, DesktopError> get_context_session(const std::string& session_id) {
  auto capture = capture_copy(session_id);
  if (!capture) return std::unexpected(capture.error());
  return std::move(capture->session);
}

std::expected<std::optional<ContextSession>, DesktopError> take_pending_context_session(
    const std::string& window_label, const std::optional<std::string>& session_id) {
  Slots& s = slots();
  std::string pending_id;
  {
    std::lock_guard lock(s.pending_mutex);
    if (!s.pending || s.pending->window_label != window_label ||
        (session_id && s.pending->session_id != *session_id)) {
      desktop_log(fmt::format("No pending context session available for window_label={}", window_label));
      return std::optional<ContextSession>();
    }
    pending_id = std::move(s.pending->session_id);
    s.pending.reset();
  }
  desktop_log(
      fmt::format("Consuming pending context session id={} for window_label={}", pending_id, window_label));
  std::lock_guard lock(s.session_mutex);
  if (!s.capture || s.capture->session.session_id != pending_id) {
    desktop_log(fmt::format("Pending context session id={} not found in current session store", pending_id));
    return std::optional<ContextSession>();
  }
  return std::optional<ContextSession>(s.capture->session);
}

std::string normalize_context_path(std::string_view path) {
  std::string_view t = path;
  while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
  if (t.empty()) return path == "/" ? std::string("/") : std::string();
  return std::string(t);
}

std::vector<std::string> open_folder_rows(std::string_view scope_path,
                                          const std::vector<std::string>& folders) {
  std::vector<std::string> rows;
  const auto add = [&](std::string_view path) {
    const std::string_view t = trim(path);
    if (t.empty() || std::find(rows.begin(), rows.end(), t) != rows.end()) return;
    rows.emplace_back(t);
  };
  add(scope_path);
  for (const std::string& folder : folders) add(folder);
  return rows;
}

std::expected<ContextOpenFolders, DesktopError> list_open_folders_for_session(const std::string& session_id,
                                                                              bool refresh) {
  auto session = get_context_session(session_id);
  if (!session) return std::unexpected(session.error());
  std::vector<std::string> folders = session->open_paths;
  std::optional<std::string> message;
  if (refresh || session->mode != ContextSessionMode::dialog_search) {
    auto reader = services().read_open_folders;
    if (!reader)
      return desktop_failure(DesktopError::Kind::failed, std::string("File dialog worker is unavailable"));
    auto read = reader();
    if (!read) return std::unexpected(read.error());
    folders = std::move(read->folders);
    message = std::move(read->message);
  }
  const std::string scope =
      session->scope_path ? normalize_context_path(trim(*session->scope_path)) : std::string();
  ContextOpenFolders out;
  out.session_id = session_id;
  out.message = std::move(message);
  for (std::string& path : open_folder_rows(scope, folders)) {
    ContextOpenPath row;
    row.search_pinyin = pinyin::to_pinyin(path);
    row.search_pinyin_initials = pinyin::to_pinyin_initials(path);
    row.path = std::move(path);
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::expected<void, DesktopError> navigate_file_dialog(std::uint64_t capture_id, const std::string& path) {
  const std::optional<std::string> local = file_uri_to_path(path);
  if (!local || !exists(*local))
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("The selected path no longer exists or is not valid."));
  auto navigate = services().navigate_dialog;
  if (!navigate)
    return desktop_failure(DesktopError::Kind::failed, std::string("File dialog worker is unavailable"));
  return navigate(capture_id, *local);
}

namespace {

// A copy of the capture of a session that may drive its dialog, or the first check's error.
std::expected<ContextCapture, DesktopError> dialog_capture(const std::string& session_id, bool switching) {
  auto capture = capture_copy(session_id);
  if (!capture) return std::unexpected(capture.error());
  const ContextSessionMode mode = capture->session.mode;
  if (switching && mode != ContextSessionMode::switch_paths && mode != ContextSessionMode::dialog_search)
    return desktop_failure(DesktopError::Kind::failed,
                           std::string("Current context session does not support path switching"));
  if (!switching && mode != ContextSessionMode::dialog_search)
    return desktop_failure(DesktopError::Kind::failed,
                           std::string("Current context session does not support dialog selection"));
  return capture;
}

}  // namespace

std::expected<void, DesktopError> switch_session_dialog_path(const std::string& session_id,
                                                             const std::string& path, bool keep_open) {
  auto capture = dialog_capture(session_id, true);
  if (!capture) return std::unexpected(capture.error());
  const std::string target = normalize_context_path(path);
  if (target.empty())
    return desktop_failure(DesktopError::Kind::arguments, std::string("Target path is empty"));
  const auto& open = capture->session.open_paths;
  const bool listed = std::any_of(open.begin(), open.end(), [&](const std::string& entry) {
    return normalize_context_path(entry) == target || entry == path;
  });
  if (!listed)
    return desktop_failure(DesktopError::Kind::arguments,
                           std::string("Target path is not part of the current context session"));
  const auto* dialog = std::get_if<FileDialogContextTarget>(&capture->target);
  if (!dialog)
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("No dialog target is attached to this session"));
  if (auto done = navigate_file_dialog(dialog->capture_id, target); !done) return done;
  if (!keep_open) clear_context_session(session_id);
  return {};
}

std::expected<void, DesktopError> apply_session_selection(const std::string& session_id,
                                                          const std::string& path, bool confirm,
                                                          bool keep_open) {
  auto capture = dialog_capture(session_id, false);
  if (!capture) return std::unexpected(capture.error());
  const std::string target(trim(path));
  if (target.empty())
    return desktop_failure(DesktopError::Kind::arguments, std::string("Target path is empty"));
  const auto* dialog = std::get_if<FileDialogContextTarget>(&capture->target);
  if (!dialog)
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("No dialog target is attached to this session"));
  if (auto done = navigate_file_dialog(dialog->capture_id, target); !done) return done;
  if (confirm || !keep_open) clear_context_session(session_id);
  return {};
}

std::expected<bool, DesktopError> dispatch_context_item_action(const std::string& session_id,
                                                               const std::string& path, bool is_folder,
                                                               ContextItemAction action) {
  const std::string target(trim(path));
  if (target.empty())
    return desktop_failure(DesktopError::Kind::arguments, std::string("Target path is empty"));
  if (is_folder && !is_directory(target))
    return desktop_failure(DesktopError::Kind::not_found, std::string("Target folder does not exist"));
  if (!is_folder && !is_regular_file(target))
    return desktop_failure(DesktopError::Kind::not_found, std::string("Target file does not exist"));
  const std::string_view name = action_name(action);
  ContextCapture capture;
  {
    Slots& s = slots();
    std::lock_guard lock(s.session_mutex);
    if (!s.capture) {
      desktop_log(fmt::format("Context item action fallback action={} reason=no_active_session requested={}",
                              name, session_id));
      return false;
    }
    if (s.capture->session.session_id != session_id) {
      desktop_log(fmt::format(
          "Context item action fallback action={} reason=session_mismatch requested={} current={}", name,
          session_id, s.capture->session.session_id));
      return false;
    }
    capture = *s.capture;
  }
  if (capture.session.mode != ContextSessionMode::search) {
    desktop_log(fmt::format("Context item action fallback action={} reason=unsupported_mode mode={}", name,
                            mode_variant_name(capture.session.mode)));
    return false;
  }
  const bool reveal = action == ContextItemAction::locate || !is_folder;
  const std::string_view operation = reveal ? "SelectTarget" : "NavigateToTarget";
  desktop_log(fmt::format("Context item action dispatch action={} operation={} path={} is_folder={}", name,
                          operation, target, is_folder));
  auto open = services().open_with_file_manager;
  // Without a file-manager driver the page opens the path through the backend's own routes.
  if (!open) return false;
  auto handled = open(capture, target, reveal);
  if (!handled) return std::unexpected(handled.error());
  desktop_log(fmt::format("Context item action result platform=linux action={} operation={} handled={}", name,
                          operation, *handled));
  return *handled;
}

void wait_file_manager_command(int child_pid, std::string label, std::string bin) {
  int status = 0;
  pid_t done = -1;
  while ((done = ::waitpid(child_pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done < 0) {
    desktop_log(fmt::format("Linux file manager command label={} bin={} wait failed: {}", label, bin,
                            std::strerror(errno)));
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  const std::string text =
      WIFEXITED(status)     ? fmt::format("exit status: {}", WEXITSTATUS(status))
      : WIFSIGNALED(status) ? fmt::format("signal: {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)))
                            : fmt::format("status {}", status);
  desktop_log(
      fmt::format("Linux file manager command label={} bin={} exited with status {}", label, bin, text));
}

}  // namespace vandrelle::desktop
