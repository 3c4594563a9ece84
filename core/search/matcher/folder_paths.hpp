// FolderPaths: the full path of every live folder of the index, composed once for a scan that
// must test whole paths (a regular expression or a term that spans a separator, a path filter), so
// that each entry's path is its folder's path and its own name instead of a walk up its chain.
//
// The paths are exactly those build_full_path gives (same separators and seams, empty for a chain
// that does not resolve). Built under the core state's read lock for one scan and then only read;
// safe to read from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::search::matcher {

class FolderPaths {
 public:
  // Composes the paths of every live folder of the drives (in parallel).
  explicit FolderPaths(const ntfs_cache::CoreData& core);
  ~FolderPaths();
  FolderPaths(const FolderPaths&) = delete;
  FolderPaths& operator=(const FolderPaths&) = delete;

  // The full path of (drive, slot), as build_full_path gives it: a view of this object's text for
  // a folder, else written into `out` (with `parts` as scratch) and a view of `out`.
  std::string_view full_path(std::uint8_t drive, std::uint32_t slot, std::vector<std::string_view>& parts,
                             std::string& out) const;

 private:
  struct Drive;
  const ntfs_cache::CoreData& core_;
  std::vector<std::unique_ptr<Drive>> drives_;
};

}  // namespace vandrelle::search::matcher
