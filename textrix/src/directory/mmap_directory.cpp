/*
 * Implements a directory on top of one real folder with POSIX calls. Methods that take a file name
 * pass it through check_relative before joining it to the root. Reads through open_handle share
 * one memory map per file, found through a cache of weak pointers, while read_atomic copies the
 * content. New files are written straight to a descriptor by create_writer, or to a temporary file
 * that write_atomic renames over the target. Copies of the directory share one Inner with the
 * root, the cache and the watcher. Changes to folder entries become durable only once sync_dir is
 * called.
 */
#include "textrix/src/directory/mmap_directory.hpp"

#include <cerrno>
#include <limits>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/thread_random.hpp"
#include "base/unique_fd.hpp"
#include "textrix/common/debug_text.hpp"
#include "textrix/common/log.hpp"

namespace textrix {
namespace {

using vandrelle::base::UniqueFd;

constexpr std::string_view kLogTarget = "textrix::directory::mmap_directory";

void debug_log(std::string message) { log_line(LogLevel::debug, kLogTarget, message); }

// Reads errno, so it has to run right after the failed call, before anything else can overwrite
// it.
IoError last_error() { return IoError::from_errno(errno); }

// A read-only shared map of a whole file; unmapped when the last handle goes.
struct Mmap {
  void* addr = nullptr;
  std::size_t len = 0;
  // Takes over a successful, non-empty mapping; open_handle never passes MAP_FAILED or length 0.
  Mmap(void* a, std::size_t n) : addr(a), len(n) {}
  // A copy would unmap the same range a second time.
  Mmap(const Mmap&) = delete;
  Mmap& operator=(const Mmap&) = delete;
  ~Mmap() { ::munmap(addr, len); }
};

// The shared_ptr travels with the span because the span alone would dangle once the map is gone.
std::shared_ptr<const FileHandle> handle_over(const std::shared_ptr<const Mmap>& map) {
  return make_bytes_handle(OwnedBytes(map, std::span(static_cast<const std::uint8_t*>(map->addr), map->len)));
}

// Writes straight to the descriptor; terminate makes the data durable.
class FileWriter final : public TerminableWriter {
 public:
  explicit FileWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> data) override {
    // One call, which may accept fewer bytes than given; the returned count tells the caller where
    // to go on. An interrupted call is returned as an error, not retried here.
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
  }
  // Nothing is buffered in this class, so there is nothing to push out; durability comes from
  // terminate.
  std::expected<void, IoError> flush() override { return {}; }
  std::expected<void, IoError> terminate() override {
    // A signal can interrupt the sync before it is done, so EINTR repeats it.
    while (::fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) return std::unexpected(last_error());
    }
    return {};
  }

 private:
  UniqueFd fd_;
};

// The lock lives as long as the open descriptor. The destructor body logs first, and `fd_` is
// closed after it, when the members are destroyed.
class FlockToken final : public HeldLock::Token {
 public:
  FlockToken(UniqueFd fd, Path rel) : fd_(std::move(fd)), rel_(std::move(rel)) {}
  ~FlockToken() override {
    debug_log(fmt::format("Releasing lock {}", path_debug(rel_)));
    // Closing the descriptor releases the flock; the lock file stays.
  }

 private:
  UniqueFd fd_;
  Path rel_;
};

// Rejects names that would leave the folder once joined to it.
std::optional<IoError> check_relative(const Path& rel) {
  // Joining an absolute path with operator/ discards the left side, so root / "/x" would be "/x".
  if (rel.empty() || rel.is_absolute()) {
    return IoError::custom(IoErrorKind::InvalidInput,
                           fmt::format("path {} is not relative", path_debug(rel)));
  }
  // Compares whole components: "a/../b" is refused, "a..b" is accepted.
  for (const auto& part : rel) {
    if (part == "..") {
      return IoError::custom(IoErrorKind::InvalidInput,
                             fmt::format("path {} escapes the index directory", path_debug(rel)));
    }
  }
  return std::nullopt;
}

