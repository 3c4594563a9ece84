#include "desktop/context_session.hpp"

#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/util/pinyin/pinyin.hpp"
#include "desktop/desktop_log.hpp"

namespace vandrelle::desktop {

using nlohmann::json;

namespace {

struct Pending {
  std::string window_label;
  std::string session_id;
};

struct Slots {
  std::mutex session_mutex;
  std::optional<ContextSession> session;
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

std::expected<ContextSession, std::string> session_copy(const std::string& session_id) {
  Slots& s = slots();
  std::lock_guard lock(s.session_mutex);
  if (!s.session) return std::unexpected(std::string("No active context session"));
  if (s.session->session_id != session_id) return std::unexpected(std::string("Context session expired"));
  return *s.session;
}

// Runs `work` on a thread of its own and waits at most `limit`; a late answer is dropped.
template <typename T>
std::expected<T, std::string> with_deadline(std::function<std::expected<T, std::string>()> work,
                                            std::chrono::milliseconds limit, std::string_view timeout_text) {
  auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto future = promise->get_future();
  try {
    std::thread([promise, work = std::move(work)] {
      try {
        promise->set_value(work());
      } catch (const std::exception& e) {
        promise->set_value(std::unexpected(std::string(e.what())));
      }
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("File dialog worker is unavailable"));
  }
  if (future.wait_for(limit) != std::future_status::ready) return std::unexpected(std::string(timeout_text));
  return future.get();
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string_view action_name(ContextItemAction action) {
  return action == ContextItemAction::open ? "open" : "locate";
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

json to_json(const ContextSession& session) {
  json out = json::object();
  out["session_id"] = session.session_id;
  out["mode"] = mode_name(session.mode);
  out["title"] = session.title;
  out["scope_path"] = session.scope_path;
  out["open_paths"] = session.open_paths;
  out["has_dialog_target"] = session.dialog_target.has_value();
  out["file_manager"] = session.file_manager ? json(*session.file_manager) : json(nullptr);
  return out;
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

void store_context_session(ContextSession session, std::optional<std::string> pending_window_label) {
  Slots& s = slots();
  const std::string id = session.session_id;
  {
    std::lock_guard lock(s.session_mutex);
    s.session = std::move(session);
  }
  if (pending_window_label) {
    std::lock_guard lock(s.pending_mutex);
    s.pending = Pending{std::move(*pending_window_label), id};
  }
}

void clear_context_session(const std::string& session_id) {
  Slots& s = slots();
  std::lock_guard lock(s.session_mutex);
  if (s.session && s.session->session_id == session_id) s.session.reset();
}

void reset_context_sessions() {
  Slots& s = slots();
  {
    std::lock_guard lock(s.session_mutex);
    s.session.reset();
  }
  std::lock_guard lock(s.pending_mutex);
  s.pending.reset();
}

void set_context_session_services(ContextSessionServices services) {
  std::lock_guard lock(slots().services_mutex);
  slots().services = std::move(services);
}

std::expected<ContextSession, std::string> get_context_session(const std::string& session_id) {
  return session_copy(session_id);
}

std::expected<std::optional<ContextSession>, std::string> take_pending_context_session(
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
  std::lock_guard lock(s.session_mutex);
  if (!s.session || s.session->session_id != pending_id) {
    desktop_log(fmt::format("Pending context session id={} not found in current session store", pending_id));
    return std::optional<ContextSession>();
  }
  return std::optional<ContextSession>(*s.session);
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

std::expected<ContextOpenFolders, std::string> list_open_folders_for_session(const std::string& session_id,
                                                                             bool refresh) {
  auto session = session_copy(session_id);
  if (!session) return std::unexpected(session.error());
  std::vector<std::string> folders = session->open_paths;
  std::optional<std::string> message;
  if (refresh || session->mode != ContextSessionMode::dialog_search) {
    auto reader = services().read_open_folders;
    if (!reader) return std::unexpected(std::string("File dialog worker is unavailable"));
    auto read = with_deadline<OpenFolderRead>(std::move(reader), kOpenFoldersDeadline,
                                              "Reading open folders timed out");
    if (!read) return std::unexpected(read.error());
    folders = std::move(read->folders);
    message = std::move(read->message);
  }
  ContextOpenFolders out;
  out.session_id = session_id;
  out.message = std::move(message);
  for (std::string& path : open_folder_rows(session->scope_path, folders)) {
    ContextOpenPath row;
    row.search_pinyin = pinyin::to_pinyin(path);
    row.search_pinyin_initials = pinyin::to_pinyin_initials(path);
    row.path = std::move(path);
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::expected<void, std::string> navigate_dialog_target(const std::string& dialog_target,
                                                        const std::string& path) {
  if (!exists(path))
    return std::unexpected(std::string("The selected path no longer exists or is not valid."));
  auto navigate = services().navigate_dialog;
  if (!navigate) return std::unexpected(std::string("File dialog worker is unavailable"));
  auto done = with_deadline<std::monostate>(
      [navigate, dialog_target, path]() -> std::expected<std::monostate, std::string> {
        auto moved = navigate(dialog_target, path);
        if (!moved) return std::unexpected(moved.error());
        return std::monostate{};
      },
      kDialogNavigationDeadline, "File dialog navigation timed out");
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> switch_session_dialog_path(const std::string& session_id,
                                                            const std::string& path, bool keep_open) {
  auto session = session_copy(session_id);
  if (!session) return std::unexpected(session.error());
  if (session->mode != ContextSessionMode::switch_paths && session->mode != ContextSessionMode::dialog_search)
    return std::unexpected(std::string("Current context session does not support path switching"));
  if (path.empty()) return std::unexpected(std::string("Target path is empty"));
  if (std::find(session->open_paths.begin(), session->open_paths.end(), path) == session->open_paths.end())
    return std::unexpected(std::string("Target path is not part of the current context session"));
  if (!session->dialog_target)
    return std::unexpected(std::string("No dialog target is attached to this session"));
  if (auto done = navigate_dialog_target(*session->dialog_target, path); !done) return done;
  if (!keep_open) clear_context_session(session_id);
  return {};
}

std::expected<void, std::string> apply_session_selection(const std::string& session_id,
                                                         const std::string& path, bool confirm,
                                                         bool keep_open) {
  auto session = session_copy(session_id);
  if (!session) return std::unexpected(session.error());
  if (session->mode != ContextSessionMode::dialog_search)
    return std::unexpected(std::string("Current context session does not support dialog selection"));
  const std::string target(trim(path));
  if (target.empty()) return std::unexpected(std::string("Target path is empty"));
  if (!session->dialog_target)
    return std::unexpected(std::string("No dialog target is attached to this session"));
  if (auto done = navigate_dialog_target(*session->dialog_target, target); !done) return done;
  if (confirm || !keep_open) clear_context_session(session_id);
  return {};
}

std::expected<bool, std::string> dispatch_context_item_action(const std::string& session_id,
                                                              const std::string& path, bool is_folder,
                                                              ContextItemAction action) {
  const std::string target(trim(path));
  if (target.empty()) return std::unexpected(std::string("Target path is empty"));
  if (is_folder && !is_directory(target)) return std::unexpected(std::string("Target folder does not exist"));
  if (!is_folder && (!exists(target) || is_directory(target)))
    return std::unexpected(std::string("Target file does not exist"));
  const std::string_view name = action_name(action);
  std::optional<ContextSession> session;
  {
    Slots& s = slots();
    std::lock_guard lock(s.session_mutex);
    session = s.session;
  }
  if (!session) {
    desktop_log(fmt::format("Context item action fallback action={} reason=no_active_session requested={}",
                            name, session_id));
    return false;
  }
  if (session->session_id != session_id) {
    desktop_log(
        fmt::format("Context item action fallback action={} reason=session_mismatch requested={} current={}",
                    name, session_id, session->session_id));
    return false;
  }
  if (session->mode != ContextSessionMode::search) {
    desktop_log(fmt::format("Context item action fallback action={} reason=unsupported_mode mode={}", name,
                            mode_name(session->mode)));
    return false;
  }
  const bool reveal = action == ContextItemAction::locate || !is_folder;
  const std::string_view operation = reveal ? "reveal" : "open_folder";
  desktop_log(fmt::format("Context item action dispatch action={} operation={} path={} is_folder={}", name,
                          operation, target, is_folder));
  auto open = services().open_with_file_manager;
  // A session without a file manager that can be driven: the page opens the path its own way.
  if (!open || !session->file_manager) return false;
  auto handled = open(*session, target, reveal);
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
