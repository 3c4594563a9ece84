// Whole-file replacement that never leaves a half-written file behind: the new text goes into a
// temporary file in the same folder, is flushed to disk, renamed over the target, and the folder
// itself is flushed so that the rename survives a crash. A reader sees either the old or the new
// content, never a truncated file.
//
// Of two concurrent writers of the same file the last rename wins; callers that need more
// serialise their writes themselves. Thread-safe in the sense that each call uses its own
// temporary file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vandrelle::base {

class FileError {
 public:
  enum class Code {
    kIo,  // the file system refused a step (message names the step, the path and the cause)
  };

  static FileError io(std::string step, const std::filesystem::path& path, int errno_value);

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  int errno_value() const { return errno_; }

 private:
  FileError(Code code, std::string message, int errno_value)
      : code_(code), message_(std::move(message)), errno_(errno_value) {}

  Code code_;
  std::string message_;
  int errno_ = 0;
};

using Status = std::expected<void, FileError>;

struct AtomicWriteOptions {
  // The widest permissions the file may have. A new file gets exactly these (the process's
  // file-creation mask is not consulted: the caller names the mode it means). An existing file
  // keeps the permissions it has within them, so a file the user narrowed stays narrow and one
  // that is wider than asked is narrowed. Owner-only unless the file is meant for others to read.
  mode_t new_file_mode = 0600;
  // Permissions applied exactly, also to an existing file (narrower or not).
  std::optional<mode_t> force_mode = std::nullopt;
  // Create missing parent folders (0777 before the mask).
  bool create_parents = false;
};

// Replaces the file at `path` with `data`. The permissions follow AtomicWriteOptions; an existing
// file keeps, where the process may set it, its owner, and a new file written by root into a
// folder of another user gets the folder's owner; a symbolic link is followed and stays a link. On failure
// the target is unchanged and the temporary file has been removed. Returns FileError::kIo naming the failed
// step.
//
// The temporary file is named ".<file name>.vandrelle-tmp-<8 letters or digits>" in the target's
// folder. A process killed during the write leaves it behind; remove_atomic_temp_files sweeps
// such leftovers.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         const AtomicWriteOptions& options = {});

// True for a file name that write_file_atomic makes for its temporary file. The form of earlier
// versions (".<file name>.tmp<8 letters or digits>") counts too, since its leftovers may hold the
// same settings text.
bool is_atomic_temp_name(std::string_view file_name);

// Removes the regular files directly in `folder` whose names pass is_atomic_temp_name, and nothing
// else (no subfolders, no links). Meant for start-up, before any writer of the folder runs: a
// temporary file of a write in progress would be removed under its writer. Answers how many were
// removed; a missing folder counts as none.
std::size_t remove_atomic_temp_files(const std::filesystem::path& folder);

// Creates `folder` and every missing parent as owner-only folders (0700, whatever the process's
// creation mask); levels that exist keep their modes. The daemon's own stores live in such
// folders. Returns FileError::kIo naming the level that could not be made.
Status make_private_folders(const std::filesystem::path& folder);

// Creates `file` empty and owner-only (0600) when it is missing; an existing file is left as it
// is. For stores that create their files themselves with a wider default: SQLite makes a new
// database 0644 less the mask, and gives its journals the database file's mode.
Status ensure_private_file(const std::filesystem::path& file);

// Reads a whole file. Returns FileError::kIo when it cannot be opened or read.
std::expected<std::string, FileError> read_file(const std::filesystem::path& path);

}  // namespace vandrelle::base
