/*
 * Checks how a command line is turned into a mode, and how the desktop mode's own arguments are
 * then read. Both table tests run the same path: a row's arguments are appended to a program name,
 * exposed as a vector of char pointers, passed to the function under test and compared with the
 * row's expected result. The last test looks at the usage and version texts directly.
 */
#include "app/mode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vandrelle::app {
namespace {

// The pointers refer to the strings' own buffers, so storage must outlive the result and must not
// be resized or edited meanwhile. No null pointer is appended: the vector's size is the argument
// count.
std::vector<char*> argv_of(std::vector<std::string>& storage) {
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  return argv;
}

TEST(ModeTest, SelectionTable) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    Mode mode;
  };
  // Option names match by exact case, the value of --mode in any case. Only the word right after
  // --mode is its value, so "--mode desktop daemon" stays desktop. The clipboard helper flag
  // counts as first argument but not after "x", whereas --mode=daemon still counts there.
  const Case cases[] = {
      {{}, Mode::kDesktop},
      {{"--vandrelle-desktop-backend"}, Mode::kDaemon},
      {{"--VANDRELLE-desktop-backend"}, Mode::kDesktop},
      {{"--mode", "daemon"}, Mode::kDaemon},
      {{"--mode", "DaEmOn"}, Mode::kDaemon},
      {{"--mode", "desktop", "daemon"}, Mode::kDesktop},
      {{"--mode", "--vandrelle-desktop-backend"}, Mode::kDesktop},
      {{"--mode"}, Mode::kDesktop},
      {{"--mode=daemon"}, Mode::kDaemon},
      {{"--mode=DAEMON"}, Mode::kDaemon},
      {{"--MODE=daemon"}, Mode::kDesktop},
      {{"--mode=daemons"}, Mode::kDesktop},
      {{"x", "--mode=daemon"}, Mode::kDaemon},
      {{"--vandrelle-clipboard-helper"}, Mode::kClipboardHelper},
      {{"--mode", "daemon", "--vandrelle-clipboard-helper"}, Mode::kDaemon},
      {{"x", "--vandrelle-clipboard-helper"}, Mode::kDesktop},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage = {"vandrelle"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    const auto argv = argv_of(storage);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(select_mode(argv), c.mode) << joined;
  }
}

TEST(DesktopArgumentsTest, AnswersVersionHelpAndRefusesWhatItDoesNotKnow) {
  using Kind = DesktopArguments::Kind;
  struct Case {
    std::vector<std::string> args;  // after the program name
    Kind kind;
    std::string refusal;
  };
  // Plain words and a lone "-" are not options, so they run.
  const Case cases[] = {
      {{}, Kind::run, ""},
      {{"--config", "/tmp/a.json"}, Kind::run, ""},
      {{"--config-path=/tmp/a.json"}, Kind::run, ""},
      // The path is taken as it stands, also when it looks like an option.
      {{"--config", "--version"}, Kind::run, ""},
      {{"--mode", "ui"}, Kind::run, ""},
      {{"--mode=ui"}, Kind::run, ""},
      {{"x y", "-"}, Kind::run, ""},
      {{"--version"}, Kind::version, ""},
      {{"x", "--help"}, Kind::help, ""},
      {{"-h"}, Kind::help, ""},
      {{"--versoin"}, Kind::refused, "vandrelle: unknown option '--versoin' (see 'vandrelle --help')"},
      {{"--config"}, Kind::refused, "vandrelle: option '--config' needs the path of a settings file"},
      {{"--config-path"},
       Kind::refused,
       "vandrelle: option '--config-path' needs the path of a settings file"},
      {{"--Mode", "daemon"}, Kind::refused, "vandrelle: unknown option '--Mode' (see 'vandrelle --help')"},
      {{"-v"}, Kind::refused, "vandrelle: unknown option '-v' (see 'vandrelle --help')"},
      // The first unknown option decides, before a later --version.
      {{"--bogus", "--version"},
       Kind::refused,
       "vandrelle: unknown option '--bogus' (see 'vandrelle --help')"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage = {"vandrelle"};
    // Finish filling storage before taking pointers, since growth could move the strings.
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    const auto argv = argv_of(storage);
    const DesktopArguments got = read_desktop_arguments(argv);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(got.kind, c.kind) << joined;
    // Compared for accepted rows too, so these must leave refusal empty.
    EXPECT_EQ(got.refusal, c.refusal) << joined;
  }
}

TEST(DesktopArgumentsTest, UsageNamesTheModesAndVersionIsOneLine) {
  const std::string usage = usage_text();
  for (const char* word : {"--mode daemon", "--vandrelle-desktop-backend", "--vandrelle-clipboard-helper",
                           "--config PATH", "--version", "--help"})
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  const std::string version = version_text();
  EXPECT_TRUE(version.starts_with("vandrelle ")) << version;
  // The first newline must be the last character. An empty text would pass here, as both sides
  // become npos; the prefix check above catches it.
  EXPECT_EQ(version.find('\n'), version.size() - 1) << version;
}

}  // namespace
}  // namespace vandrelle::app
