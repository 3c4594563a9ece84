#include "app/mode.hpp"

#include <string_view>

namespace vandrelle::app {

namespace {

bool equals_daemon_ignoring_case(std::string_view value) {
  constexpr std::string_view kDaemon = "daemon";
  if (value.size() != kDaemon.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kDaemon[i]) return false;
  }
  return true;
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
