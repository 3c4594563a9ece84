// The narrow failure values of the directory layer. `TextrixError` wraps the first three as kinds
// of the same name and `LockAcquireError` as `LockFailure`. Paths are relative to the index folder
// unless a contract says otherwise.
#pragma once

#include <filesystem>
#include <string>

#include "textrix/common/format_incompatibility.hpp"
#include "textrix/common/io_error.hpp"

namespace textrix {

// Opening an index folder failed.
struct OpenDirectoryError {
  enum class Variant { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError };
  Variant variant = Variant::DoesNotExist;
  std::filesystem::path path;  // DoesNotExist, NotADirectory, IoError (`directory_path`)
  IoError io_error = IoError::from_kind(IoErrorKind::Other);  // FailedToCreateTempDir, IoError

  static OpenDirectoryError does_not_exist(std::filesystem::path p);
  static OpenDirectoryError not_a_directory(std::filesystem::path p);
  static OpenDirectoryError failed_to_create_temp_dir(IoError e);
  static OpenDirectoryError io(IoError e, std::filesystem::path directory_path);

  std::string display() const;
  std::string debug() const;
};

// Opening a file for reading failed.
struct OpenReadError {
  enum class Variant { FileDoesNotExist, IoError, IncompatibleIndex };
  Variant variant = Variant::FileDoesNotExist;
  std::filesystem::path filepath;                             // FileDoesNotExist, IoError
  IoError io_error = IoError::from_kind(IoErrorKind::Other);  // IoError
  FormatIncompatibility incompatibility;                      // IncompatibleIndex

  static OpenReadError file_does_not_exist(std::filesystem::path p);
  static OpenReadError io(IoError e, std::filesystem::path filepath);
  static OpenReadError incompatible_index(FormatIncompatibility f);

  std::string display() const;
  std::string debug() const;
};

// Creating a file for writing failed.
struct OpenWriteError {
  enum class Variant { FileAlreadyExists, IoError };
  Variant variant = Variant::FileAlreadyExists;
  std::filesystem::path filepath;
  IoError io_error = IoError::from_kind(IoErrorKind::Other);

  static OpenWriteError file_already_exists(std::filesystem::path p);
  static OpenWriteError io(IoError e, std::filesystem::path filepath);

  std::string display() const;
  std::string debug() const;
};

// Deleting a file failed. A missing file is its own variant because garbage collection counts it
// as deleted. Only the debug form is ever shown.
struct DeleteFailure {
  enum class Variant { FileDoesNotExist, IoError };
  Variant variant = Variant::FileDoesNotExist;
  std::filesystem::path filepath;
  IoError io_error = IoError::from_kind(IoErrorKind::Other);

  static DeleteFailure file_does_not_exist(std::filesystem::path p);
  static DeleteFailure io(IoError e, std::filesystem::path filepath);

  std::string debug() const;
};

// Taking a lock file failed: held elsewhere (`LockBusy`) or an I/O failure. Debug form only.
struct LockAcquireError {
  enum class Variant { LockBusy, IoError };
  Variant variant = Variant::LockBusy;
  IoError io_error = IoError::from_kind(IoErrorKind::Other);

  static LockAcquireError lock_busy() { return {}; }
  static LockAcquireError io(IoError e) { return {Variant::IoError, std::move(e)}; }

  std::string debug() const;
};

}  // namespace textrix
