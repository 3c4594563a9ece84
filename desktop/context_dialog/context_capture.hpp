// Reading what the user was working in when the context-search key was pressed: the focused file
// dialog (through the file dialog worker), else the folder of the active file manager, else
// nothing usable, turned into a context capture for the session store. Never fails: every failure
// becomes an unsupported session whose message the page shows.
//
// The active-window query, the file-manager window capture and the folder lookup of the shell
// helper belong to the accessibility and hot-key code; they are `CaptureServices` installed there.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/core/context_session.hpp"

namespace vandrelle::desktop::context_dialog {

struct CaptureControl {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  Deadline deadline = Clock::now() + std::chrono::seconds(20);
};
inline constexpr std::string_view kCaptureCancelled = "Linux context capture was cancelled.";
inline constexpr std::string_view kCaptureLate = "Linux context capture exceeded its 20 second deadline.";
std::optional<std::string> check_capture_control(const CaptureControl& control);

struct ActiveWindowInfo {
  std::string title;
  std::string executable_path;
  std::string application_name;
};
// The application name trimmed, else the executable's last component when valid UTF-8, else none.
std::optional<std::string> context_source_app(const ActiveWindowInfo& window);

inline constexpr std::string_view kUnsupportedDialog =
    "This file dialog did not expose a supported GTK/Qt file chooser through Accessibility.";
inline constexpr std::string_view kUnsupportedFileManager =
    "No supported Linux file manager path could be detected from the active window.";
// The fixed message for a window title when nothing usable was found.
std::string_view unsupported_message_for_title(std::string_view title);

struct ShellFolder {
  std::string folder;
  std::optional<std::string> source_app;
  FileManagerKind kind = FileManagerKind::other;
};

// The file-manager window a capture came from and, when the file manager's own account of that
// window already told it, the folder it shows (else the shell helper is asked).
struct FileManagerCapture {
  FileManagerTarget window;
  std::optional<std::string> folder;
};

struct CaptureServices {
  std::function<std::optional<ActiveWindowInfo>()> active_window;
  // The file-manager window the context came from, under its deadline.
  std::function<Awaited<FileManagerCapture>(Deadline)> capture_original_file_manager;
  // The active file manager's folder.
  std::function<std::expected<ShellFolder, DialogError>(const std::optional<CaptureControl>&,
                                                        const std::optional<ActiveWindowInfo>&,
                                                        const std::optional<std::string>& application_id)>
      run_shell_helper;
};
void set_capture_services(CaptureServices services);

// The worker's dialog capture, waited for in short slices so that a cancelled capture (a second
// key press) stops waiting at once; the worker finishes the request on its own.
std::expected<std::optional<DialogCapture>, DialogError> request_dialog_capture_cancellable(
    Deadline deadline, const std::shared_ptr<std::atomic<bool>>& cancel);

inline constexpr auto kFileManagerCaptureLimit = std::chrono::seconds(2);
// The file-manager capture's time: 2 s, or less when the control's deadline comes sooner.
Clock::duration file_manager_capture_limit(const std::optional<CaptureControl>& control,
                                           Clock::time_point now = Clock::now());

// How long the steps of one capture took, in the order they ended, for the log line that follows
// a key press and for the bench: where the time before the context window opens goes.
struct CaptureStep {
  std::string_view name;  // a constant: "window", "dialog", "file_manager", "folder", ...
  Clock::duration took;
};
using CaptureTrace = std::vector<CaptureStep>;
// The steps as "name_ms=12.3" words joined by blanks, in order.
std::string trace_text(const CaptureTrace& trace);

// Times a capture's steps one after another into the caller's trace, when there is one; a step
// that comes again (one per application or window) adds to its first entry.
class StepClock {
 public:
  explicit StepClock(CaptureTrace* trace) : trace_(trace) {}
  void done(std::string_view step);

 private:
  CaptureTrace* trace_;
  Clock::time_point since_ = Clock::now();
};

// The capture; with `trace`, each step it ran is added to it with its time.
ContextCapture capture_linux_context(const std::optional<CaptureControl>& control,
                                     CaptureTrace* trace = nullptr);

}  // namespace vandrelle::desktop::context_dialog
