#include "app/mode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vandrelle::app {
namespace {

TEST(ModeTest, SelectionTable) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    Mode mode;
  };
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
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(select_mode(argv), c.mode) << joined;
  }
}

}  // namespace
}  // namespace vandrelle::app
