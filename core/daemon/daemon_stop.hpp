// How the daemon's start ends when it does not go on serving: the entry (app/) reports it and ends
// the process. Library code never exits; a step that must stop the daemon answers a DaemonStop.
#pragma once

#include <string>

namespace vandrelle::daemon {

struct DaemonStop {
  // For the entry to report as "Vandrelle desktop backend daemon exited: {message}"; empty when the
  // step has written its own lines already (their wording is fixed, so no prefix is added).
  std::string message;
  int exit_status = 1;

  static DaemonStop failed(std::string message) { return {std::move(message), 1}; }
  // Reported already; the process ends with `status`.
  static DaemonStop quietly(int status) { return {std::string(), status}; }
};

}  // namespace vandrelle::daemon
