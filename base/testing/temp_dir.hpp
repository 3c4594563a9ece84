// A temporary folder for one test: made under $TMPDIR (else /tmp) with a unique name, removed with
// everything in it when the object goes away. Tests make their fixtures in it with real files.
//
// Creation failure is a test failure, not an error value: the constructor throws
// std::runtime_error with the system's reason, which GoogleTest reports where the fixture is set up.
#pragma once

#include <filesystem>
#include <string_view>

namespace vandrelle::base::testing {

class TempDir {
 public:
  // `prefix` starts the folder's name ("vandrelle-" by default), so a leftover folder tells which
  // test made it.
  explicit TempDir(std::string_view prefix = "vandrelle-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative.
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

}  // namespace vandrelle::base::testing
