// A generated tree with known duplicate sets, indexed as drive 0, and an oracle that groups the
// same files by comparing their whole contents byte for byte.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"

namespace vandrelle::com::duplicate::testing {

namespace fs = std::filesystem;

inline std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

inline void write(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

class DuplicateTree {
 public:
  static constexpr std::size_t kBig = 3 << 20;  // above the default 1 MiB sample threshold

  DuplicateTree() {
    root_ = tmp_.path();
    ::chmod(root_.c_str(), 0755);  // the real user (when the tests run as root) must enter it
    const std::string a = pattern(10000, 1);
    write(root_ / "a.bin", a);
    write(root_ / "a_copy.bin", a);
    write(root_ / "sub" / "a_copy2.bin", a);
    ::chmod((root_ / "sub").c_str(), 0755);
    fs::create_hard_link(root_ / "a.bin", root_ / "a_link.bin");  // one file, two names
    std::string head = pattern(9000, 2), other = head;
    other[8000] ^= 1;  // equal heads, different tails
    write(root_ / "head1.bin", head);
    write(root_ / "head2.bin", other);
    const std::string big = pattern(kBig, 3);
    std::string last = pattern(kBig, 5), last_other = last;
    last_other.back() ^= 1;  // equal but for the last byte
    write(root_ / "last1.bin", last);
    write(root_ / "last2.bin", last_other);
    write(root_ / "big1.bin", big);
    write(root_ / "big2.bin", big);
    write(root_ / "empty1", "");
    write(root_ / "empty2", "");
    write(root_ / "short.txt", "abc");
    write(root_ / "short2.txt", "abd");
    write(root_ / "five1", "12345");
    write(root_ / "five2", "12345");
    // Copies only root may read.
    write(root_ / "secret1", pattern(700, 4), 0600);
    write(root_ / "secret2", pattern(700, 4), 0600);
    index();
  }

  void index() {
    auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
    ASSERT_TRUE(scan.has_value());
    core_ = std::make_shared<ntfs_cache::SharedCore>();
    core_->data = std::make_unique<ntfs_cache::CoreData>();
    core_->data->add_drive(std::move(*scan), root_.string(), "", true);
    core_->data->build_views();
  }

  // The oracle: non-empty regular files grouped by exact content, one name per (device, inode)
  // (the first in path order), groups of two or more; each group as its sorted paths. Files for
  // which `readable` is false leave the comparison.
  template <class Readable>
  std::set<std::vector<std::string>> oracle_groups(Readable readable, bool with_empty) const {
    std::map<std::string, std::vector<std::string>> by_content;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      struct stat st {};
      ::stat(p.c_str(), &st);
      if (!readable(p, st) || (st.st_size == 0 && !with_empty)) continue;
      if (!seen.emplace(st.st_dev, st.st_ino).second) continue;
      std::ifstream in(p, std::ios::binary);
      by_content[std::string(std::istreambuf_iterator<char>(in), {})].push_back(p.string());
    }
    std::set<std::vector<std::string>> out;
    for (auto& [content, list] : by_content)
      if (list.size() >= 2) out.insert(list);
    return out;
  }

  const fs::path& root() const { return root_; }
  std::shared_ptr<ntfs_cache::SharedCore> core() const { return core_; }

 private:
  base::testing::TempDir tmp_{"vandrelle-dups-"};
  fs::path root_;
  std::shared_ptr<ntfs_cache::SharedCore> core_;
};

}  // namespace vandrelle::com::duplicate::testing
