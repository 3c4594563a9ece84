// Whole-file replacement that never leaves a half-written file behind: the new text goes into a
// temporary file in the same folder, is flushed to disk, renamed over the target, and the folder
// itself is flushed so that the rename survives a crash. A reader sees either the old or the new
// content, never a truncated file.
//
// Of two concurrent writers of the same file the last rename wins; callers that need more
// serialise their writes themselves. Thread-safe in the sense that each call uses its own
// temporary file.
#pragma once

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
  // Permissions of a newly created file, before the process's file-creation mask; none means
  // 0666 (so the mask alone decides).
  std::optional<mode_t> new_file_mode = std::nullopt;
  // Permissions applied even when the file exists (otherwise an existing file keeps its own).
  std::optional<mode_t> force_mode = std::nullopt;
  // Create missing parent folders (0777 before the mask).
  bool create_parents = false;
};

// Replaces the file at `path` with `data`. An existing file keeps its permissions and, where the
// process may set it, its owner; a symbolic link is followed and stays a link. On failure the
// target is unchanged and the temporary file has been removed. Returns FileError::kIo naming the
// failed step.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         const AtomicWriteOptions& options = {});

// Reads a whole file. Returns FileError::kIo when it cannot be opened or read.
std::expected<std::string, FileError> read_file(const std::filesystem::path& path);

}  // namespace vandrelle::base