// Repeats until everything is written, since write may take only a part: if 4 of 10 bytes are
// accepted, the next round offers the remaining 6.
std::expected<void, IoError> write_all_fd(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0)
      return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Upper bound on name collisions, so that a folder full of such names ends in an error and not in
// an endless loop.
constexpr int kTempAttempts = 65536;

// Returns a reference so that reseeding in create_temp_file reaches the generator itself and not a
// copy.
std::mt19937_64& temp_name_rng() { return vandrelle::base::thread_random(); }

// Builds ".tmp" plus six characters out of 62, about 56.8 billion names. is_temp_name repeats the
// prefix and the count, so the two must change together.
std::string temp_name() {
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, kTempAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kTempAlphabet[pick(temp_name_rng())];
  return name;
}

// Creates a fresh ".tmpXXXXXX" in `folder`, retrying on name collisions.
std::expected<std::pair<UniqueFd, Path>, IoError> create_temp_file(const Path& folder) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    // After three collisions in a row the generator is reseeded from the system. Two processes
    // with the same generator state, as after a fork, would otherwise keep choosing the same
    // names.
    if (attempt == 3) temp_name_rng().seed(std::random_device{}());
    Path candidate = folder / temp_name();
    // O_EXCL makes creation fail if the name exists, so an existing file or link is never opened
    // here.
    UniqueFd fd(::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return std::pair{std::move(fd), std::move(candidate)};
    if (errno == EEXIST || errno == EADDRINUSE) continue;
    // Saved before the message is formatted, which could change errno.
    const IoError e = last_error();
    return std::unexpected(e.with_message(fmt::format("{} at path {}", e.display(), path_debug(candidate))));
  }
  return std::unexpected(
      IoError::custom(IoErrorKind::AlreadyExists,
                      fmt::format("too many temporary files exist at path {}", path_debug(folder))));
}

}  // namespace

// Shared by all copies of one MmapDirectory. `root_path` must stay declared before `watcher`:
// members are initialized in declaration order, and the watcher's path is built from it.
struct MmapDirectory::Inner {
  Path root_path;
  MetaFileWatcher watcher;
  mutable std::shared_mutex cache_mu;
  // Keyed by the full path. Weak pointers let a file be unmapped when its last handle goes; an
  // expired entry is replaced when that path is opened again.
  std::unordered_map<std::string, std::weak_ptr<const Mmap>> cache;  // GUARDED_BY(cache_mu)

  Inner(Path root, std::uint32_t poll_ms)
      : root_path(std::move(root)), watcher((root_path / kMetaFileName).native(), poll_ms) {}
};

// Errors carry the path as the caller gave it, while the directory keeps the canonical one, so a
// later change of the working directory does not move the root.
std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const Path& path,
                                                                     MmapDirectoryOptions options) {
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (ec) return std::unexpected(OpenDirectoryError::io(IoError::from_errno(ec.value()), path));
  if (!present) return std::unexpected(OpenDirectoryError::does_not_exist(path));
  Path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(OpenDirectoryError::io(IoError::from_errno(ec.value()), path));
  // A failure of this check itself is also reported as not a directory.
  if (!std::filesystem::is_directory(canonical, ec))
    return std::unexpected(OpenDirectoryError::not_a_directory(path));
  return MmapDirectory(std::make_shared<Inner>(std::move(canonical), options.meta_poll_interval_ms));
}

// Accepts exactly the names temp_name can produce: ".tmpAb3xY9" passes, while ".tmpAb3xY" is too
// short and ".tmpAb3-Y9" has a character outside the alphabet.
bool MmapDirectory::is_temp_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp";
  constexpr std::size_t kRandomChars = 6;
  if (name.size() != kPrefix.size() + kRandomChars || !name.starts_with(kPrefix)) return false;
  return name.substr(kPrefix.size()).find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

