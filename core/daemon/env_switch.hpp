// The daemon's on/off environment switches (VANDRELLE_NATIVE_LOG, VANDRELLE_EMBEDDED_DESKTOP).
#pragma once

#include <optional>
#include <string_view>

namespace vandrelle::daemon {

// "1", "on", "yes", "true" -> true; "0", "no", "off", "false" -> false (trimmed, any ASCII case);
// anything else, or no value -> none.
std::optional<bool> parse_switch_value(std::optional<std::string_view> value);

// The value of an environment variable through parse_switch_value, read afresh on every call.
std::optional<bool> env_switch(const char* name);

// VANDRELLE_EMBEDDED_DESKTOP is on: the desktop program owns the global hot keys.
bool embedded_desktop_mode();

}  // namespace vandrelle::daemon
