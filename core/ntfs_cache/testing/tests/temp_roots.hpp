// Shared fixtures of the testing-support tests: a temporary folder with root folders inside it,
// and an index built by walking roots, as the daemon builds it at start-up.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/testing/temp_dir.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"

namespace vandrelle::ntfs_cache::testing {

// A fresh temporary folder holding `count` empty root folders "r0", "r1", ...; removed with
// everything below it on destruction.
class TempRoots {
 public:
  explicit TempRoots(int count) {
    for (int i = 0; i < count; ++i) {
      roots_.push_back(base_ + "/r" + std::to_string(i));
      std::filesystem::create_directory(roots_.back());
    }
  }
  const std::string& base() const { return base_; }
  const std::vector<std::string>& roots() const { return roots_; }
  std::vector<std::filesystem::path> paths() const { return {roots_.begin(), roots_.end()}; }

 private:
  base::testing::TempDir dir_{"fsscript-"};
  std::string base_ = dir_.path().string();
  std::vector<std::string> roots_;
};

// Walks each root in order into one index with its views built.
inline CoreData walk_roots(const std::vector<std::string>& roots) {
  CoreData core;
  for (const auto& root : roots) {
    auto scan = scan_drive(root, [](std::string_view) {});
    EXPECT_TRUE(scan.has_value()) << root;
    if (scan) core.add_drive(std::move(*scan), root, "local", true);
  }
  core.build_views();
  return core;
}

}  // namespace vandrelle::ntfs_cache::testing
