// The file dialog worker: one long-lived thread that captures the focused file dialog, puts a
// chosen path back into it and reads the folders open in file managers, one request at a time in
// arrival order, each on the dialog run time under the deadline its requester set. It keeps the
// captured dialog between a capture and the navigations that follow it, guarded by a generation
// number, so that a navigation never reaches a dialog other than the one its session captured.
//
// The operations themselves (reading the accessibility tree, driving the dialog) are
// `DialogOperations`, installed by the accessibility code; an operation that is not installed
// finds no dialog and no folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/dialog_runtime.hpp"

namespace vandrelle::desktop::context_dialog {

// The captured dialog: its window (accessibility reference in key form), caption and process id.
struct CapturedFileDialog {
  std::string window;
  std::string title;
  std::uint32_t pid = 0;
  bool operator==(const CapturedFileDialog&) const = default;
};

// Open folder paths and the warnings collected while reading them.
struct FileManagerLocations {
  std::vector<std::string> folders;
  std::vector<std::string> warnings;
};

struct FoundFileDialog {
  CapturedFileDialog dialog;
  FileManagerLocations locations;
};

struct OpenFolderList {
  std::vector<std::string> folders;
  std::optional<std::string> message;
  bool operator==(const OpenFolderList&) const = default;
};
struct DialogCapture {
  std::vector<std::string> open_paths;
  std::optional<std::string> message;
  std::uint64_t capture_id = 0;
  bool operator==(const DialogCapture&) const = default;
};

template <typename T>
using Awaited = boost::asio::awaitable<std::expected<T, DialogError>>;

struct DialogOperations {
  std::function<Awaited<std::optional<FoundFileDialog>>(Deadline)> capture_file_dialog;
  std::function<Awaited<std::monostate>(Deadline, CapturedFileDialog, std::string path)> set_dialog_location;
  std::function<Awaited<FileManagerLocations>(Deadline)> read_open_folders;
};
void set_dialog_operations(DialogOperations operations);
DialogOperations dialog_operations();

inline constexpr std::string_view kRequestTimedOut = "File dialog operation timed out. Please try again.";
inline constexpr std::string_view kDialogSessionExpired = "The original file dialog session has expired.";
inline constexpr std::string_view kNoOpenFolders = "No accessible open file manager folders were found.";

// Folders and warnings each kept at their first occurrence, in order; warnings joined with "\n".
OpenFolderList shape_open_folders_reply(const FileManagerLocations& locations);
// The same, with the no-folders text added to the warnings when no folder is left.
DialogCapture shape_capture_reply(const FileManagerLocations& locations, std::uint64_t generation);

// The requesters. Each sends one request with its deadline and waits one second longer for the
// reply; the defaults are the ones the session commands and the capture use.
inline constexpr auto kCaptureBudget = std::chrono::seconds(6);
inline constexpr auto kNavigateBudget = std::chrono::seconds(60);
inline constexpr auto kReplyGrace = std::chrono::seconds(1);
std::expected<std::optional<DialogCapture>, DialogError> request_dialog_capture(
    Deadline deadline = Clock::now() + kCaptureBudget);
std::expected<void, DialogError> request_dialog_navigation(std::uint64_t capture_id, const std::string& path,
                                                           Deadline deadline = Clock::now() +
                                                                               kNavigateBudget);
std::expected<OpenFolderList, DialogError> request_open_folders(Deadline deadline = Clock::now() +
                                                                                    kCaptureBudget);

// Puts the worker's requesters into the context session's services (open folders and dialog
// navigation), keeping the file-manager service that is installed there.
void install_file_dialog_services();

}  // namespace vandrelle::desktop::context_dialog
