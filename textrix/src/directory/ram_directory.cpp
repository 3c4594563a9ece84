/*
 * Keeps files as named byte vectors in one shared state that the directory, its copies, its
 * writers and its lock tokens hold by shared_ptr, so a writer or a held lock may outlive the
 * directory object that made it. One mutex guards the file map, the bytes in it and the set of
 * held lock names. Streaming appends to a file's vector in place, while an atomic write puts a new
 * vector under the name. Releasing a lock wakes waiting lockers through a condition variable.
 */
#include "textrix/src/directory/ram_directory.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace textrix {

struct RamDirectory::Shared {
  mutable std::mutex mu;
  // The vectors are held by pointer because a RamWriter keeps its own reference: after the entry
  // is deleted or replaced, that writer goes on appending to a vector the map no longer reaches.
  std::map<std::string, std::shared_ptr<std::vector<std::uint8_t>>> files;  // GUARDED_BY(mu)
  std::set<std::string> held_locks;                                         // GUARDED_BY(mu)
  std::condition_variable lock_released;
  std::shared_ptr<CallbackRegistry> registry = std::make_shared<CallbackRegistry>();
};

namespace {

// Appends to the file's vector under the directory mutex, so readers never see a torn append.
class RamWriter final : public TerminableWriter {
 public:
  RamWriter(std::shared_ptr<RamDirectory::Shared> shared, std::shared_ptr<std::vector<std::uint8_t>> file)
      : shared_(std::move(shared)), file_(std::move(file)) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(shared_->mu);
    file_->insert(file_->end(), data.begin(), data.end());
    return data.size();
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::expected<void, IoError> terminate() override { return {}; }

 private:
  std::shared_ptr<RamDirectory::Shared> shared_;
  std::shared_ptr<std::vector<std::uint8_t>> file_;
};

class RamLockToken final : public HeldLock::Token {
 public:
  RamLockToken(std::shared_ptr<RamDirectory::Shared> shared, std::string name)
      : shared_(std::move(shared)), name_(std::move(name)) {}
  // Takes mu, so a HeldLock must not be destroyed by code that already holds it. The inner block
  // ends before the notify, so a woken waiter does not have to wait for this thread to let go of
  // the mutex.
  ~RamLockToken() override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->held_locks.erase(name_);
    }
    // One condition variable serves all lock names, so notify_one could wake a waiter for another
    // name and leave the right one asleep.
    shared_->lock_released.notify_all();
  }

 private:
  std::shared_ptr<RamDirectory::Shared> shared_;
  std::string name_;
};

}  // namespace

RamDirectory::RamDirectory() : shared_(std::make_shared<Shared>()) {}

std::uint64_t RamDirectory::total_bytes() const {
  std::lock_guard lock(shared_->mu);
  std::uint64_t n = 0;
  for (const auto& [name, bytes] : shared_->files) n += bytes->size();
  return n;
}

std::vector<Path> RamDirectory::list_files() const {
  std::lock_guard lock(shared_->mu);
  std::vector<Path> out;
  for (const auto& [name, bytes] : shared_->files) out.emplace_back(name);
  return out;
}

std::unique_ptr<Directory> RamDirectory::clone_boxed() const {
  return std::unique_ptr<Directory>(new RamDirectory(shared_));
}

std::string RamDirectory::debug() const { return "RamDirectory"; }

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> RamDirectory::open_handle(
    const Path& path) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->files.find(path.native());
  if (it == shared_->files.end()) return std::unexpected(OpenReadError::file_does_not_exist(path));
  // The bytes are copied under the mutex rather than shared, because a later RamWriter::write may
  // grow the vector and move its storage under a reader.
  return make_bytes_handle(OwnedBytes(*it->second));
}

std::expected<void, DeleteFailure> RamDirectory::delete_file(const Path& path) const {
  std::lock_guard lock(shared_->mu);
  if (shared_->files.erase(path.native()) == 0)
    return std::unexpected(DeleteFailure::file_does_not_exist(path));
  return {};
}

std::expected<bool, OpenReadError> RamDirectory::exists(const Path& path) const {
  std::lock_guard lock(shared_->mu);
  return shared_->files.contains(path.native());
}

std::expected<DirectoryWriter, OpenWriteError> RamDirectory::create_writer(const Path& path) const {
  std::lock_guard lock(shared_->mu);
  // try_emplace leaves an existing entry alone, so that file keeps its bytes and the caller gets
  // the error. Lookup and creation share one lock, so only one of two concurrent creators
  // succeeds. The new file is visible, with zero length, before anything is written.
  auto [it, inserted] =
      shared_->files.try_emplace(path.native(), std::make_shared<std::vector<std::uint8_t>>());
  if (!inserted) return std::unexpected(OpenWriteError::file_already_exists(path));
  return DirectoryWriter(std::make_unique<RamWriter>(shared_, it->second));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> RamDirectory::read_atomic(const Path& path) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->files.find(path.native());
  if (it == shared_->files.end()) return std::unexpected(OpenReadError::file_does_not_exist(path));
  return *it->second;
}

std::expected<void, IoError> RamDirectory::write_atomic(const Path& path,
                                                        std::span<const std::uint8_t> data) const {
  bool changed = false;
  {
    std::lock_guard lock(shared_->mu);
    auto& slot = shared_->files[path.native()];
    // A new name counts as changed even when data is empty. This form of std::equal also compares
    // lengths, so "v1" over "v1" is no change, but "v1" over "v10" is.
    changed = !slot || !std::equal(slot->begin(), slot->end(), data.begin(), data.end());
    // A fresh vector: writers of the old file (there should be none) keep theirs.
    slot = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
  }
  // Broadcasts only after mu is released: the mutex is not recursive, so a callback that read this
  // directory on the same thread would otherwise deadlock.
  if (changed && path == Path(kMetaFileName)) (void)shared_->registry->broadcast();
  return {};
}

std::expected<void, IoError> RamDirectory::sync_dir() const { return {}; }

std::expected<HeldLock, LockAcquireError> RamDirectory::take_lock(const LockSpec& lock_spec) const {
  std::unique_lock lock(shared_->mu);
  const std::string name = lock_spec.lock_path.native();
  if (shared_->held_locks.contains(name)) {
    if (!lock_spec.is_blocking) return std::unexpected(LockAcquireError::lock_busy());
    // wait gives up mu while sleeping, so the holder's token can erase the name, and checks the
    // predicate again with mu held. If several waiters wake for one name, the first to get mu
    // inserts it and the others sleep again.
    shared_->lock_released.wait(lock, [&] { return !shared_->held_locks.contains(name); });
  }
  shared_->held_locks.insert(name);
  return HeldLock(lock_spec.lock_path, std::make_unique<RamLockToken>(shared_, name));
}

TextrixResult<WatchRegistration> RamDirectory::watch_meta(MetaCallback callback) const {
  return shared_->registry->subscribe(std::move(callback));
}

}  // namespace textrix
