#include "base/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace vandrelle::base {

namespace {

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 8; ++i) s += kChars[rng() % (sizeof kChars - 1)];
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
  std::optional<mode_t> mode = options.force_mode;
  if (!mode) {
    if (exists) {
      mode = existing.st_mode & 07777;
    } else if (options.new_file_mode) {
      mode = *options.new_file_mode;
    }
  }

  // The temporary name starts with "." so that folder listings and watchers can ignore it.
  std::filesystem::path tmp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
    tmp = dir / fmt::format(".{}.tmp{}", path.filename().string(), random_suffix());
    // 0666 lets the mask decide for new files without a fixed mode; a fixed mode is applied
    // exactly with fchmod below, starting from owner-only so the text is never readable by others
    // in between.
    raw_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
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
  }
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail("could not set the mode of", tmp);
  if (!write_all(fd.get(), data)) return fail("could not write", tmp);
  if (::fsync(fd.get()) != 0) return fail("could not flush", tmp);
  if (fd.reset() != 0) return fail("could not close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("could not replace", path);

  // Without this the rename itself may be lost on a crash, leaving the old file.
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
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
