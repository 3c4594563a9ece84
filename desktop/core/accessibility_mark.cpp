#include "desktop/core/accessibility_mark.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "base/atomic_file.hpp"
#include "core/daemon/owner_watch.hpp"
#include "desktop/core/desktop_log.hpp"

namespace vandrelle::desktop {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

fs::path accessibility_mark_path() {
  const fs::path folder = per_user_state_folder();
  return folder.empty() ? fs::path() : folder / kAccessibilityMarkName;
}

bool write_accessibility_mark(const fs::path& mark) {
  const auto self = daemon::own_process_name();
  if (mark.empty() || !self) return false;
  return base::write_file_atomic(mark, *self + "\n").has_value();
}

void clear_accessibility_mark(const fs::path& mark) {
  if (mark.empty()) return;
  const auto text = base::read_file(mark);
  const auto self = daemon::own_process_name();
  if (!text || !self || trimmed(*text) != *self) return;
  std::error_code ec;
  fs::remove(mark, ec);
}

bool accessibility_left_on_by_earlier_run(const fs::path& mark) {
  if (mark.empty()) return false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(mark, ec))) return false;
  const auto text = base::read_file(mark);
  // A mark that names a running process is that instance's own (several may run): it stays on.
  return !text || !daemon::open_named_process(trimmed(*text));
}

void remove_stale_accessibility_mark(const fs::path& mark) {
  std::error_code ec;
  if (!mark.empty()) fs::remove(mark, ec);
}

}  // namespace vandrelle::desktop
