// What the process tests that drive windows by keys share: a scratch folder of their own, the
// shared window manager, the portal stand-in that replays every key through XTest, and pictures of
// the screen before and after a drive as test artefacts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/window_manager.hpp"
#include "desktop/context_dialog/tests/portal_stand_in.hpp"

namespace vandrelle::desktop::testing {

class KeyboardProcessFixture : public ::testing::Test {
 protected:
  // Made by the test's own SetUp once it knows it can run: a temporary folder "vandrelle-<prefix>-…"
  // with `folders` and, in `files`, four bytes each; then the window manager.
  void make_scratch(const std::string& prefix, std::initializer_list<const char*> folders,
                    std::initializer_list<const char*> files) {
    temp_.emplace("vandrelle-" + prefix + "-");
    dir_ = temp_->path();
    for (const char* folder : folders) std::filesystem::create_directories(dir_ / folder);
    for (const char* file : files) std::ofstream(dir_ / file) << "data";
    window_manager_.emplace();
  }
  void TearDown() override {
    window_manager_.reset();
    temp_.reset();
  }
  void screenshot(const std::string& name) const {
    const std::string command = "import -window root " +
                                (std::filesystem::current_path() / (name + ".png")).string() + " 2>/dev/null";
    (void)std::system(command.c_str());
  }

  std::optional<base::testing::TempDir> temp_;
  std::filesystem::path dir_;
  std::optional<base::testing::WindowManager> window_manager_;
  RemoteDesktopPortal portal_;
};

}  // namespace vandrelle::desktop::testing
