/*
 * Builds I/O errors from an errno value, from a kind with a message, or from a kind alone, and
 * renders them as user text or debug text. No field names the shape outright: both renderers test
 * os_code_ first, then custom_, and treat what is left as a bare kind. A new factory must
 * therefore set the fields that lead to the branch it wants. The kind is derived once, at
 * construction, and the renderers only translate it to text.
 */
#include "textrix/common/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"

namespace textrix {
namespace {

// Distinct codes can share a kind (EACCES and EPERM both give PermissionDenied), so the caller
// keeps the number as well. No code maps to InvalidData, WriteZero or UnexpectedEof; those come
// only from callers that name the kind themselves.
IoErrorKind kind_from_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    // An unlisted code such as EIO loses only its classification; its text and number are still
    // shown.
    default:
      return IoErrorKind::Other;
  }
}

std::string_view kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "entity not found";
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::AlreadyExists:
      return "entity already exists";
    case IoErrorKind::AddrInUse:
      return "address in use";
    case IoErrorKind::WouldBlock:
      return "operation would block";
    case IoErrorKind::InvalidInput:
      return "invalid input parameter";
    case IoErrorKind::InvalidData:
      return "invalid data";
    case IoErrorKind::TimedOut:
      return "timed out";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::Interrupted:
      return "operation interrupted";
    case IoErrorKind::Unsupported:
      return "unsupported";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::OutOfMemory:
      return "out of memory";
    case IoErrorKind::StorageFull:
      return "no storage space";
    case IoErrorKind::IsADirectory:
      return "is a directory";
    case IoErrorKind::NotADirectory:
      return "not a directory";
    // Other leaves the switch so that the final return also covers a value outside the enum.
    // Without a default label, a compiler that checks enum switches can report a newly added kind.
    case IoErrorKind::Other:
      break;
  }
  return "other error";
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::StorageFull:
      return "StorageFull";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::NotADirectory:
      return "NotADirectory";
    case IoErrorKind::Other:
      break;
  }
  return "Other";
}

IoError IoError::from_errno(int code) {
  IoError e;
  e.kind_ = kind_from_errno(code);
  // Zero means "no OS error" to display() and debug(), so an error built from code 0 would render
  // as a bare kind.
  e.os_code_ = code;
  // strerrordesc_np is thread-safe, unlike strerror.
  const char* text = strerrordesc_np(code);
  // The lookup returns null for a number it does not know, so 9999 becomes "Unknown error 9999".
  e.message_ = text != nullptr ? text : fmt::format("Unknown error {}", code);
  return e;
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  // The flag marks the shape, not the text: a custom error with an empty message displays as
  // empty, not as its kind's description.
  e.custom_ = true;
  e.message_ = std::move(message);
  return e;
}

IoError IoError::from_kind(IoErrorKind kind) {
  IoError e;
  e.kind_ = kind;
  return e;
}

std::string IoError::display() const {
  if (os_code_ != 0) return fmt::format("{} (os error {})", message_, os_code_);
  if (custom_) return message_;
  return std::string(kind_description(kind_));
}

std::string IoError::debug() const {
  if (os_code_ != 0) {
    // Doubled braces are fmt's escape for literal ones. The kind prints bare, while the message is
    // quoted and escaped.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code_, io_error_kind_name(kind_),
                       debug_quote(message_));
  }
  if (custom_) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), debug_quote(message_));
  }
  return fmt::format("Kind({})", io_error_kind_name(kind_));
}

}  // namespace textrix
