// The failure of a system call or of a started program, as the platform layer answers it: the
// errno, and the text the callers put into their own messages ("ENOENT: No such file or
// directory"-like, or what a program that reported failure said).
#pragma once

#include <string>

namespace vandrelle::platform {

struct OsError {
  int code = 0;  // the errno of the failing call; 0 when a started program reported failure
  std::string message;
  bool operator==(const OsError&) const = default;
};

// {err, errno_text(err)}.
OsError os_error(int err);

}  // namespace vandrelle::platform
