#include "core/platform/process_start.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace vandrelle::platform {

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses itself: fields count from the last ") ".
  const std::size_t close = line.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // After the name, the state is field 3 of the line; the start time is field 22.
  for (int i = 3; i < 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  std::uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

}  // namespace vandrelle::platform
