// Failure values of the watcher library.
#pragma once

#include <string>

namespace vandrelle::watcher {

class Error {
 public:
  enum class Code {
    // Caller's bug.
    invalid_argument,
    // Environment.
    not_found,      // the root does not exist or is not a folder
    access_denied,  // the root cannot be read
    limit_reached,  // inotify instance or watch limit, or out of memory
    io,             // any other system failure
  };

  static Error invalid_argument(std::string message) { return {Code::invalid_argument, std::move(message)}; }
  static Error not_found(std::string message) { return {Code::not_found, std::move(message)}; }
  static Error access_denied(std::string message) { return {Code::access_denied, std::move(message)}; }
  static Error limit_reached(std::string message) { return {Code::limit_reached, std::move(message)}; }
  static Error io(std::string message) { return {Code::io, std::move(message)}; }
  // Maps a failed system call's errno to a code; `what` names the call and its argument. The
  // message is `what` + ": " + the system's text for the errno.
  static Error from_errno(int errno_value, const std::string& what);

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // The errno behind the failure, 0 when it did not come from a system call.
  int system_errno() const { return errno_; }

 private:
  Error(Code code, std::string message, int errno_value = 0)
      : code_(code), message_(std::move(message)), errno_(errno_value) {}

  Code code_;
  std::string message_;
  int errno_;
};

}  // namespace vandrelle::watcher
