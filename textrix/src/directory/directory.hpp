// `Directory`: the flat set of files of one index, named by relative paths ("meta.json",
// ".managed.json", "<segment id>.<ext>"). Implementations: `MmapDirectory` (a real folder),
// `ManagedDirectory` (wraps another and adds the managed list and footers), `RamDirectory` (tests)
// and the fault-injecting directory of textrix/src/directory/testing.
//
// Every implementation is safe to use from several threads at once, and `clone_boxed` copies
// share the same state. Contracts every implementation keeps:
//  - `create_writer` creates a NEW file (FileAlreadyExists otherwise); the file is complete only
//    after `terminate` on the returned writer.
//  - `write_atomic` replaces a whole file so that a concurrent `read_atomic` sees the old or the
//    new content, never a mixture.
//  - `read_atomic` of a missing file fails with FileDoesNotExist (a missing ".managed.json" is
//    read as an empty list because of this).
//  - `delete_file` of a missing file fails with DeleteFailure::FileDoesNotExist, which garbage
//    collection counts as deleted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "textrix/common/directory_errors.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/file_handle.hpp"
#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/src/directory/directory_writer.hpp"
#include "textrix/src/directory/held_lock.hpp"
#include "textrix/src/directory/watch_event_router.hpp"

namespace textrix {

using Path = std::filesystem::path;

// The index meta file, watched for changes and always alive for garbage collection.
inline constexpr std::string_view kMetaFileName = "meta.json";
// The managed-file list.
inline constexpr std::string_view kManagedFileName = ".managed.json";

class Directory {
 public:
  virtual ~Directory() = default;

  // A boxed copy sharing this directory's state.
  virtual std::unique_ptr<Directory> clone_boxed() const = 0;
  virtual std::string debug() const = 0;

  // The shared reader of a file's bytes.
  virtual std::expected<std::shared_ptr<const FileHandle>, OpenReadError> open_handle(
      const Path& path) const = 0;
  // A slice over the whole file; by default `open_handle` wrapped in a FileSlice.
  virtual std::expected<FileSlice, OpenReadError> open_slice(const Path& path) const;
  virtual std::expected<void, DeleteFailure> delete_file(const Path& path) const = 0;
  virtual std::expected<bool, OpenReadError> exists(const Path& path) const = 0;
  virtual std::expected<DirectoryWriter, OpenWriteError> create_writer(const Path& path) const = 0;
  virtual std::expected<std::vector<std::uint8_t>, OpenReadError> read_atomic(const Path& path) const = 0;
  virtual std::expected<void, IoError> write_atomic(const Path& path,
                                                    std::span<const std::uint8_t> data) const = 0;
  // Makes created, renamed and deleted directory entries durable.
  virtual std::expected<void, IoError> sync_dir() const = 0;
  virtual std::expected<HeldLock, LockAcquireError> take_lock(const LockSpec& lock_spec) const = 0;
  // Registers a callback run (on a foreign thread) whenever "meta.json" changes; it stays
  // registered while the returned registration lives.
  virtual TextrixResult<WatchRegistration> watch_meta(MetaCallback callback) const = 0;
};

// Whether an index lives in `dir`: `exists("meta.json")`.
std::expected<bool, OpenReadError> index_exists(const Directory& dir);

// Whether `path` is a plain file name: not empty, one component, no separator, not "." or "..".
// The managed directory only ever deletes such names.
bool is_plain_file_name(const Path& path);

}  // namespace textrix
