// Owns one file descriptor and closes it. Move-only; not thread-safe (one owner at a time).
#pragma once

#include <utility>

#include <unistd.h>

namespace vandrelle::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative value means "none".
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; answers the descriptor (or -1).
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and takes `fd` instead. Answers close()'s result for the
  // old one: 0, or -1 with errno set (a failed close of a written file can mean lost data, so
  // writers check it); 0 when none was held.
  int reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace vandrelle::base
