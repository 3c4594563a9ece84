// `FaultInjectingDirectory`: wraps any Directory and injects the failures that durability tests
// need: the n-th write fails, renames not yet made durable by `sync_dir` are lost in a simulated
// crash, and deletes report a missing file or fail. Copies (clone_boxed) share the fault plan.
// Thread-safe. For tests only (link textrix_src_directory_testing).
#pragma once

#include <cstdint>
#include <memory>

#include "textrix/src/directory/directory.hpp"

namespace textrix::testing {

class FaultInjectingDirectory final : public Directory {
 public:
  explicit FaultInjectingDirectory(std::unique_ptr<Directory> inner);

  // Write operations are counted from 1 across every writer made by `create_writer` (each call
  // of the inner stream's write, i.e. each buffer flush) and every `write_atomic`.
  // The write numbered `n` fails with an I/O error of `kind` ("injected write fault"); with
  // `sticky`, every later write fails too. A failed `write_atomic` leaves the target untouched.
  void fail_nth_write(std::uint64_t n, IoErrorKind kind = IoErrorKind::StorageFull, bool sticky = false);
  std::uint64_t write_count() const;

  // Every `write_atomic` stays "unsynced" until the next successful `sync_dir`.
  // `drop_unsynced_renames` undoes them, newest state first lost: each such file gets back the
  // content it had before its first unsynced replacement, or disappears if it had none -- what a
  // power cut before the folder sync may leave.
  void drop_unsynced_renames();
  std::size_t num_unsynced_renames() const;

  // `delete_file(path)` answers FileDoesNotExist without deleting.
  void report_missing_on_delete(const Path& path);
  // `delete_file(path)` fails with an I/O error without deleting.
  void fail_delete(const Path& path);
  // `sync_dir` fails with an I/O error.
  void fail_sync_dir(bool fail);
  // Forgets every planned fault (counters and unsynced renames stay).
  void clear_faults();

  const Directory& inner() const;

  std::unique_ptr<Directory> clone_boxed() const override;
  std::string debug() const override;
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> open_handle(
      const Path& path) const override;
  std::expected<FileSlice, OpenReadError> open_slice(const Path& path) const override;
  std::expected<void, DeleteFailure> delete_file(const Path& path) const override;
  std::expected<bool, OpenReadError> exists(const Path& path) const override;
  std::expected<DirectoryWriter, OpenWriteError> create_writer(const Path& path) const override;
  std::expected<std::vector<std::uint8_t>, OpenReadError> read_atomic(const Path& path) const override;
  std::expected<void, IoError> write_atomic(const Path& path,
                                            std::span<const std::uint8_t> data) const override;
  std::expected<void, IoError> sync_dir() const override;
  std::expected<HeldLock, LockAcquireError> take_lock(const LockSpec& lock_spec) const override;
  TextrixResult<WatchRegistration> watch_meta(MetaCallback callback) const override;

  struct Plan;

 private:
  FaultInjectingDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<Plan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  std::unique_ptr<Directory> inner_;
  std::shared_ptr<Plan> plan_;
};

}  // namespace textrix::testing
