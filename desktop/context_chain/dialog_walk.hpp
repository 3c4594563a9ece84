// Finding the file dialog the user is in on the accessibility bus: the applications' active or
// focused windows are walked breadth first (500 nodes at most, lists, tables, trees and menus not
// entered), and the one window that reads as a file dialog is captured with the folders open in
// file managers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop/context_dialog/context_capture.hpp"
#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/dialog_recognition.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/window_inspection/atspi_call.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::context_chain {

inline constexpr std::size_t kWalkNodeLimit = 500;
inline constexpr std::string_view kSecondDialog = "More than one file dialog reports itself active.";

struct WalkedTree {
  std::vector<context_dialog::DialogNode> nodes;  // in visiting order, root first
  bool hit_node_limit = false;
};

// Breadth first from `root`, a level at a time; a node whose role cannot be read is left out with
// its children. Past the deadline: the dialog operation's time-out text. At the node limit the walk
// stops and says so.
std::expected<WalkedTree, context_dialog::DialogError> walk_accessible_tree(
    atspi::Loop& loop, atspi::Connection& bus, const AccessibleRef& root, context_dialog::Deadline deadline);

// The one active file dialog of another process than `own_pid`, or none; "More than one file
// dialog reports itself active." when two windows read as one. The open folders are not read here.
// A GNOME Files or Dolphin window is not walked when it is a frame and every frame of its process
// is a browsing window by the file manager's own count: such a window is never a file dialog.
// With `trace`, the time of each step (the bus, the survey, the window counts, the walks).
std::expected<std::optional<context_dialog::CapturedFileDialog>, context_dialog::DialogError>
find_active_file_dialog(context_dialog::Deadline deadline, std::uint64_t own_pid,
                        context_dialog::CaptureTrace* trace = nullptr);

// The worker's capture operation: the dialog above, with the folders open in file managers read
// beside it; logs its steps' times in one line.
void install_dialog_capture();

}  // namespace vandrelle::desktop::context_chain
