// Moving a file dialog that offers no location action (Qt and KDE dialogs, folder pickers) the
// way a user would: Ctrl+L, the folder written into the location field, Return, then the chosen
// file's name in the name field and its row selected. Folder pickers get the folder written into
// their path field and are never answered for the user.
//
// The route is written against two small interfaces so that its decisions can be driven on a
// fixture: `DialogAccess` (the accessibility queries on one dialog) and `KeyInput` (synthetic keys).
// They live here together because they exist only for this route. The real forms are in
// atspi_dialog_access.hpp.
//
// Safety: before every synthetic key the route asks `DialogAccess::keys_may_go`; keys go only while
// the dialog window is ACTIVE and the focused node lies inside its snapshot (for Return and typed
// text: is the very field the text was meant for). Text is never typed into whatever happens to
// have the focus, and Return is pressed only after the text went into the location field itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/dialog_recognition.hpp"
#include "desktop/context_dialog/linux/dialog_runtime.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"

namespace vandrelle::desktop::context_dialog {

inline constexpr std::string_view kDialogClosedUnexpectedly = "The original file dialog closed unexpectedly.";
inline constexpr std::string_view kClosedDuringDirectoryNavigation =
    "The file dialog closed unexpectedly during directory navigation.";
inline constexpr std::string_view kNoLocationField =
    "The file dialog did not show a location field after Ctrl+L; nothing was typed.";
inline constexpr std::string_view kLocationTypedNotConfirmed =
    "The folder was typed into the file dialog's location field; press Return in the dialog to go there.";
inline constexpr std::string_view kPickerRefusedFolder =
    "The folder picker did not accept the folder in its path field; nothing was typed.";
inline constexpr std::string_view kFocusNotOnField =
    "The keyboard focus left the file dialog's field; typing was stopped.";

inline constexpr std::string_view kNameNotKept = "Could not keep the typed file name in the file dialog.";

inline constexpr std::uint32_t kStateActive = 1, kStateFocused = 12;
inline constexpr std::string_view kEditableTextInterface = "org.a11y.atspi.EditableText";
inline constexpr std::string_view kSelectionInterface = "org.a11y.atspi.Selection";

// Accessibility operations on the one captured dialog. Nodes are references in key form. Queries
// that feed a decision answer a neutral value when the node or its application fails.
class DialogAccess {
 public:
  virtual ~DialogAccess() = default;
  virtual const std::string& window() const = 0;
  // The window's nodes breadth first, lists not entered; the walk's error text on failure.
  virtual std::expected<std::vector<DialogNode>, DialogError> snapshot(Deadline deadline) = 0;
  virtual bool has_state(const std::string& node, std::uint32_t state) = 0;
  // DEFUNCT, or the node cannot be reached.
  virtual bool is_gone(const std::string& node) = 0;
  // GetInterfaces; none when the call failed.
  virtual std::optional<std::vector<std::string>> interfaces(const std::string& node) = 0;
  virtual std::vector<std::string> children(const std::string& node) = 0;
  virtual std::string name(const std::string& node) = 0;
  // The answers of these two are ignored by every route, so they answer nothing.
  virtual void grab_focus(const std::string& node) = 0;
  virtual void do_first_action(const std::string& node) = 0;
  // Performs the node's action called `action`: true when the node offers it and it was done.
  // Toolkits name window actions as their menus do (GTK 4: "win.enter-location").
  virtual bool do_named_action(const std::string& node, std::string_view action) {
    (void)node, (void)action;
    return false;
  }
  // Selection.SelectChild and IsChildSelected on `list`: the answer, or the failed call's text.
  virtual std::expected<bool, DialogError> select_child(const std::string& list, int index) = 0;
  virtual std::expected<bool, DialogError> is_child_selected(const std::string& list, int index) = 0;
  // The Parent property (none for the null reference) and GetIndexInParent; the failed call's text.
  virtual std::expected<std::optional<std::string>, DialogError> parent(const std::string& node) = 0;
  virtual std::expected<int, DialogError> index_in_parent(const std::string& node) = 0;
  // Text.GetText(0, -1): the whole text, or the failed call's text.
  virtual std::expected<std::string, DialogError> text(const std::string& node) = 0;
  // SetTextContents, true only when the text reads back.
  virtual bool set_text_contents(const std::string& node, const std::string& text) = 0;
  // Brings the dialog back to the front; the reactivation's error text on failure.
  virtual std::expected<void, DialogError> reactivate(const CapturedFileDialog& dialog) = 0;
  // Whether a key may go now: the dialog ACTIVE and the focus inside its snapshot, and on
  // `field` itself when one is given. The refusal's text otherwise.
  virtual std::expected<void, DialogError> keys_may_go(const std::optional<std::string>& field) = 0;
  virtual void pause(std::chrono::milliseconds pause) = 0;
  // The window's nodes as last walked, maybe by an earlier operation (empty when none is known):
  // good for finding a node again, never for deciding that one is missing.
  virtual std::vector<DialogNode> latest_walk() { return {}; }
};

// Synthetic keys through the desktop's remote-desktop keyboard.
class KeyInput {
 public:
  virtual ~KeyInput() = default;
  virtual std::expected<void, DialogError> press(std::span<const std::uint32_t> chord) = 0;
  virtual std::expected<void, DialogError> type(std::string_view text) = 0;
  // Forgets the keyboard session, so that the next operation asks the desktop again.
  virtual void drop_session() = 0;
};

// A key that did not go out: the safety check refused it (`refused`, nothing was sent), or the
// keyboard itself failed. Only the latter says anything about the keyboard session.
struct KeyFailure {
  DialogError error;
  bool refused = false;
};
// `keys_may_go(field)` first, then the chord; nothing is sent when the check refuses.
std::expected<void, KeyFailure> press_when_safe(DialogAccess& access, KeyInput& keys,
                                                std::span<const std::uint32_t> chord,
                                                const std::optional<std::string>& field = std::nullopt);

// GetInterfaces of `node` lists `interface`; false also when the call failed.
bool offers_interface(DialogAccess& access, const std::string& node, std::string_view interface);

// The fields of `nodes` that can take a typed location right now: text or entry role, FOCUSED,
// offering EditableText, and no search field (an accessible id holding "search" in any case; the
// name is not looked at). None when a GetInterfaces call failed, since the fields then cannot be
// counted and one that looked single might have a twin.
std::optional<std::vector<std::string>> focused_location_fields(DialogAccess& access,
                                                                std::span<const DialogNode> nodes);

// The route after the keyboard session exists: reactivation, snapshot, then the folder-picker fill
// or Ctrl+L and the location field. `target_is_file` says whether `path` names a regular file.
std::expected<void, DialogError> navigate_by_keyboard(Deadline deadline, DialogAccess& access, KeyInput& keys,
                                                      const CapturedFileDialog& dialog, std::string_view path,
                                                      bool target_is_file);

// One search for the location field after Ctrl+L: the one focused editable field that is no search
// field, else the first editable field whose id names a location or path (it is given the focus).
std::optional<std::string> find_keyboard_location_entry(Deadline window_end, DialogAccess& access);

// Best effort and silent: the file name into the dialog's name field (typed only when the field
// refused it and still has the focus) and the row of that name selected in the first list holding it.
void fill_file_name_after_navigation(Deadline deadline, DialogAccess& access, KeyInput& keys,
                                     const std::string& file_name);

}  // namespace vandrelle::desktop::context_dialog
