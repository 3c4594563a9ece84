// `RamDirectory`: a `Directory` held in memory, for tests of the layers above. Files are byte
// vectors; handles see a snapshot taken when opened. Locks exclude other holders of the same
// RamDirectory (and its copies) only. `write_atomic` of "meta.json" with new content
// broadcasts to `watch_meta` callbacks (there is no polling). Thread-safe; copies share state.
#pragma once

#include <memory>

#include "textrix/src/directory/directory.hpp"

namespace textrix {

class RamDirectory final : public Directory {
 public:
  RamDirectory();

  // Total bytes held, over all files.
  std::uint64_t total_bytes() const;
  // The names of all files, sorted.
  std::vector<Path> list_files() const;

  std::unique_ptr<Directory> clone_boxed() const override;
  std::string debug() const override;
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

  struct Shared;

 private:
  explicit RamDirectory(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace textrix
