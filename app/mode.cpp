/*
 * Turns the command line into a mode, and for desktop mode into a request to run, print a text or
 * refuse. main calls select_mode first and read_desktop_arguments only when that gives kDesktop.
 * The two walks share no state, yet both must step over the value of "--mode" in the same way, or
 * one would read as an option what the other took as a value.
 */
#include "app/mode.hpp"

#include <string_view>

#include <fmt/format.h>

#include "base/text_case.hpp"
#include "core/daemon/program_version.hpp"

namespace vandrelle::app {

namespace {

bool equals_daemon_ignoring_case(std::string_view value) {
  return vandrelle::base::ascii_iequals(value, "daemon");
}

bool is_config_option(std::string_view arg) { return arg == "--config" || arg == "--config-path"; }

}  // namespace

Mode select_mode(std::span<char* const> argv) {
  // Position matters: in "vandrelle --config p --vandrelle-clipboard-helper" the flag selects
  // nothing here, and the desktop walk refuses it as unknown.
  if (argv.size() > 1 && std::string_view(argv[1]) == "--vandrelle-clipboard-helper")
    return Mode::kClipboardHelper;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--vandrelle-desktop-backend") return Mode::kDaemon;
    if (arg == "--mode") {
      if (i + 1 < argv.size() && equals_daemon_ignoring_case(argv[i + 1])) return Mode::kDaemon;
      // Skips the value even when it is not "daemon", so it is not read as an option itself; when
      // "--mode" comes last, i passes the end and the loop stops.
      ++i;
      continue;
    }
    // The prefix has 7 characters and "daemon" 6, hence 13: "--mode=DAEMON" matches,
    // "--mode=daemons" does not.
    if (arg.size() == 13 && arg.starts_with("--mode=") && equals_daemon_ignoring_case(arg.substr(7)))
      return Mode::kDaemon;
  }
  return Mode::kDesktop;
}

DesktopArguments read_desktop_arguments(std::span<char* const> argv) {
  DesktopArguments out;
  // The first deciding argument ends the walk: "--version --bogus" prints the version, while
  // "--bogus --version" is refused.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      out.kind = DesktopArguments::Kind::version;
      return out;
    }
    if (arg == "--help" || arg == "-h") {
      out.kind = DesktopArguments::Kind::help;
      return out;
    }
    if (is_config_option(arg)) {
      if (i + 1 == argv.size()) {
        out.kind = DesktopArguments::Kind::refused;
        out.refusal = fmt::format("vandrelle: option '{}' needs the path of a settings file", arg);
        return out;
      }
      // The path is skipped unread, so "--config --help" takes "--help" as the path and prints no
      // usage.
      ++i;
      continue;
    }
    if (arg == "--mode") {
      ++i;  // its value, whatever it is, as the mode selection consumed it
      continue;
    }
    // Without "=", find gives npos and name equals the whole argument. "--config=a.json" yields
    // "--config" and passes; "--version=1" falls through to the refusal below.
    const std::string_view name = arg.substr(0, arg.find('='));
    if (arg.starts_with("--mode=") || (name != arg && is_config_option(name))) continue;
    // "-" alone names no option; everything else that starts with a dash is an option we lack.
    if (arg.starts_with('-') && arg != "-") {
      out.kind = DesktopArguments::Kind::refused;
      out.refusal = fmt::format("vandrelle: unknown option '{}' (see 'vandrelle --help')", arg);
      return out;
    }
  }
  return out;
}

std::string version_text() { return fmt::format("vandrelle {}\n", daemon::kProgramVersion); }

// Fixed text: an option added to the walks above has to be added here by hand.
std::string usage_text() {
  return "Usage: vandrelle [--config PATH]\n"
         "       vandrelle --mode daemon\n"
         "       vandrelle --version | --help\n"
         "\n"
         "Without a mode, the desktop program starts: its window shows the search pages of the backend\n"
         "daemon, which it starts when none answers on the configured port, and it stays in the tray\n"
         "until its Exit. A second start shows the running program's window.\n"
         "\n"
         "Modes:\n"
         "  (none)                        the desktop program\n"
         "  --mode daemon                 the backend daemon alone (also --vandrelle-desktop-backend);\n"
         "                                started by a plain user, it asks once for administrator rights\n"
         "  --vandrelle-clipboard-helper  the clipboard helper that the daemon starts (first argument)\n"
         "\n"
         "Options of the desktop program:\n"
         "  --config PATH, --config-path PATH\n"
         "                                read the desktop settings from PATH instead of config/config.json\n"
         "  --version                     print the version and exit\n"
         "  -h, --help                    print this text and exit\n"
         "\n"
         "The working folder (settings, index, logs) is VANDRELLE_LAUNCH_CWD when it names a folder, else\n"
         "the folder that holds the executable (the AppImage file's folder when run from one).\n";
}

}  // namespace vandrelle::app
