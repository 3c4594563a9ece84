#include "core/com/openfile/reveal.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "core/com/openfile/open_in_session.hpp"
#include "core/http/request_paths.hpp"
#include "core/http/text_codec.hpp"
#include "core/platform/command.hpp"
#include "core/platform/session_launch.hpp"

namespace vandrelle::com::openfile {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kHandlers = {{
    {"nautilus.desktop", "nautilus"},
    {"org.gnome.Nautilus.desktop", "nautilus"},
    {"caja-folder-handler.desktop", "caja"},
    {"nemo.desktop", "nemo"},
    {"io.elementary.files.desktop", "pantheon-files"},
    {"thunar.desktop", "thunar"},
    {"Thunar.desktop", "thunar"},
    {"dolphin.desktop", "dolphin"},
    {"org.kde.dolphin.desktop", "dolphin"},
}};

// A query that hangs (a stuck session bus) must not hold the request for ever.
constexpr std::chrono::seconds kQueryLimit{10};

std::optional<std::string> default_folder_handler(const std::optional<platform::RealUser>& user) {
  platform::Command query("xdg-mime", {"query", "default", "inode/directory"});
  query.in = platform::Stdio::null;
  query.err = platform::Stdio::null;
  platform::clean_child_environment(query, user);
  auto ran = platform::run_captured(std::move(query), kQueryLimit);
  if (!ran || ran->timed_out || ran->status != 0 || !base::is_valid_utf8(ran->out)) return std::nullopt;
  return std::string(http::trim_unicode(ran->out));
}

}  // namespace

std::optional<std::string_view> file_manager_for_handler(std::string_view handler) {
  if (handler.empty()) return std::nullopt;
  for (const auto& [id, program] : kHandlers)
    if (id == handler) return program;
  return std::nullopt;
}

std::expected<void, OpenError> reveal_in_file_manager(const fs::path& path) {
  std::optional<platform::RealUser> user;
  if (::geteuid() == 0) {
    user = platform::resolve_real_user();
    if (!user) return open_failure(OpenFailure::no_user, "Unable to resolve real user");
  }
  std::error_code ec;
  fs::path shown = fs::canonical(path, ec);
  if (ec) shown = fs::absolute(path, ec).lexically_normal();
  std::optional<OpenError> kept_error;
  if (const auto handler = default_folder_handler(user)) {
    if (const auto program = file_manager_for_handler(*handler)) {
      platform::Command command{std::string(*program), {"--select", "--", shown.string()}};
      command.remove("LD_LIBRARY_PATH");
      command.remove("GIO_MODULE_DIR");
      command.remove("GSETTINGS_BACKEND");
      command.in = platform::Stdio::null;
      // Started as the user, it starts where the user is at home, not in the daemon's folder.
      std::error_code home_ec;
      command.cwd = user && user->home && fs::is_directory(*user->home, home_ec) ? fs::path(*user->home)
                                                                                 : fs::path("/");
      platform::clean_child_environment(command, user);
      auto started = platform::spawn_detached(command);
      if (started) return {};
      kept_error =
          OpenError{OpenFailure::start, fmt::format("{} failed: {}", *program, started.error().message)};
    }
  }
  const fs::path parent = shown.has_parent_path() && shown != shown.root_path() ? shown.parent_path() : shown;
  auto opened = open_with_system_opener(http::utf8_lossy(parent.string()), std::nullopt, user);
  if (opened) return {};
  if (kept_error)
    return open_failure(kept_error->cause,
                        kept_error->message + "; fallback open parent failed: " + opened.error().message);
  return std::unexpected(opened.error());
}

}  // namespace vandrelle::com::openfile
