// Advisory lock files of an index folder. A `HeldLock` releases its lock when destroyed; lock
// files themselves are never deleted (their names start with "." so they are never managed).
#pragma once

#include <filesystem>
#include <memory>

namespace textrix {

struct LockSpec {
  std::filesystem::path lock_path;  // relative path of the lock file
  bool is_blocking = false;         // wait for the lock instead of failing with LockBusy
};

// One index writer per folder, across processes: taken without waiting.
LockSpec writer_lock_spec();  // {".writer.lock", false}
// Readers opening segments against garbage collection: waited for.
LockSpec meta_lock_spec();  // {".meta.lock", true}

class HeldLock {
 public:
  // What keeps a lock held; releasing happens in its destructor.
  class Token {
   public:
    virtual ~Token() = default;
  };

  HeldLock() = default;
  HeldLock(std::filesystem::path lock_path, std::unique_ptr<Token> token)
      : lock_path_(std::move(lock_path)), token_(std::move(token)) {}
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&&) noexcept = default;

  const std::filesystem::path& lock_path() const { return lock_path_; }
  bool held() const { return token_ != nullptr; }
  // Releases early; the destructor does the same.
  void release() { token_.reset(); }

 private:
  std::filesystem::path lock_path_;
  std::unique_ptr<Token> token_;
};

}  // namespace textrix
