// `MmapDirectory`: the `Directory` over one real folder.
//  - Reads go through read-only shared memory maps, shared between all readers of a file by a
//    cache of weak references; a file whose handles are all gone is mapped again on next open.
//  - Writes go through ordinary descriptors; `terminate` syncs the file's data (fdatasync).
//    Files and lock files are created owner-only (0600).
//  - `write_atomic` writes a temporary ".tmpXXXXXX" (mode 0600) in the folder, syncs it and
//    renames it over the target; the folder itself is not synced (call `sync_dir`).
//  - Locks are flock() locks on lock files, so two independent opens conflict even in one process.
//  - `watch_meta` polls "meta.json" on a background thread (see watch_event_router.hpp).
// Paths are relative to the root; an absolute path or one with a ".." component is refused with
// an InvalidInput I/O error so that no name can reach outside the folder.
// Copies (clone_boxed) share one inner state; all operations are thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "textrix/common/directory_errors.hpp"
#include "textrix/src/directory/directory.hpp"

namespace textrix {

struct MmapDirectoryOptions {
  // How often the meta-file watcher polls "meta.json".
  std::uint32_t meta_poll_interval_ms = 500;
};

class MmapDirectory final : public Directory {
 public:
  // Opens a folder. Checks, in order: a failing existence check (IoError {io_error,
  // directory_path}); a missing path (DoesNotExist); a failing canonicalisation (IoError); a path
  // that is not a folder (NotADirectory). The root becomes the canonical path.
  static std::expected<MmapDirectory, OpenDirectoryError> open(const Path& path,
                                                               MmapDirectoryOptions options = {});

  // True for a name that write_atomic gives its temporary file: ".tmp" and six letters or digits.
  static bool is_temp_name(std::string_view name);
  // Removes the regular files directly in `folder` whose names pass is_temp_name (what a write
  // interrupted by a crash left; they are never read) and nothing else. Only while nothing writes
  // to the folder: at start, before the index is opened. Answers how many were removed.
  static std::size_t remove_leftover_temp_files(const Path& folder);

  const Path& root_path() const;
  // The meta watcher's state: 0 idle, 1 running, 2 stopped.
  std::uint32_t watch_state() const;

  std::unique_ptr<Directory> clone_boxed() const override;
  std::string debug() const override;  // "MmapDirectory(\"/abs/root\")"
  // A missing file is FileDoesNotExist with the FULL path; a zero-length file gives an empty
  // handle and is never mapped or cached.
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> open_handle(
      const Path& path) const override;
  std::expected<void, DeleteFailure> delete_file(const Path& path) const override;
  std::expected<bool, OpenReadError> exists(const Path& path) const override;
  std::expected<DirectoryWriter, OpenWriteError> create_writer(const Path& path) const override;
  std::expected<std::vector<std::uint8_t>, OpenReadError> read_atomic(const Path& path) const override;
  std::expected<void, IoError> write_atomic(const Path& path,
                                            std::span<const std::uint8_t> data) const override;
  std::expected<void, IoError> sync_dir() const override;
  std::expected<HeldLock, LockAcquireError> take_lock(const LockSpec& lock_spec) const override;
  TextrixResult<WatchRegistration> watch_meta(MetaCallback callback) const override;

  struct Inner;

 private:
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Shorthand used by the index layer.
inline std::expected<MmapDirectory, OpenDirectoryError> open_mmap_directory(const Path& path) {
  return MmapDirectory::open(path);
}

}  // namespace textrix
