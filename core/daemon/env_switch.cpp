#include "core/daemon/env_switch.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

#include "base/text_case.hpp"

namespace vandrelle::daemon {

std::optional<bool> parse_switch_value(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  const std::string lower = base::ascii_lower(v);
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
  return std::nullopt;
}

std::optional<bool> env_switch(const char* name) {
  const char* value = std::getenv(name);
  return parse_switch_value(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool embedded_desktop_mode() { return env_switch("VANDRELLE_EMBEDDED_DESKTOP").value_or(false); }

}  // namespace vandrelle::daemon
