/*
 * Passes directory calls on to a wrapped directory, but first consults a shared plan that can make
 * a write, a delete or a folder sync fail. Clones and the writers handed out point at the same
 * plan, so one write counter runs through them and a fault set on one copy acts on the others.
 * Atomic writes also record what the file held before, which the simulated crash puts back. The
 * plan's mutex is held only for this bookkeeping, never during a call to the wrapped directory.
 */
#include "textrix/src/directory/testing/fault_injecting_directory.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace textrix::testing {

struct FaultInjectingDirectory::Plan {
  mutable std::mutex mu;
  std::uint64_t writes = 0;   // GUARDED_BY(mu)
  std::uint64_t fail_at = 0;  // 0: no write fault planned
  bool sticky = false;
  IoErrorKind kind = IoErrorKind::StorageFull;
  bool fail_sync = false;
  std::set<std::string> missing_on_delete;
  std::set<std::string> failing_deletes;
  // path -> content before its first unsynced write_atomic (nothing: the file did not exist)
  std::map<std::string, std::optional<std::vector<std::uint8_t>>> unsynced;

  // Counts one write; answers the injected error when this one must fail.
  std::optional<IoError> next_write() {
    std::lock_guard lock(mu);
    ++writes;
    // The number is compared with the running total, not with the writes since the fault was set:
    // after 3 writes, n = 2 does nothing unless sticky, which then fails write 4 and those after
    // it. A failed attempt has been counted too, so a one-off fault at 2 lets write 3 through.
    if (fail_at != 0 && (writes == fail_at || (sticky && writes > fail_at))) {
      return IoError::custom(kind, "injected write fault");
    }
    return std::nullopt;
  }
};

namespace {

// Sits between the buffer of a DirectoryWriter and the inner stream. flush and terminate pass
// through uncounted, so a fault shows up there only when the buffer above pushes bytes through
// write first.
class FaultingWriter final : public TerminableWriter {
 public:
  FaultingWriter(std::unique_ptr<TerminableWriter> inner, std::shared_ptr<FaultInjectingDirectory::Plan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> data) override {
    // Returns before the inner stream is touched, so no byte of this chunk reaches the file.
    if (auto e = plan_->next_write()) return std::unexpected(*e);
    return inner_->write(data);
  }
  std::expected<void, IoError> flush() override { return inner_->flush(); }
  std::expected<void, IoError> terminate() override { return inner_->terminate(); }

 private:
  std::unique_ptr<TerminableWriter> inner_;
  std::shared_ptr<FaultInjectingDirectory::Plan> plan_;
};

}  // namespace

FaultInjectingDirectory::FaultInjectingDirectory(std::unique_ptr<Directory> inner)
    : inner_(std::move(inner)), plan_(std::make_shared<Plan>()) {}

void FaultInjectingDirectory::fail_nth_write(std::uint64_t n, IoErrorKind kind, bool sticky) {
  std::lock_guard lock(plan_->mu);
  plan_->fail_at = n;
  plan_->kind = kind;
  plan_->sticky = sticky;
}

std::uint64_t FaultInjectingDirectory::write_count() const {
  std::lock_guard lock(plan_->mu);
  return plan_->writes;
}

void FaultInjectingDirectory::drop_unsynced_renames() {
  std::map<std::string, std::optional<std::vector<std::uint8_t>>> pending;
  {
    std::lock_guard lock(plan_->mu);
    // The swap empties the records as it takes them, so a second call undoes nothing, and the
    // inner calls below run without the mutex.
    pending.swap(plan_->unsynced);
  }
  // Works on inner_ directly: going through this class would count the writes, could trip a
  // planned fault and would record the undo itself as unsynced. Failures are ignored. Files made
  // by create_writer are not recorded and stay as they are.
  for (auto& [path, before] : pending) {
    if (before) {
      (void)inner_->write_atomic(Path(path), *before);
    } else {
      (void)inner_->delete_file(Path(path));
    }
  }
}

std::size_t FaultInjectingDirectory::num_unsynced_renames() const {
  std::lock_guard lock(plan_->mu);
  return plan_->unsynced.size();
}

void FaultInjectingDirectory::report_missing_on_delete(const Path& path) {
  std::lock_guard lock(plan_->mu);
  plan_->missing_on_delete.insert(path.native());
}

void FaultInjectingDirectory::fail_delete(const Path& path) {
  std::lock_guard lock(plan_->mu);
  plan_->failing_deletes.insert(path.native());
}

