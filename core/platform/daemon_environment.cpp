#include "core/platform/daemon_environment.hpp"

#include <cstdlib>
#include <string>

namespace vandrelle::platform {

void keep_toolkit_off_accessibility_bus() {
  // Overwritten: "0" or any other value would still let the bridge load.
  ::setenv(std::string(kNoAccessibilityBridgeVariable).c_str(), "1", /*overwrite=*/1);
}

void drop_daemon_toolkit_settings(Command& command) {
  const std::string name(kNoAccessibilityBridgeVariable);
  if (!command.env.contains(name)) command.remove(name);
}

}  // namespace vandrelle::platform
