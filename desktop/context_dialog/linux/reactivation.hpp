// Bringing the captured dialog (or file-manager window) back to the front before anything is
// typed into it: the checks that it is still the same window, the KDE test, and the KWin script
// that activates it. The script names one window only: a process id that is not zero together
// with the exact caption, or the window's id; a script that could match any window is never made,
// since keys sent next would go to whatever it activated.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/context_dialog/dialog_error.hpp"

namespace vandrelle::desktop::context_dialog {

inline constexpr std::string_view kDialogClosedOrChanged = "The original file dialog has closed or changed.";
inline constexpr std::string_view kNoWindowToActivate =
    "The original file dialog cannot be told apart from other windows; it was not activated.";

// Equal, or the shorter one non-empty, the longer one starting with it and going on with
// " — ", " – " or " - ".
bool titles_match(std::string_view a, std::string_view b);

// The window may be driven again only when it is the very node that was captured and its current
// name still matches the captured title (an empty captured title leaves only the node test).
std::expected<void, DialogError> check_same_dialog(bool same_node, std::string_view captured_title,
                                                   std::string_view current_name);

// XDG_CURRENT_DESKTOP (ASCII lower-cased) containing "kde" or "plasma", else KDE_FULL_SESSION set.
bool is_kde_desktop(std::optional<std::string_view> current_desktop, bool kde_full_session_set);

// The one-line KWin script that un-minimises and activates the single window matching the target.
std::expected<std::string, DialogError> kwin_activation_script(std::uint32_t pid, std::string_view title,
                                                               std::optional<std::uint64_t> window_id);

// A script file "vandrelle-dialog-XXXXXX.js" in `folder`, created exclusively (never following a
// link) with mode 0600 and deleted when this goes.
class KWinScriptFile {
 public:
  static std::expected<KWinScriptFile, DialogError> create(const std::filesystem::path& folder,
                                                           std::string_view text);
  KWinScriptFile(KWinScriptFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  KWinScriptFile& operator=(KWinScriptFile&&) = delete;
  ~KWinScriptFile();
  const std::filesystem::path& path() const { return path_; }
  std::string plugin_name() const { return path_.filename().string(); }

 private:
  explicit KWinScriptFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace vandrelle::desktop::context_dialog
