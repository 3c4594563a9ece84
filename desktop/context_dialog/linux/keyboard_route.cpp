/*
 * Derives the texts for a location field, a picker and a name field from one path, and decides
 * whether a key may go out, without touching the dialog itself.
 */
#include "desktop/context_dialog/linux/keyboard_route.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

// Every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = base::valid_utf8_sequence_length(text, at);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Resuming one byte later keeps any valid text that follows; two stray bytes in a row give
      // two replacement characters.
      ++at;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

// Stops at one character, so "///" becomes "/" and not an empty path.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

KeyboardLocationTexts keyboard_location_texts(std::string_view path, bool target_is_file) {
  KeyboardLocationTexts out;
  std::string_view folder = path;
  if (target_is_file) {
    const std::string_view trimmed = without_trailing_slashes(path);
    const std::size_t slash = trimmed.rfind('/');
    if (slash != std::string_view::npos) {
      // "/srv/a.txt" gives folder "/srv" and name "a.txt"; for "/a.txt" the slash is at 0, and the
      // substring would be empty, hence the explicit root.
      folder = slash == 0 ? std::string_view("/") : trimmed.substr(0, slash);
      const std::string_view name = trimmed.substr(slash + 1);
      if (base::is_valid_utf8(name)) out.file_name = std::string(name);
    }
  }
  out.folder = lossy_utf8(folder);
  const std::string_view bare = without_trailing_slashes(out.folder);
  out.picker_text = bare == "/" ? "/" : std::string(bare);
  // "/srv//" becomes "/srv/", while the root stays "/" rather than "//".
  out.entry_text = bare == "/" ? "/" : std::string(bare) + "/";
  return out;
}

std::expected<void, DialogError> check_keys_may_go(const KeyTargetView& view) {
  if (!view.dialog_active) return dialog_failure(DialogFailure::keys_refused, kDialogNotActive);
  // An unknown focus is refused like a foreign one, and testing it first guards the dereference.
  if (!view.focused_node || std::find(view.snapshot_nodes.begin(), view.snapshot_nodes.end(),
                                      *view.focused_node) == view.snapshot_nodes.end())
    return dialog_failure(DialogFailure::keys_refused, kFocusOutsideDialog);
  return {};
}

bool return_after_location_text(bool set_through_field) { return set_through_field; }

}  // namespace vandrelle::desktop::context_dialog
