// Paths of a synchronised folder: the one text form of a relative path, the work directory
// ".vandrelle-sync" (tmp, trash, incoming), the ignore patterns, and `RootDir`, a folder handle
// through which every file call on a path that a peer named is made.
//
// A peer names paths; it must not reach outside the folder. So a relative path is normalised
// (no "..", no empty parts), and RootDir resolves every folder level with openat2
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS and touches the last component only with *at calls that do
// not follow links: a path through a symbolic link fails instead of leaving the root.
// Everything here is reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/unique_fd.hpp"
#include "core/com/sync/sync_error.hpp"
#include "core/platform/work_folder.hpp"
#include "core/settings_records/sync_config.hpp"

namespace vandrelle::com::sync {

inline constexpr std::string_view kWorkDirName = ".vandrelle-sync";
inline constexpr std::string_view kTmpDir = ".vandrelle-sync/tmp";
inline constexpr std::string_view kTrashDir = ".vandrelle-sync/trash";
inline constexpr std::string_view kIncomingDir = ".vandrelle-sync/incoming";

std::string normalize_rel_path(std::string_view text);
// The components of the normalised path as a relative file-system path (empty for the root).
std::filesystem::path split_sync_path(std::string_view text);
bool is_sync_internal_path(std::string_view text);
bool matches_sync_ignore_patterns(std::string_view text, const std::vector<std::string>& patterns);
// The stricter reading used by the chunk routes: components trimmed, empty/"."/".." and any with
// ":" dropped. Answers the root and the cleaned relative path (empty: the root folder itself).
struct ResolvedPath {
  settings_records::SyncRoot root;
  std::string rel;
  std::filesystem::path full() const;
};
std::expected<ResolvedPath, SyncError> resolve_sync_path(const settings_records::SyncConfig& config,
                                                         std::string_view root_id, std::string_view rel_path);
// Relative to the root: ".vandrelle-sync/tmp/<16 hex>-<purpose>-<flattened>.tmp".
std::string sync_tmp_rel(std::string_view rel_path, std::string_view purpose);
std::string sanitize_name_part(std::string_view text, std::string_view fallback);
// Relative to the root: ".vandrelle-sync/incoming/<hash>", or "invalid content_hash".
std::expected<std::string, SyncError> incoming_cache_rel(std::string_view content_hash);
std::string random_hex_digits(std::size_t bytes);

// An open sync root. Relative paths given to it are taken in normalised form; each call opens
// what it needs below the root and never follows a symbolic link.
class RootDir {
 public:
  static std::expected<RootDir, SyncError> open(const std::filesystem::path& root);
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // The folder at `rel` ("" is the root), created with its missing levels when `create` (new
  // levels go to the real user).
  std::expected<base::UniqueFd, SyncError> open_dir(std::string_view rel, bool create = false) const;
  // Status of the entry itself; none when nothing is there.
  std::expected<std::optional<struct stat>, SyncError> lstat(std::string_view rel) const;
  // A file below the root, opened with O_NOFOLLOW and O_NONBLOCK (a named pipe at the path never
  // makes the open wait); `flags` as for open(2). With O_CREAT the parent folders are created.
  std::expected<base::UniqueFd, SyncError> open_file(std::string_view rel, int flags,
                                                     mode_t mode = 0666) const;
  // Renames `from` onto `to` (both below the root); the target's parent is created. With
  // `no_replace` an existing target fails with EEXIST (its errno is returned in `*err`).
  std::expected<void, SyncError> rename(std::string_view from, std::string_view to, bool no_replace = false,
                                        int* err = nullptr) const;
  // A second name `to` for the file `from` (both below the root; the target's parent is created);
  // an existing target fails. Its errno is returned in `*err`.
  std::expected<void, SyncError> link(std::string_view from, std::string_view to, int* err = nullptr) const;
  std::expected<void, SyncError> unlink(std::string_view rel) const;
  // Gives the entry to the real user when this process runs as root; otherwise nothing.
  std::expected<void, SyncError> chown_to_real_user(std::string_view rel) const;

 private:
  // True when the folder `fd` (opened below the root) is the daemon's working folder or lies in it.
  bool in_work_folder(int fd) const;
  // A folder to call into: opened for the call, or one of the sync's own folders held open.
  struct FolderRef {
    base::UniqueFd owned;
    int fd = -1;
    int get() const { return fd; }
  };
  std::expected<FolderRef, SyncError> folder(std::string_view rel, bool create = false) const;
  // The sync's own folders ("tmp", "incoming"), opened once for this handle: installing a page
  // names them for every file, and each open walks the path and checks the working folder anew.
  struct OwnFolders {
    std::mutex mu;
    base::UniqueFd fds[2];
  };

  std::filesystem::path path_;
  base::UniqueFd fd_;
  // The daemon's working folder as it was when the root was opened (the daemon never leaves it).
  platform::WorkFolder work_folder_;
  // The working folder may lie below the root by its path: each folder opened is then looked at
  // by name as well. Otherwise only a mount below the root can lead to it, and then to the folder
  // itself: its device and inode tell it.
  bool work_folder_below_ = true;
  std::optional<std::pair<dev_t, ino_t>> work_folder_id_;
  std::unique_ptr<OwnFolders> own_folders_ = std::make_unique<OwnFolders>();
};

// Moves the entry at `rel` into ".vandrelle-sync/trash" as "<secs>-<16 hex>-<name>"; nothing to do
// when nothing is there.
std::expected<void, SyncError> move_to_sync_trash(const RootDir& root, std::string_view rel);

// Parent of a normalised relative path ("" for a top-level name) and its last component.
std::string_view rel_parent(std::string_view rel);
std::string_view rel_name(std::string_view rel);

}  // namespace vandrelle::com::sync
