// Driving one Dolphin window back to a folder, and to an item in it, the way a user would: the
// window brought to the front, its tab checked, Ctrl+L, the folder written into the location field
// through the accessibility tree, Return, Ctrl+L again to read where the window arrived, Escape,
// and the item selected through the file view's Selection interface.
//
// Written against `DialogAccess` and `KeyInput` (keyboard_navigation.hpp) so that its decisions
// are driven on a fixture; the real forms are in atspi_dialog_access.hpp.
//
// Safety: keys go to whatever has the focus, so before each key, and before text goes into the
// field, the window must still be ACTIVE with its recorded tab current (`verify_original_focus`)
// and the focus must lie inside the window's snapshot (`DialogAccess::keys_may_go`); Return and
// Escape go only while the location field itself has the focus. Text is written into that field
// only, never typed, and Return follows only a text that went into it. A key that the keyboard
// itself fails to send (not one the safety check held back) makes the next operation ask the
// desktop for a new keyboard session, as the file dialogs' keyboard route does.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/dialog_runtime.hpp"
#include "desktop/core/context_session.hpp"

namespace vandrelle::desktop::context_dialog {

class DialogAccess;
class KeyInput;

inline constexpr std::string_view kFileManagerLocationNotSet =
    "Could not set the original file manager location.";
inline constexpr std::string_view kFileManagerNotArrived =
    "The original file manager did not reach the requested directory.";
inline constexpr std::string_view kFileManagerNoLocationField =
    "The file manager location field is unavailable.";
inline constexpr std::string_view kFileManagerTabClosed = "The original file manager tab has closed.";
inline constexpr std::string_view kFileManagerTabNotRestored =
    "Could not restore the original file manager tab.";
inline constexpr std::string_view kFileManagerHiddenTab =
    "The original hidden tab can no longer be identified.";
// "The original file manager could not select {item}."
std::string file_manager_not_selected_text(std::string_view item);

// How long the location field may take to take the focus after Ctrl+L, and how long the view may
// take to list and select the item after Escape; both end at the caller's deadline when sooner.
// Dolphin builds the field and its accessible node only after the key: on a busy machine that took
// over a second.
inline constexpr auto kLocationFieldWindow = std::chrono::seconds(3);
inline constexpr auto kItemSelectionWindow = std::chrono::seconds(3);

// After Ctrl+L (sent only when the window may take keys): the one focused editable field of the
// window that is no search field, looked for every 30 ms within the location-field window; a
// failed pass is only retried. "The file manager location field is unavailable." at the end.
std::expected<std::string, DialogError> focus_file_manager_location_field(Deadline deadline,
                                                                          DialogAccess& window,
                                                                          KeyInput& keys,
                                                                          const FileManagerTarget& target);

// The route once the keyboard session is held and `directory` resolved (`resolve_target_directory`):
// shows `directory` in the target window and, with `select_target`, selects the last component of
// `path` there ("Invalid selection name" when it has none or it is no valid UTF-8, found only after
// the window was moved). Fails with the texts above, those of the focus guard, the reactivation,
// the keyboard and of failed calls. Blocking; every wait goes through `DialogAccess::pause`.
//
// Dolphin's views offer no Selection interface with some styles; then `select_by_bus` (when given)
// is asked once to select `path` through Dolphin's own window object, and the row of that name
// must then report SELECTED.
using DolphinBusSelect = std::function<std::expected<void, DialogError>(const std::string& path)>;
std::expected<void, DialogError> navigate_dolphin(Deadline deadline, DialogAccess& window, KeyInput& keys,
                                                  const FileManagerTarget& target,
                                                  const std::string& directory, const std::string& path,
                                                  bool select_target,
                                                  const DolphinBusSelect& select_by_bus = {});

}  // namespace vandrelle::desktop::context_dialog
