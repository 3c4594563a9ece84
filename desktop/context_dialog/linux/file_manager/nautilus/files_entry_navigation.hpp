// Driving a GNOME Files window built with GTK 4 (GNOME Files 43 and later) back to a folder and an
// item. GTK 4 gives its widgets no accessible ids and marks no tab current, so the GTK 3 route of
// nautilus_navigation.hpp finds nothing to hold on to; this route works as a user does instead: the
// window's own "win.enter-location" action (Ctrl+L when the window does not offer it) opens the
// location entry, the folder is written into it through the accessibility tree, Return accepts it,
// the entry opened again shows where the window arrived, its close button hides it, and the item
// is selected through the file view's Selection interface.
//
// Written against `DialogAccess` and `KeyInput` (keyboard_navigation.hpp), so its decisions are
// driven on a fixture; the real forms are in atspi_dialog_access.hpp.
//
// Safety: a window with several tabs is not driven at all, since GTK 4 does not tell which one
// the search came from and the entry acts on the current one. Every key goes only while the
// window is ACTIVE and the focus lies inside it (`DialogAccess::keys_may_go`), Return only while
// the location entry itself has the focus, and only after the folder went into that entry; no text
// is typed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/dialog_recognition.hpp"
#include "desktop/context_dialog/linux/dialog_runtime.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/core/context_session.hpp"

namespace vandrelle::desktop::context_dialog {

class DialogAccess;
class KeyInput;

inline constexpr std::string_view kFilesEnterLocation = "win.enter-location";
inline constexpr std::string_view kFilesNoLocationEntry = "Files did not open its location entry.";
inline constexpr std::string_view kFilesSeveralTabs =
    "This GNOME Files window has several tabs and does not tell which one the search came from, so it was "
    "left as it is.";

// How long the entry may take to take the focus once asked, the folder to arrive after Return, and
// the item's row to appear in the file view; each ends at the caller's deadline when that is sooner.
inline constexpr auto kFilesEntryWindow = std::chrono::seconds(3);
inline constexpr auto kFilesArrivalWindow = std::chrono::seconds(3);

// The tabs of a GTK 4 GNOME Files window in its snapshot: the nodes libadwaita names "AdwTab".
std::size_t files_tab_count(std::span<const DialogNode> nodes);

// Shows `directory` (an absolute path) in the window and selects `item` there when given. Fails
// with `kFilesSeveralTabs`, the texts of
// nautilus_navigation.hpp for an entry that refused the folder, a folder not reached and an item not
// selected, `kFilesNoLocationEntry`, or the texts of the focus guard, the reactivation and the
// keyboard. Blocking; every wait goes through `DialogAccess::pause`.
std::expected<void, DialogError> navigate_files_by_entry(Deadline deadline, DialogAccess& window,
                                                         KeyInput& keys, const FileManagerTarget& target,
                                                         const std::string& directory,
                                                         const std::optional<std::string>& item);

}  // namespace vandrelle::desktop::context_dialog
