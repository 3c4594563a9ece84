#include "app/mode.hpp"

#include <string_view>

#include "base/text_case.hpp"

namespace vandrelle::app {

namespace {

bool equals_daemon_ignoring_case(std::string_view value) {
  return vandrelle::base::ascii_iequals(value, "daemon");
}

}  // namespace

Mode select_mode(std::span<char* const> argv) {
  if (argv.size() > 1 && std::string_view(argv[1]) == "--vandrelle-clipboard-helper")
    return Mode::kClipboardHelper;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--vandrelle-desktop-backend") return Mode::kDaemon;
    if (arg == "--mode") {
      if (i + 1 < argv.size() && equals_daemon_ignoring_case(argv[i + 1])) return Mode::kDaemon;
      ++i;
      continue;
    }
    if (arg.size() == 13 && arg.starts_with("--mode=") && equals_daemon_ignoring_case(arg.substr(7)))
      return Mode::kDaemon;
  }
  return Mode::kDesktop;
}

}  // namespace vandrelle::app
