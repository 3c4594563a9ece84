#include "base/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/thread_random.hpp"
#include "base/unique_fd.hpp"

namespace vandrelle::base {

namespace {

constexpr std::string_view kTempMarker = ".vandrelle-tmp-";
constexpr std::string_view kLegacyTempMarker = ".tmp";
constexpr std::size_t kSuffixLength = 8;

bool is_alnum_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ".<name><marker><8 letters or digits>" with a non-empty name.
bool has_temp_form(std::string_view name, std::string_view marker) {
  if (name.size() < 1 + 1 + marker.size() + kSuffixLength || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kSuffixLength);
  if (!std::all_of(suffix.begin(), suffix.end(), is_alnum_ascii)) return false;
  return name.substr(name.size() - kSuffixLength - marker.size(), marker.size()) == marker;
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937_64& rng = thread_random();
  std::string s;
  for (std::size_t i = 0; i < kSuffixLength; ++i) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FileError FileError::io(std::string step, const std::filesystem::path& path, int errno_value) {
  return FileError(Code::kIo, fmt::format("{} {}: {}", step, path.string(), std::strerror(errno_value)),
                   errno_value);
}

Status write_file_atomic(const std::filesystem::path& requested, std::string_view data,
                         const AtomicWriteOptions& options) {
  // A symbolic link is written through, as an in-place write would: the link stays and its
  // target gets the new text.
  std::filesystem::path path = requested;
  struct stat link_st {};
  if (::lstat(requested.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(requested, ec);
    if (!ec) path = resolved;
  }
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (options.create_parents) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(FileError::io("could not create folder", dir, ec.value()));
  }

  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  // Never wider than asked: an existing file keeps only what lies within the asked mode.
  const mode_t mode = options.force_mode ? *options.force_mode
                      : exists           ? (existing.st_mode & 07777 & options.new_file_mode)
                                         : options.new_file_mode;

  // The temporary name starts with "." so that folder listings and watchers can ignore it, and
  // carries one marker so that start-up can tell a leftover from any file of the user.
  std::filesystem::path tmp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
    tmp = dir / fmt::format(".{}{}{}", path.filename().string(), kTempMarker, random_suffix());
    // Created owner-only, so the text is never readable by others before fchmod below sets the
    // exact mode (the mask would otherwise decide what a new file gets).
    raw_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw_fd < 0 && errno != EEXIST) return std::unexpected(FileError::io("could not create", tmp, errno));
  }
  if (raw_fd < 0) return std::unexpected(FileError::io("could not create", tmp, EEXIST));
  base::UniqueFd fd(raw_fd);
  auto fail = [&](const char* step, const std::filesystem::path& p) {
    const int saved = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(FileError::io(step, p, saved));
  };

  // The replacement keeps the owner of the file it replaces (a daemon running as root must not
  // take the user's settings away from the user). Without the right to do so the file becomes
  // ours, as any newly created file would.
  if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    (void)::fchown(fd.get(), existing.st_uid, existing.st_gid);
  } else if (!exists && ::geteuid() == 0) {
    // A new file that root writes into a user's folder (an elevated daemon in the user's working
    // folder) is the user's from the start: changing its owner after the rename would leave a
    // moment, and after a crash for good, in which the user's own file is root's.
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) == 0 && folder.st_uid != 0)
      (void)::fchown(fd.get(), folder.st_uid, folder.st_gid);
  }
  if (::fchmod(fd.get(), mode) != 0) return fail("could not set the mode of", tmp);
  if (!write_all(fd.get(), data)) return fail("could not write", tmp);
  if (::fsync(fd.get()) != 0) return fail("could not flush", tmp);
  if (fd.reset() != 0) return fail("could not close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("could not replace", path);

  // Without this the rename itself may be lost on a crash, leaving the old file.
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
  return {};
}

bool is_atomic_temp_name(std::string_view file_name) {
  return has_temp_form(file_name, kTempMarker) || has_temp_form(file_name, kLegacyTempMarker);
}

std::size_t remove_atomic_temp_files(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_atomic_temp_name(name)) continue;
    // lstat: a link or folder that happens to carry the name is not ours to remove.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Status make_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(FileError::io("create folder", folder, ENOTDIR));
  }
  const std::filesystem::path parent = folder.parent_path();
  if (parent != folder) {
    if (auto made = make_private_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Another writer may have made it meanwhile; that one is as good.
    if (errno == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(FileError::io("create folder", folder, errno));
  }
  // The mask can only take bits away; this makes the mode exact even under an odd mask.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(FileError::io("set mode of", folder, errno));
  return {};
}

Status ensure_private_file(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    if (errno == EEXIST) return {};
    return std::unexpected(FileError::io("create", file, errno));
  }
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(FileError::io("set mode of", file, errno));
  return {};
}

std::expected<std::string, FileError> read_file(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(FileError::io("could not open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::io("could not read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace vandrelle::base
