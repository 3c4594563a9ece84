#include "base/testing/system_user.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <pwd.h>

namespace vandrelle::base::testing {

bool ensure_system_user(const std::string& name, const std::string& useradd_options) {
  const std::string command = "useradd " + useradd_options + " " + name + " >/dev/null 2>&1";
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::getpwnam(name.c_str()) != nullptr) return true;
    // A failure here is read from the account table above, not from the exit status: "already
    // exists" and "cannot lock" both mean another test is at it.
    if (std::system(command.c_str()) == 0) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ::getpwnam(name.c_str()) != nullptr;
}

}  // namespace vandrelle::base::testing
