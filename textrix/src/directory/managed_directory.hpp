// `ManagedDirectory`: the `Directory` through which the engine reads and writes every index file.
// It wraps another directory (normally an MmapDirectory) and adds:
//  - the managed list ".managed.json": every path given to `create_writer` or `write_atomic`,
//    except names starting with ".", is recorded (before its first byte is written) so that
//    garbage collection can later delete files no segment needs;
//  - the engine footer on every streamed file (buffer -> FooterWriter -> file writer);
//  - footer stripping and checking on every `open_slice` / `open_handle`.
// ".managed.json" is one compact JSON array of strings followed by "\n", replaced only through
// `write_atomic` of the wrapped directory. Copies share one managed list under a readers-writer
// lock; every operation is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/directory/directory.hpp"

namespace textrix {

// What garbage collection did.
struct GarbageCollectionResult {
  std::vector<Path> deleted_files;           // deleted now, or already missing
  std::vector<Path> failed_to_delete_files;  // kept in the list; retried next time
  // Names in the list that are not plain file names (a separator, "..", empty): never deleted,
  // logged at error level and kept in the list for a human to look at.
  std::vector<Path> refused_files;
};

class ManagedDirectory final : public Directory {
 public:
  // Wraps `directory` and loads the managed list. A missing list is an empty list (nothing is
  // written). Errors: DataCorruption naming ".managed.json" for a list that is not one JSON array
  // of strings; OpenReadError / IncompatibleIndex for failures reading it.
  static TextrixResult<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  // Adds `path` to the list and persists it (no-op for names starting with "." and for known
  // paths). When the list gets its first entry the folder is synced so the new list file's entry
  // is durable. On a save failure the path stays in memory and the error is returned.
  std::expected<void, IoError> register_managed(const Path& path) const;

  // A copy of the managed paths (ordered).
  std::set<Path> managed_paths() const;

  // Deletes every managed path that `living_files` does not contain. `living_files` is called
  // while the list's read lock and the blocking meta lock (".meta.lock") are held, so no reader
  // opens segments in between. Missing files count as deleted; other delete failures are logged
  // and kept. Errors: LockFailure (no text) when the meta lock cannot be taken; IoError when
  // syncing the folder or saving the shortened list fails.
  TextrixResult<GarbageCollectionResult> collect_garbage(
      const std::function<std::set<Path>()>& living_files) const;

  const Directory& wrapped() const;

  std::unique_ptr<Directory> clone_boxed() const override;
  std::string debug() const override;
  // The body without footer, as a handle.
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> open_handle(
      const Path& path) const override;
  // The body without footer. A damaged footer is OpenReadError::IoError with the RELATIVE path; a
  // format version outside [4, 7] is OpenReadError::IncompatibleIndex.
  std::expected<FileSlice, OpenReadError> open_slice(const Path& path) const override;
  // Forwarded; does not change the managed list (only garbage collection does).
  std::expected<void, DeleteFailure> delete_file(const Path& path) const override;
  std::expected<bool, OpenReadError> exists(const Path& path) const override;
  // Registers first (a failure is OpenWriteError::IoError), then creates through the wrapped
  // directory with a FooterWriter slipped in.
  std::expected<DirectoryWriter, OpenWriteError> create_writer(const Path& path) const override;
  std::expected<std::vector<std::uint8_t>, OpenReadError> read_atomic(const Path& path) const override;
  // Registers, then forwards. Atomically written files get no footer.
  std::expected<void, IoError> write_atomic(const Path& path,
                                            std::span<const std::uint8_t> data) const override;
  std::expected<void, IoError> sync_dir() const override;
  std::expected<HeldLock, LockAcquireError> take_lock(const LockSpec& lock_spec) const override;
  TextrixResult<WatchRegistration> watch_meta(MetaCallback callback) const override;

  struct Shared;

 private:
  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<Shared> shared)
      : directory_(std::move(directory)), shared_(std::move(shared)) {}

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<Shared> shared_;  // the managed list, shared by all copies
};

// Same as ManagedDirectory::wrap.
inline TextrixResult<ManagedDirectory> wrap_directory(std::unique_ptr<Directory> directory) {
  return ManagedDirectory::wrap(std::move(directory));
}

// Writes ".managed.json" for `paths` through `write_atomic` of `directory` (the wrapped one).
// Errors: "path contains invalid UTF-8 characters", or the write's I/O error. Callers hold the
// managed list's write lock.
std::expected<void, IoError> save_managed_list(const Directory& directory, const std::set<Path>& paths);

// The bytes of ".managed.json" for `paths`: "[" + JSON strings joined by "," + "]\n".
// Error: "path contains invalid UTF-8 characters" for a path that is not UTF-8.
std::expected<std::string, IoError> managed_list_bytes(const std::set<Path>& paths);

// Parses ".managed.json" content; the error is the DataCorruption described at `wrap`.
TextrixResult<std::set<Path>> parse_managed_list(std::string_view content);

}  // namespace textrix
