// The executable at a terminal: "--version", "--help" and a mistyped option answer on the standard
// streams and end, with no window, no desktop entry under HOME and no settings in the working folder.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/platform/shell_quote.hpp"

namespace {

namespace fs = std::filesystem;
using vandrelle::platform::shell_single_quote;
using vandrelle::testing::read_text;
using vandrelle::testing::shell_output;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program with `args` (already quoted) from an empty folder, HOME and the launch folder
// empty too and no display; a program that started the desktop instead is ended after 20 s.
Outcome run_program(const fs::path& dir, const std::string& args) {
  const std::string line =
      "cd " + shell_single_quote((dir / "cwd").string()) +
      " && env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + shell_single_quote((dir / "home").string()) +
      " VANDRELLE_LAUNCH_CWD=" + shell_single_quote((dir / "work").string()) + " timeout -s KILL 20 " +
      VANDRELLE_BINARY + " " + args + " >" + shell_single_quote((dir / "out").string()) + " 2>" +
      shell_single_quote((dir / "err").string()) + "; echo $?";
  Outcome run;
  run.status = std::stoi(shell_output(line));
  run.out = read_text(dir / "out");
  run.err = read_text(dir / "err");
  return run;
}

bool empty_folder(const fs::path& path) { return fs::is_empty(path); }

TEST(CommandLineTest, VersionHelpAndUnknownOptionsAnswerWithoutStartingAnything) {
  const vandrelle::base::testing::TempDir tmp("vandrelle-cli-");
  const fs::path& dir = tmp.path();
  for (const char* sub : {"cwd", "home", "work"}) fs::create_directories(dir / sub);

  struct Case {
    std::string args;
    int status;
    std::string out_start;  // what standard output starts with
    std::string err;        // standard error, whole
  };
  const Case cases[] = {
      {"--version", 0, "vandrelle 2.", ""},
      {"--help", 0, "Usage: vandrelle", ""},
      {"-h", 0, "Usage: vandrelle", ""},
      {"--frobnicate", 2, "", "vandrelle: unknown option '--frobnicate' (see 'vandrelle --help')\n"},
      {"--config", 2, "", "vandrelle: option '--config' needs the path of a settings file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome run = run_program(dir, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out_start)) << run.out;
    if (c.out_start.empty()) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err, c.err);
    for (const char* sub : {"cwd", "home", "work"})
      EXPECT_TRUE(empty_folder(dir / sub)) << sub << " was written";
  }
  // The usage names each mode.
  const Outcome help = run_program(dir, "--help");
  for (const char* word : {"--mode daemon", "--vandrelle-desktop-backend", "--vandrelle-clipboard-helper"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

}  // namespace
