// The keyboard route's real parts: a dialog reached over the accessibility bus, keys sent through
// the desktop portal's remote-desktop keyboard, and the process-wide keyboard session that every
// key-sending operation holds for its whole run.
//
// Blocking; call from a worker thread (the file dialog worker), never the GTK main thread.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/atspi_failure.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/context_dialog/linux/keyboard_navigation.hpp"
#include "desktop/window_inspection/atspi_call.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::portal {
struct KeyboardError;
struct RemoteDesktopSession;
}  // namespace vandrelle::desktop::portal

namespace vandrelle::desktop::context_dialog {

inline constexpr std::size_t kDialogSnapshotLimit = 500;
inline constexpr std::string_view kNotReactivated =
    "The desktop could not reactivate the original file dialog. ";

// The nodes below `root` breadth first, a level at a time (every call of a level in flight at once,
// the order that of a plain queue), lists, tables, trees and menus not entered; the walk stops once
// more than `limit` nodes were seen and says so. Past the deadline: the dialog operation's time-out text.
struct LevelWalk {
  std::vector<DialogNode> nodes;
  bool hit_node_limit = false;
  bool stopped_early = false;
};
// With `enough`, the walk also stops after a level once `enough` holds for the nodes seen so far
// (`stopped_early` then says so).
std::expected<LevelWalk, DialogError> walk_levels(
    atspi::Loop& loop, atspi::Connection& bus, const AccessibleRef& root, Deadline deadline,
    std::size_t limit, const std::function<bool(const std::vector<DialogNode>&)>& enough = {});

// `DialogAccess` on `window` through `bus`; every call is issued on `loop` and bounded by its
// deadline. Borrows the loop and the connection, which must outlive it.
class AtspiDialogAccess final : public DialogAccess {
 public:
  AtspiDialogAccess(atspi::Loop& loop, atspi::Connection& bus, std::string window);
  const std::string& window() const override { return window_; }
  // Breadth first a level at a time (every call of a level in flight at once), 500 nodes at most.
  std::expected<std::vector<DialogNode>, DialogError> snapshot(Deadline deadline) override;
  // The snapshot's walk stopped after the first level at which `enough` holds for the nodes seen;
  // a walk that ran to its end is kept for the window as `snapshot` keeps it, one stopped early is
  // not (its nodes are only the first levels).
  std::expected<LevelWalk, DialogError> snapshot_until(
      Deadline deadline, const std::function<bool(const std::vector<DialogNode>&)>& enough);
  bool has_state(const std::string& node, std::uint32_t state) override;
  bool is_gone(const std::string& node) override;
  std::optional<std::vector<std::string>> interfaces(const std::string& node) override;
  std::vector<std::string> children(const std::string& node) override;
  std::string name(const std::string& node) override;
  void grab_focus(const std::string& node) override;
  void do_first_action(const std::string& node) override;
  bool do_named_action(const std::string& node, std::string_view action) override;
  // The names of the node's actions in index order; empty when it offers none or the call failed.
  std::vector<std::string> action_names(const std::string& node);
  std::expected<bool, DialogError> select_child(const std::string& list, int index) override;
  std::expected<bool, DialogError> is_child_selected(const std::string& list, int index) override;
  std::expected<std::optional<std::string>, DialogError> parent(const std::string& node) override;
  std::expected<int, DialogError> index_in_parent(const std::string& node) override;
  std::expected<std::string, DialogError> text(const std::string& node) override;
  bool set_text_contents(const std::string& node, const std::string& text) override;
  // The same node still named like the captured title, focused through the accessibility tree,
  // else the window bridge and, on KDE, a KWin script naming only this window asked to activate
  // it; then up to 20 checks 25 ms apart.
  std::expected<void, DialogError> reactivate(const CapturedFileDialog& dialog) override;
  // With a field: the window ACTIVE and the field FOCUSED. Without: the window ACTIVE and a focused
  // node among the window's latest walk, else among a fresh one.
  std::expected<void, DialogError> keys_may_go(const std::optional<std::string>& field) override;
  std::vector<DialogNode> latest_walk() override { return last_nodes_; }
  void pause(std::chrono::milliseconds pause) override;

 private:
  // A method answering one boolean; takes `params` (a floating reference) in every case.
  std::expected<bool, DialogError> ask_bool(const std::string& node, const char* interface,
                                            const char* method, GVariant* params);

  // The check of `keys_may_go` without a field on the given nodes of this window.
  std::expected<void, DialogError> focus_among(const std::vector<DialogNode>& nodes);

  atspi::Loop& loop_;
  atspi::Connection& bus_;
  std::string window_;
  // The latest walk of the window (this object's, else the process's latest one of the same
  // window), for `keys_may_go` and `latest_walk`.
  std::vector<DialogNode> last_nodes_;
};

inline constexpr std::string_view kNoKeyboardPortal =
    "This desktop offers no portal to send keys through, so this window cannot be driven from here.";
// The failure to get a keyboard session as the user reads it: a desktop without a portal is said in
// a sentence; any other failure keeps its own text.
std::string keyboard_unavailable_text(const portal::KeyboardError& error);

// Brings the dialog (or file-manager) window to the front when it is not the active window, under
// the name it has now; never fails: the steps that follow check the window themselves.
void ensure_dialog_active(atspi::Loop& loop, atspi::Connection& bus, const CapturedFileDialog& dialog);

// `KeyInput` on a started session, which must outlive it; dropping forgets the process's session.
class PortalKeyInput final : public KeyInput {
 public:
  explicit PortalKeyInput(const portal::RemoteDesktopSession& session) : session_(session) {}
  std::expected<void, DialogError> press(std::span<const std::uint32_t> chord) override;
  std::expected<void, DialogError> type(std::string_view text) override;
  void drop_session() override;

 private:
  const portal::RemoteDesktopSession& session_;
};

// Runs `drive` with the process's keyboard session held for its whole run: waits for the session's
// lock (failing with "File dialog operation timed out. Please try again." once `deadline` passes),
// asks the desktop for a session on first use (its failure is the answer) and keeps it for later
// operations. `drive` gets the keys of that session; its `drop_session` forgets the session.
// On an X11 session whose desktop offers no portal, `drive` gets keys sent through XTest instead,
// each one only while a window of `target_pid` is the active one (0: that check is left out).
std::expected<void, DialogError> with_keyboard_session(
    Deadline deadline, std::uint32_t target_pid,
    const std::function<std::expected<void, DialogError>(KeyInput&)>& drive);

// The whole keyboard route on an open accessibility connection: waits for the process's keyboard
// session (its own deadline running), asks the desktop for one on first use, then drives the dialog.
std::expected<void, DialogError> set_location_by_keyboard(atspi::Loop& loop, atspi::Connection& bus,
                                                          Deadline deadline, const CapturedFileDialog& dialog,
                                                          const std::string& path);

// The same for a plain thread: its own loop and accessibility connection, stopped at `deadline`
// with "File dialog operation timed out. Please try again.".
std::expected<void, DialogError> set_location_by_keyboard(Deadline deadline, const CapturedFileDialog& dialog,
                                                          const std::string& path);

}  // namespace vandrelle::desktop::context_dialog
