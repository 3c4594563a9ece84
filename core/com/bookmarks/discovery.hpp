// The bookmark sources of this machine: one BookmarkSource per browser profile whose bookmark store
// exists, found under one home folder in the fixed places where the Chromium-family browsers and
// Firefox keep their profiles (native, snap and flatpak packagings), plus the desktop user's default
// browser.
//
// Discovery only reads: a few small registry files ("Local State", "profiles.ini", "installs.ini"),
// a few folder listings and file tests. It keeps nothing between runs, reports no errors and never
// opens a bookmark store. Any thread may call it; several runs may overlap.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/bookmarks/bookmark_error.hpp"
#include "core/platform/real_user.hpp"
#include "core/records/bookmark_records.hpp"

namespace vandrelle::com::bookmarks {

// "Chrome", "Opera GX", ...: the label shown to the user and written as browser_label.
std::string_view browser_label(records::BrowserKind kind);
// "Chrome", "OperaGx", ...: the name that enters a source id.
std::string_view browser_kind_id_name(records::BrowserKind kind);

// XXH3-64 (seed 0) of kind name, NUL, install label, NUL, profile path, as 16 lower-case hex digits.
// Stable while browser, packaging and folder path stay the same.
std::string make_source_id(records::BrowserKind kind, std::string_view install,
                           std::string_view profile_path);

struct IniSection {
  std::string name;
  std::map<std::string, std::string> entries;  // a later key in the same section replaces the earlier
};
// Sections in file order (a name may repeat). Byte-order marks, blank lines and "#"/";" comments are
// skipped; entries before the first section are ignored. Never fails.
std::vector<IniSection> parse_ini_sections(std::string_view text);

// The sources under `home`, Chromium-family roots first, then Firefox roots, each in a fixed order;
// a later source with an id seen before is dropped. No home: no sources.
std::vector<records::BookmarkSource> discover_browser_profiles(
    const std::optional<std::filesystem::path>& home);

// The desktop user behind sudo or pkexec (not root), else the user that XDG_RUNTIME_DIR names
// ("/run/user/{uid}", uid not 0, known to the user database), else the owner of `path` when that is
// not root. Fails with "Unable to resolve non-root user".
std::expected<platform::RealUser, BookmarkError> resolve_desktop_user(const std::filesystem::path& path);

// The desktop user's home: the resolved user's home folder, else $HOME, else none.
std::optional<std::filesystem::path> discover_user_home();
// The sources under discover_user_home().
std::vector<records::BookmarkSource> discover_user_browser_profiles();

// Maps the text "xdg-settings get default-web-browser" prints ("google-chrome.desktop") to a kind.
std::optional<records::BrowserKind> browser_from_desktop_file(std::string_view text);

// The desktop user's default browser, asked of "xdg-settings" at most once per 60 seconds (a
// failed lookup is kept as well). Blocks while the program runs. Never fails.
std::optional<records::BrowserKind> find_default_browser();

}  // namespace vandrelle::com::bookmarks
