#include "core/com/hotkey/builtin_hotkeys.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/text_case.hpp"
#include "core/com/hotkey/x11_global_keys.hpp"
#include "core/http/json_body.hpp"
#include "core/platform/command.hpp"
#include "core/platform/real_user.hpp"
#include "core/platform/session_launch.hpp"
#include "core/settings/config_file.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::com::hotkey {

namespace {

constexpr std::string_view kLogTarget = "hotkey";

std::mutex g_status_mutex;
std::optional<HotkeyStatus> g_status;  // guarded by g_status_mutex; none: the initial record

std::mutex g_targets_mutex;
std::map<std::uint32_t, std::string> g_targets;  // guarded by g_targets_mutex

std::atomic<bool> g_started{false};
std::atomic<bool> g_disabled{false};

std::mutex g_facility_mutex;
// Filled at most once and never destroyed: the event thread serves presses until the process ends.
X11GlobalKeys* g_facility = nullptr;  // guarded by g_facility_mutex

std::string runtime_dir() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::vector<StatusItem> items_from_rows(const std::vector<settings::HotKeyItem>& rows,
                                        std::string_view status, std::string_view message) {
  std::vector<StatusItem> out;
  for (const auto& row : rows)
    out.push_back({row.name, row.hot_key, row.param, normalize_hotkey(row.hot_key), std::string(status),
                   std::string(message)});
  return out;
}

std::optional<std::vector<settings::HotKeyItem>> rows_from_settings() {
  // The settings record as the daemon read it at its first use.
  const auto& config = settings::config_lazy();
  if (!config) return std::nullopt;
  return config->hot_keys;
}

}  // namespace

std::string normalize_hotkey(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = trim_ascii(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    piece = base::ascii_lower(piece);
    if (piece == "win" || piece == "cmd" || piece == "meta" || piece == "windows" || piece == "command")
      piece = "super";
    else if (piece == "option")
      piece = "alt";
    if (!out.empty()) out += '+';
    out += piece;
  }
  return out;
}

std::expected<std::uint32_t, HotkeyError> parse_normalized_hotkey(std::string_view normalized) {
  std::uint32_t modifiers = 0;
  std::optional<std::uint8_t> key;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    std::size_t end = normalized.find('+', start);
    if (end == std::string_view::npos) end = normalized.size();
    const std::string_view piece = normalized.substr(start, end - start);
    start = end + 1;
    if (piece == "ctrl" || piece == "control") {
      modifiers |= 0x0008;
    } else if (piece == "alt") {
      modifiers |= 0x0001;
    } else if (piece == "shift") {
      modifiers |= 0x0200;
    } else if (piece == "super") {
      modifiers |= 0x2000;
    } else if (piece.size() == 1 && piece[0] >= 'a' && piece[0] <= 'z' && !key) {
      key = static_cast<std::uint8_t>(19 + (piece[0] - 'a'));
    } else if (piece == "`" && !key) {
      key = 0;
    } else {
      return hotkey_failure(HotkeyFailure::unreadable,
                            fmt::format("Unsupported key '{}' in hotkey '{}'", piece, normalized));
    }
  }
  if (!key)
    return hotkey_failure(HotkeyFailure::unreadable, fmt::format("Hotkey '{}' names no key", normalized));
  return (modifiers << 16) | *key;
}

void start_builtin_hotkeys(BuiltinHotkeyEnv env) {
  if (g_disabled) return;
  const auto rows = env.rows();
  if (!rows || rows->empty()) return;
  if (g_started.exchange(true)) return;
  if (!env.register_id) {
    env.error_line(fmt::format("Failed to init hotkey manager: {}", env.init_error));
    g_started = false;
    return;
  }
  HotkeyStatus status;
  {
    std::lock_guard lock(g_targets_mutex);
    for (const auto& row : *rows) {
      StatusItem item{row.name, row.hot_key, row.param, normalize_hotkey(row.hot_key), "", ""};
      if (row.name != "default_page" && row.name != "current_path") {
        item.status = "unsupported";
        item.message = fmt::format("Unsupported hotkey action '{}'.", row.name);
      } else if (auto id = parse_normalized_hotkey(item.normalized); !id) {
        env.error_line(fmt::format("Invalid hotkey '{}': {}", row.hot_key, id.error().message));
        item.status = "failed";
        item.message = id.error().message;
        ++status.failed_count;
      } else if (auto registered = env.register_id(*id); !registered) {
        env.error_line(
            fmt::format("Failed to register hotkey '{}': {}", row.hot_key, registered.error().message));
        item.status = "failed";
        item.message = registered.error().message;
        ++status.failed_count;
      } else {
        g_targets[*id] = row.param;
        item.status = "registered";
        ++status.registered_count;
      }
      status.items.push_back(std::move(item));
    }
  }
  status.provider = "builtin";
  status.runtime_dir = runtime_dir();
  status.started = status.registered_count > 0;
  {
    std::lock_guard lock(g_status_mutex);
    g_status = std::move(status);
  }
  std::lock_guard lock(g_targets_mutex);
  if (g_targets.empty()) g_started = false;
}