// Looks only at direct entries of `folder` and skips what it cannot remove; a folder that cannot
// be read gives 0. The name of a write_atomic still in progress matches too, and its rename would
// fail once the file is gone, so this must not run alongside writers.
std::size_t MmapDirectory::remove_leftover_temp_files(const Path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temp_name(name)) continue;
    // Not followed: a link of that name is somebody else's.
    std::error_code kind;
    // is_regular_file follows links, so a link to a regular file passes the first test and needs
    // the second.
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    std::error_code gone;
    // remove returns false without an error if the file is already gone, so only real removals are
    // counted.
    if (std::filesystem::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

const Path& MmapDirectory::root_path() const { return inner_->root_path; }

std::uint32_t MmapDirectory::watch_state() const { return inner_->watcher.watch_state(); }

// The clone shares the map cache and the watcher, not just the root path.
std::unique_ptr<Directory> MmapDirectory::clone_boxed() const {
  return std::unique_ptr<Directory>(new MmapDirectory(inner_));
}

std::string MmapDirectory::debug() const {
  return fmt::format("MmapDirectory({})", path_debug(inner_->root_path));
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::open_handle(
    const Path& path) const {
  debug_log(fmt::format("Open Read {}", path_debug(path)));
  if (auto bad = check_relative(path)) return std::unexpected(OpenReadError::io(*bad, path));
  const Path full = inner_->root_path / path;
  // The write lock is held for lookup, open and map, so one file is never mapped twice at once.
  std::unique_lock lock(inner_->cache_mu);
  // A live map is reused without looking at the disk again. lock() yields null once the last
  // handle is gone, and the stale entry then makes way for a new map.
  if (auto it = inner_->cache.find(full.native()); it != inner_->cache.end()) {
    if (auto map = it->second.lock()) return handle_over(map);
    inner_->cache.erase(it);
  }
  UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // From the open onwards errors name the full path, whereas read_atomic and exists report the
    // relative one.
    if (errno == ENOENT) return std::unexpected(OpenReadError::file_does_not_exist(full));
    return std::unexpected(OpenReadError::io(last_error(), full));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenReadError::io(last_error(), full));
  // mmap rejects length 0, so an empty file gets an empty handle and no cache entry.
  if (st.st_size == 0) return make_bytes_handle(OwnedBytes());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return std::unexpected(OpenReadError::io(
        IoError::custom(IoErrorKind::InvalidData, "memory map length overflows isize"), full));
  }
  // The mapping stays valid after `fd` is closed on return, so no descriptor is kept per open
  // file.
  void* addr = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) return std::unexpected(OpenReadError::io(last_error(), full));
  // From here the Mmap object owns the mapping. The cache gets only a weak reference, and the
  // returned handle keeps it alive.
  auto map = std::make_shared<const Mmap>(addr, static_cast<std::size_t>(size));
  inner_->cache[full.native()] = map;
  return handle_over(map);
}

std::expected<void, DeleteFailure> MmapDirectory::delete_file(const Path& path) const {
  if (auto bad = check_relative(path)) return std::unexpected(DeleteFailure::io(*bad, path));
  const Path full = inner_->root_path / path;
  // Removes the name only; bytes already mapped by open handles stay readable until those are
  // dropped.
  if (::unlink(full.c_str()) != 0) {
    if (errno == ENOENT) return std::unexpected(DeleteFailure::file_does_not_exist(path));
    return std::unexpected(DeleteFailure::io(last_error(), path));
  }
  return {};
}

std::expected<bool, OpenReadError> MmapDirectory::exists(const Path& path) const {
  if (auto bad = check_relative(path)) return std::unexpected(OpenReadError::io(*bad, path));
  const Path full = inner_->root_path / path;
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0) return true;
  // ENOTDIR arises when a parent in the path is a file, as for "a/b" with a plain file "a";
  // nothing can exist there, so the answer is false.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(OpenReadError::io(last_error(), path));
}

