/*
 * Decides whether a captured window may be driven again and prepares the KWin script that brings
 * it forward. The script's text and its file are made separately: the text comes back as a string,
 * which `KWinScriptFile::create` can write to disk. That file lasts as long as the object owning
 * its path, so the object must outlive any use of the script.
 */
#include "desktop/context_dialog/linux/reactivation.hpp"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::desktop::context_dialog {

// The order of the arguments does not matter. "Save" matches "Save - Draft", but not "Saved",
// because the rest "d" starts with no separator.
bool titles_match(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::string_view shorter = a.size() < b.size() ? a : b;
  const std::string_view longer = a.size() < b.size() ? b : a;
  if (shorter.empty() || !longer.starts_with(shorter)) return false;
  const std::string_view rest = longer.substr(shorter.size());
  return rest.starts_with(" \u2014 ") || rest.starts_with(" \u2013 ") || rest.starts_with(" - ");
}

std::expected<void, DialogError> check_same_dialog(bool same_node, std::string_view captured_title,
                                                   std::string_view current_name) {
  // With a captured title, an empty current name counts as changed, since an empty string matches
  // only another empty one.
  if (!same_node || (!captured_title.empty() && !titles_match(captured_title, current_name)))
    return dialog_failure(DialogFailure::gone, kDialogClosedOrChanged);
  return {};
}

bool is_kde_desktop(std::optional<std::string_view> current_desktop, bool kde_full_session_set) {
  const std::string lower = base::ascii_lower(current_desktop.value_or(""));
  return lower.find("kde") != std::string::npos || lower.find("plasma") != std::string::npos ||
         kde_full_session_set;
}

std::expected<std::string, DialogError> kwin_activation_script(std::uint32_t pid, std::string_view title,
                                                               std::optional<std::uint64_t> window_id) {
  std::string test;
  // The id wins when present, and the title is then left out of the test.
  if (window_id) {
    test = fmt::format("w.windowId === {}", *window_id);
    if (pid != 0) test += fmt::format(" && w.pid === {}", pid);
  } else if (pid != 0 && !title.empty()) {
    // Quoting turns the title into a string literal, so quotes or backslashes in it cannot end the
    // literal early.
    test = fmt::format("w.pid === {} && w.caption === {}", pid, vandrelle::json::quote(title));
  } else {
    return dialog_failure(DialogFailure::not_reactivated, kNoWindowToActivate);
  }
  // Doubled braces are fmt escapes for single ones. With zero or several matches the script does
  // nothing.
  return fmt::format(
      "const matches = workspace.windowList().filter(w => {}); if (matches.length === 1) {{ "
      "matches[0].minimized = "
      "false; workspace.activeWindow = matches[0]; }}",
      test);
}

std::expected<KWinScriptFile, DialogError> KWinScriptFile::create(const std::filesystem::path& folder,
                                                                  std::string_view text) {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::uniform_int_distribution<int> pick(0, 61);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = "vandrelle-dialog-";
    for (int i = 0; i < 6; ++i) name += letters[pick(rng)];
    name += ".js";
    const std::filesystem::path path = folder / name;
    const base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      // `O_EXCL` makes a taken name fail with `EEXIST`; only that error is worth another random
      // name.
      if (errno == EEXIST) continue;
      return dialog_failure(DialogFailure::storage, std::strerror(errno));
    }
    // Owns the path before the first write, so a failed write below also removes the partial file.
    KWinScriptFile file(path);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return dialog_failure(DialogFailure::storage, std::strerror(errno));
      // A write may be short: after 200 of 300 bytes, the next starts at offset 200.
      done += static_cast<std::size_t>(n);
    }
    return file;
  }
  return dialog_failure(DialogFailure::storage, "No free script file name");
}

KWinScriptFile::~KWinScriptFile() {
  // A moved-from object has an empty path, so only the final owner deletes the file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace vandrelle::desktop::context_dialog