void prepare_user_session_environment(const platform::RealUser& user,
                                      const std::filesystem::path& runtime_root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!user.name.empty()) {
    ::setenv("USER", user.name.c_str(), /*overwrite=*/0);
    ::setenv("LOGNAME", user.name.c_str(), 0);
  }
  if (user.home) {
    ::setenv("HOME", user.home->c_str(), 0);
    const fs::path cookie = fs::path(*user.home) / ".Xauthority";
    if (!std::getenv("XAUTHORITY") && fs::is_regular_file(cookie, ec))
      ::setenv("XAUTHORITY", cookie.c_str(), 0);
  }
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    const fs::path runtime = runtime_root / std::to_string(user.uid);
    if (fs::is_directory(runtime, ec)) {
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 0);
      const fs::path bus = runtime / "bus";
      if (fs::exists(fs::symlink_status(bus, ec)))
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
    }
  }
}

void prepare_hotkey_session_environment() {
  if (::geteuid() != 0) return;
  if (const auto user = platform::resolve_real_user()) prepare_user_session_environment(*user);
}

void start_builtin_hotkeys() {
  if (g_disabled) return;
  prepare_hotkey_session_environment();
  BuiltinHotkeyEnv env;
  env.rows = rows_from_settings;
  env.error_line = [](std::string line) { base::log(base::LogLevel::error, kLogTarget, line); };
  // The grabs and the press events: a press of a registered chord opens its target on the
  // facility's event thread (one listener for the process).
  std::lock_guard lock(g_facility_mutex);
  if (!g_facility) {
    auto facility = X11GlobalKeys::open([](const KeyChord& chord) {
      const auto target = builtin_target(chord.id());
      if (!target) return;
      if (auto opened = open_in_user_session(*target); !opened)
        base::log(base::LogLevel::error, kLogTarget,
                  "Failed to open hotkey target: " + opened.error().message);
    });
    if (facility)
      g_facility = facility->release();
    else
      env.init_error = facility.error().message;
  }
  if (g_facility) {
    X11GlobalKeys* keys = g_facility;
    env.register_id = [keys](std::uint32_t id) {
      return keys->register_chord({id >> 16, static_cast<std::uint8_t>(id & 0xff)});
    };
  }
  start_builtin_hotkeys(std::move(env));
}

void disable_builtin_hotkeys(const std::vector<settings::HotKeyItem>& rows) {
  g_disabled = true;
  HotkeyStatus status;
  status.provider = "native";
  status.runtime_dir = runtime_dir();
  status.items = items_from_rows(rows, "disabled", "Built-in hotkeys are disabled.");
  std::lock_guard lock(g_status_mutex);
  g_status = std::move(status);
}

void disable_builtin_hotkeys() {
  disable_builtin_hotkeys(rows_from_settings().value_or(std::vector<settings::HotKeyItem>{}));
}

HotkeyStatus hotkey_status(const std::vector<settings::HotKeyItem>& rows) {
  HotkeyStatus status;
  {
    std::lock_guard lock(g_status_mutex);
    if (g_status) status = *g_status;
  }
  if (status.items.empty())
    status.items = items_from_rows(rows, "pending", "Hotkeys have not been initialized yet.");
  status.runtime_dir = runtime_dir();
  return status;
}

std::optional<std::string> builtin_target(std::uint32_t id) {
  std::lock_guard lock(g_targets_mutex);
  const auto it = g_targets.find(id);
  if (it == g_targets.end()) return std::nullopt;
  return it->second;
}

std::string write_status_json(const HotkeyStatus& status) {
  json::Writer w;
  w.begin_object();
  w.member("started", status.started);
  w.member("provider", status.provider);
  w.member("runtime_dir", status.runtime_dir);
  w.member("registered_count", status.registered_count);
  w.member("failed_count", status.failed_count);
  w.key("items");
  w.begin_array();
  for (const StatusItem& item : status.items) {
    w.begin_object();
    w.member("name", item.name);
    w.member("hot_key", item.hot_key);
    w.member("param", item.param);
    w.member("normalized", item.normalized);
    w.member("status", item.status);
    w.member("message", item.message);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.str();
}

std::expected<void, HotkeyError> open_in_user_session(const std::string& target) {
  std::optional<platform::RealUser> user;
  if (::geteuid() == 0) {
    user = platform::resolve_real_user();
    // Root without a known desktop user would open the target as root: refuse instead.
    if (!user)
      return hotkey_failure(HotkeyFailure::no_user,
                            "The desktop user could not be resolved; nothing was opened");
  }
  std::string last;
  for (const auto& [program, args] :
       {std::pair<std::string, std::vector<std::string>>{"gio", {"open", target}},
        std::pair<std::string, std::vector<std::string>>{"xdg-open", {target}}}) {
    platform::Command command(program, args);
    command.in = platform::Stdio::null;
    if (user) {
      // The user's groups, gid and uid, and the user's session variables on the child only.
      platform::load_user_session_environment(command, *user);
      command.identity =
          platform::Identity{platform::user_groups(user->name, user->gid), user->gid, user->uid};
    }
    auto started = platform::spawn_detached(command);
    if (started) return {};
    last = fmt::format("{} failed: {}", program, started.error().message);
  }
  return hotkey_failure(HotkeyFailure::start, std::move(last));
}

http::Handler hotkey_status_handler() {
  return [](http::RequestContext& context) {
    const auto rows = rows_from_settings().value_or(std::vector<settings::HotKeyItem>{});
    http::reply_json(context.reply, write_status_json(hotkey_status(rows)));
  };
}

void reset_builtin_hotkeys_for_tests() {
  g_started = false;
  g_disabled = false;
  {
    std::lock_guard lock(g_status_mutex);
    g_status.reset();
  }
  std::lock_guard lock(g_targets_mutex);
  g_targets.clear();
}

}  // namespace vandrelle::com::hotkey
