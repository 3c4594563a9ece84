#include "desktop/core/relaunch_exit.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <time.h>

namespace vandrelle::desktop::context_dialog {

void delayed_exit_after_relaunch() {
  timespec left{0, std::chrono::nanoseconds(kRelaunchExitDelay).count()};
  // A signal cuts the sleep short: sleep on for the time still left.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

bool start_delayed_exit_after_relaunch() {
  try {
    std::thread(delayed_exit_after_relaunch).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vandrelle::desktop::context_dialog
