#include "watcher/error.hpp"

#include <cerrno>
#include <cstring>

namespace vandrelle::watcher {

Error Error::from_errno(int errno_value, const std::string& what) {
  std::string message = what + ": " + std::strerror(errno_value);
  switch (errno_value) {
    case EINVAL:
      return {Code::invalid_argument, std::move(message), errno_value};
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return {Code::not_found, std::move(message), errno_value};
    case EACCES:
    case EPERM:
      return {Code::access_denied, std::move(message), errno_value};
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case ENOMEM:
      return {Code::limit_reached, std::move(message), errno_value};
    default:
      return {Code::io, std::move(message), errno_value};
  }
}

}  // namespace vandrelle::watcher
