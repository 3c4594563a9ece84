// Builds drive record vectors by hand, for tests that need exact names and shapes (names the
// file system refuses, duplicate names, drive designators) without touching the disk.
#pragma once

#include <string>

#include "core/ntfs_cache/file_info.hpp"

namespace vandrelle::ntfs_cache::testing {

class SyntheticDrive {
 public:
  // `root_parent` empty: slot 0 stays free (as for the root "/").
  SyntheticDrive(const std::string& root_parent, const std::string& root_name) {
    slots_.assign(kFirstEntrySlot, FileInfo{});
    if (!root_parent.empty()) slots_[0] = {0, 0, name_arena::intern_name(root_parent), 0, 1, 0};
    slots_[kRootSlot] = {0, 0, name_arena::intern_name(root_name), 0, 1, 0};
  }
  std::uint32_t add(std::uint32_t parent, const std::string& name, bool dir, std::uint64_t size = 0,
                    std::uint64_t modified = 0) {
    const auto slot = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back({dir ? 0 : size, modified, name_arena::intern_name(name), parent,
                      static_cast<std::uint8_t>(dir ? 1 : 0), 0});
    return slot;
  }
  DriveSlots& slots() { return slots_; }

 private:
  DriveSlots slots_;
};

}  // namespace vandrelle::ntfs_cache::testing