std::expected<DirectoryWriter, OpenWriteError> MmapDirectory::create_writer(const Path& path) const {
  debug_log(fmt::format("Open Write {}", path_debug(path)));
  if (auto bad = check_relative(path)) return std::unexpected(OpenWriteError::io(*bad, path));
  const Path full = inner_->root_path / path;
  // Owner-only: index files hold the text of the user's documents.
  UniqueFd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return std::unexpected(OpenWriteError::file_already_exists(path));
    return std::unexpected(OpenWriteError::io(last_error(), path));
  }
  return DirectoryWriter(std::make_unique<FileWriter>(std::move(fd)));
}

// Reads through a single descriptor, so a write_atomic that replaces the file meanwhile does not
// mix in: the old content is read to its end.
std::expected<std::vector<std::uint8_t>, OpenReadError> MmapDirectory::read_atomic(const Path& path) const {
  if (auto bad = check_relative(path)) return std::unexpected(OpenReadError::io(*bad, path));
  const Path full = inner_->root_path / path;
  UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::unexpected(OpenReadError::file_does_not_exist(path));
    return std::unexpected(OpenReadError::io(last_error(), path));
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OpenReadError::io(last_error(), path));
    }
    // Zero is the end of the file. A file of 70000 bytes typically arrives as 65536, then 4464,
    // then 0.
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::expected<void, IoError> MmapDirectory::write_atomic(const Path& path,
                                                         std::span<const std::uint8_t> data) const {
  debug_log(fmt::format("Atomic Write {}", path_debug(path)));
  if (auto bad = check_relative(path)) return std::unexpected(*bad);
  const Path full = inner_->root_path / path;
  // The temporary file goes into the target's own folder, which must exist, because rename cannot
  // cross file systems.
  auto temp = create_temp_file(full.parent_path());
  if (!temp) return std::unexpected(temp.error());
  auto& [fd, temp_path] = *temp;
  // Callers pass last_error() as the argument, so errno is read before unlink can change it.
  auto fail_and_remove = [&](IoError e) -> std::expected<void, IoError> {
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all_fd(fd.get(), data); !w) {
    return fail_and_remove(
        w.error().with_message(fmt::format("{} at path {}", w.error().display(), path_debug(temp_path))));
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name
  // pointing to incomplete content.
  while (::fdatasync(fd.get()) != 0) {
    if (errno != EINTR) return fail_and_remove(last_error());
  }
  // Closing can still report a write error, so it is checked while the old target is untouched.
  if (fd.reset() != 0) return fail_and_remove(last_error());
  // Replaces an existing target in one step: readers find either the old file or the new one. The
  // new name itself is durable only after sync_dir.
  if (::rename(temp_path.c_str(), full.c_str()) != 0) return fail_and_remove(last_error());
  return {};
}

// Syncs the root folder itself, which covers files created, renamed or deleted directly in it, but
// not entries of subfolders.
std::expected<void, IoError> MmapDirectory::sync_dir() const {
  UniqueFd fd(::open(inner_->root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<HeldLock, LockAcquireError> MmapDirectory::take_lock(const LockSpec& lock_spec) const {
  if (auto bad = check_relative(lock_spec.lock_path)) return std::unexpected(LockAcquireError::io(*bad));
  const Path full = inner_->root_path / lock_spec.lock_path;
  // Created when missing, never truncated: the lock file's content is irrelevant.
  UniqueFd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(LockAcquireError::io(last_error()));
  if (lock_spec.is_blocking) {
    // flock belongs to the open file, not to the process, so a second blocking call for the same
    // path waits even in the thread that already holds the lock.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(LockAcquireError::io(last_error()));
    }
  } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(LockAcquireError::lock_busy());
  }
  // Until this point an early return closes `fd`; now the token owns it, and the lock is released
  // when the token is destroyed.
  return HeldLock(lock_spec.lock_path, std::make_unique<FlockToken>(std::move(fd), lock_spec.lock_path));
}

TextrixResult<WatchRegistration> MmapDirectory::watch_meta(MetaCallback callback) const {
  // The watcher belongs to the shared Inner, so callbacks registered through different copies go
  // to the same one.
  return inner_->watcher.watch(std::move(callback));
}

}  // namespace textrix