void FaultInjectingDirectory::fail_sync_dir(bool fail) {
  std::lock_guard lock(plan_->mu);
  plan_->fail_sync = fail;
}

void FaultInjectingDirectory::clear_faults() {
  std::lock_guard lock(plan_->mu);
  // Zero switches the write fault off. As the count runs on, a later fault on the next write has
  // to be set at write_count() + 1.
  plan_->fail_at = 0;
  plan_->sticky = false;
  plan_->fail_sync = false;
  plan_->missing_on_delete.clear();
  plan_->failing_deletes.clear();
}

const Directory& FaultInjectingDirectory::inner() const { return *inner_; }

std::unique_ptr<Directory> FaultInjectingDirectory::clone_boxed() const {
  // Only the plan is shared here; whether both copies see the same files depends on the inner
  // directory's own clone_boxed.
  return std::unique_ptr<Directory>(new FaultInjectingDirectory(inner_->clone_boxed(), plan_));
}

std::string FaultInjectingDirectory::debug() const {
  return "FaultInjectingDirectory(" + inner_->debug() + ")";
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> FaultInjectingDirectory::open_handle(
    const Path& path) const {
  return inner_->open_handle(path);
}

std::expected<FileSlice, OpenReadError> FaultInjectingDirectory::open_slice(const Path& path) const {
  // Forwarded explicitly so that the wrapped directory's own open_slice answers, not the one
  // inherited from Directory.
  return inner_->open_slice(path);
}

std::expected<void, DeleteFailure> FaultInjectingDirectory::delete_file(const Path& path) const {
  {
    std::lock_guard lock(plan_->mu);
    // This check comes first, so a path planned for both delete faults is reported as missing.
    if (plan_->missing_on_delete.contains(path.native()))
      return std::unexpected(DeleteFailure::file_does_not_exist(path));
    if (plan_->failing_deletes.contains(path.native())) {
      return std::unexpected(
          DeleteFailure::io(IoError::custom(IoErrorKind::PermissionDenied, "injected delete fault"), path));
    }
  }
  return inner_->delete_file(path);
}

std::expected<bool, OpenReadError> FaultInjectingDirectory::exists(const Path& path) const {
  return inner_->exists(path);
}

std::expected<DirectoryWriter, OpenWriteError> FaultInjectingDirectory::create_writer(
    const Path& path) const {
  auto writer = inner_->create_writer(path);
  if (!writer) return writer;
  // The inner stream is taken out of its DirectoryWriter and a new one buffers above the faulting
  // layer. Creating the file is not itself a counted write.
  return DirectoryWriter(std::make_unique<FaultingWriter>(writer->into_inner(), plan_));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> FaultInjectingDirectory::read_atomic(
    const Path& path) const {
  return inner_->read_atomic(path);
}

std::expected<void, IoError> FaultInjectingDirectory::write_atomic(const Path& path,
                                                                   std::span<const std::uint8_t> data) const {
  // The fault comes before the read and the write, so a failed call adds no unsynced record.
  if (auto e = plan_->next_write()) return std::unexpected(*e);
  std::optional<std::vector<std::uint8_t>> before;
  // The old content must be read before the write replaces it. It is recorded only if that write
  // succeeds; with A on disk, writing B and then C keeps A.
  auto old = inner_->read_atomic(path);
  if (old) before = *std::move(old);
  auto r = inner_->write_atomic(path, data);
  if (!r) return r;
  std::lock_guard lock(plan_->mu);
  plan_->unsynced.try_emplace(path.native(), std::move(before));  // keep the oldest durable state
  return r;
}

std::expected<void, IoError> FaultInjectingDirectory::sync_dir() const {
  {
    std::lock_guard lock(plan_->mu);
    // A planned failure skips the inner sync and keeps the unsynced records, so a crash simulated
    // afterwards still loses those renames.
    if (plan_->fail_sync) return std::unexpected(IoError::custom(IoErrorKind::Other, "injected sync fault"));
  }
  auto r = inner_->sync_dir();
  if (!r) return r;
  std::lock_guard lock(plan_->mu);
  // Reached only after the inner sync succeeded: the present contents now count as durable, and
  // the next write_atomic of a path records them afresh.
  plan_->unsynced.clear();
  return r;
}

std::expected<HeldLock, LockAcquireError> FaultInjectingDirectory::take_lock(
    const LockSpec& lock_spec) const {
  return inner_->take_lock(lock_spec);
}

TextrixResult<WatchRegistration> FaultInjectingDirectory::watch_meta(MetaCallback callback) const {
  return inner_->watch_meta(std::move(callback));
}

}  // namespace textrix::testing
