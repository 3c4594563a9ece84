// Fixtures shared by the settings-record tests: a real temporary working directory per test.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::settings_records::testing {

class TempRoot {
 public:
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Parent directories are created first, so a nested name such as `config/x.json` works in an
  // empty root. The temporary stream closes at the end of its statement, so the content is written
  // out before the method returns.
  void write(std::string_view rel, std::string_view text) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string; use exists() to tell the two apart.
  std::string read(std::string_view rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(std::string_view rel) const { return std::filesystem::exists(path_ / rel); }
  unsigned mode(std::string_view rel) const {
    struct stat st {};
    // 0xFFFF lies outside the 07777 mask, so a failed stat cannot be mistaken for a real mode.
    if (::stat((path_ / rel).c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
  }

 private:
  base::testing::TempDir dir_{"settings-records-"};
  // Must stay declared after dir_, since members are initialised in declaration order.
  std::filesystem::path path_ = dir_.path();
};

}  // namespace vandrelle::settings_records::testing
