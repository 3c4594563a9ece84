// The engine's operating-system style I/O error: a kind, an optional OS error code and a message.
// Every format reader and every file operation of textrix reports failures with this value; the
// engine error (`TextrixError`) wraps it as its `IoError` kind.
#pragma once

#include <string>
#include <string_view>

namespace textrix {

// Coarse classification of an I/O failure. Readers of engine formats use InvalidData for bytes
// that cannot be decoded and UnexpectedEof for bytes that end too early.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  AddrInUse,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  StorageFull,
  IsADirectory,
  NotADirectory,
  Other,
};

// The name of a kind as it appears in debug forms ("NotFound", "InvalidData", ...).
std::string_view io_error_kind_name(IoErrorKind kind);

// An I/O error value. Cheap to copy; immutable after construction.
// Three shapes exist, and they differ only in their text forms:
//   - an OS error (errno), displayed "<strerror> (os error N)";
//   - a custom error with a kind and a message, displayed as the message alone;
//   - a bare kind, displayed with a short description of the kind.
class IoError {
 public:
  // An error from errno `code`; the kind is derived from the code.
  static IoError from_errno(int code);
  // An error of `kind` with a message of our own.
  static IoError custom(IoErrorKind kind, std::string message);
  // An error carrying only a kind.
  static IoError from_kind(IoErrorKind kind);

  IoErrorKind kind() const { return kind_; }
  // The errno value of an OS error, 0 for the other shapes.
  int os_code() const { return os_code_; }
  // The message of a custom error, the strerror text of an OS error, empty for a bare kind.
  const std::string& message() const { return message_; }

  // User-facing text (see the shapes above).
  std::string display() const;
  // Debug form: `Os { code: 2, kind: NotFound, message: "..." }`, `Custom { kind: K, error: "..." }`
  // or `Kind(K)`.
  std::string debug() const;

  // A custom error of the same kind with another message; used to add a path to a platform error
  // while keeping its kind.
  IoError with_message(std::string message) const { return custom(kind_, std::move(message)); }

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  int os_code_ = 0;
  bool custom_ = false;
  std::string message_;
};

}  // namespace textrix
