// The pure parts of putting a location into a file dialog by keyboard: the texts derived from the
// chosen path, the key sequences, and the checks made right before any synthetic key goes out.
// Keys go to whatever has the focus, so they may only be sent while the captured dialog is the
// active window and the focused node lies inside the dialog's own snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context_dialog/dialog_error.hpp"

namespace vandrelle::desktop::context_dialog {

struct KeyboardLocationTexts {
  std::string folder;       // the target's folder (its parent for a file), invalid UTF-8 replaced
  std::string entry_text;   // the folder without trailing "/" and with one "/" added; "/" for the root
  std::string picker_text;  // the folder without trailing "/"; "/" for the root
  std::string file_name;    // a file target's last component; empty for folders and invalid UTF-8
  bool operator==(const KeyboardLocationTexts&) const = default;
};
KeyboardLocationTexts keyboard_location_texts(std::string_view path, bool target_is_file);

// X keysyms pressed together in order and released in reverse.
inline constexpr std::uint32_t kCtrlL[] = {0xffe3, 0x006c};
inline constexpr std::uint32_t kCtrlA[] = {0xffe3, 0x0061};
inline constexpr std::uint32_t kBackSpace[] = {0xff08};
inline constexpr std::uint32_t kReturn[] = {0xff0d};
inline constexpr std::uint32_t kEscape[] = {0xff1b};

inline constexpr std::string_view kDialogNotActive =
    "The original file dialog is no longer the active window; typing was stopped.";
inline constexpr std::string_view kFocusOutsideDialog =
    "The keyboard focus is outside the original file dialog; typing was stopped.";

// What is known right before a key is sent: whether the dialog window has the ACTIVE state, the
// focused node (accessibility reference in key form; none when no node reports the focus) and the
// nodes of the dialog's latest snapshot.
struct KeyTargetView {
  bool dialog_active = false;
  std::optional<std::string> focused_node;
  std::span<const std::string> snapshot_nodes;
};
std::expected<void, DialogError> check_keys_may_go(const KeyTargetView& view);

// Return confirms the location only when the text went into the location field itself: after
// typed text there is no way to know what received it, so Return is not pressed.
bool return_after_location_text(bool set_through_field);

}  // namespace vandrelle::desktop::context_dialog
