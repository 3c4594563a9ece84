/*
 * Fetches an update package to a file or into memory, hashes it with SHA-256 as the pieces arrive,
 * unpacks the ZIP into a target folder and lists what is staged. The fetches compute the digest
 * but do not compare it, so the caller has to match it against the signed one before unpacking.
 * Unpacking checks an entry's name and type before creating anything for it, and the running size
 * before each write. Failures come back as an UpdateError with a text from messages.hpp and a
 * separate reason. The functions share no state, so the order of calls rests with the caller.
 */
#include "core/com/update/package.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "base/unique_fd.hpp"
#include "core/com/update/fetch.hpp"
#include "core/com/update/messages.hpp"
#include "core/http/text_codec.hpp"

namespace vandrelle::com::update {

namespace fs = std::filesystem;

namespace {

// Entries are unpacked piece by piece through one buffer of this size, so it does not grow with a
// large entry.
constexpr std::size_t kCopyPieceBytes = 8192;

// fmt::runtime turns off the compile-time check of the format: a text with more placeholders than
// arguments throws fmt::format_error when the failure occurs. Keep calls and messages.hpp in step.
template <class... Args>
UpdateError error(std::string_view format, std::string reason, Args&&... args) {
  return UpdateError{fmt::format(fmt::runtime(format), std::forward<Args>(args)...), std::move(reason)};
}

// A running hash whose result depends on the bytes and their order, not on how they were cut into
// pieces, so a streamed download and sha256_file agree on equal bytes. hex() finishes the state,
// so call it once, after the last update().
class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&state_); }
  void update(std::string_view bytes) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  std::string hex() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    // Two digits for each of the 32 digest bytes and the closing NUL, 65 characters in all.
    char text[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    return text;
  }

 private:
  crypto_hash_sha256_state state_{};
};

// write() may take only part of the bytes, so the loop drops what was taken and offers the rest.
// After a failed write, errno is left for the caller to report.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal that interrupts the call before anything is written is no failure; the same bytes
    // are offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Maps a fetch failure of the package to its message.
UpdateError package_fetch_error(const detail::FetchFailure& failure, const std::string& address,
                                const PackageLimits& limits) {
  switch (failure.kind) {
    case detail::FetchFailure::Kind::http_status:
      return error(msg::kDownloadHttpError, failure.reason, address);
    case detail::FetchFailure::Kind::too_large:
      return error(msg::kPackageTooLarge, {}, limits.max_download_bytes);
    case detail::FetchFailure::Kind::sink:
    case detail::FetchFailure::Kind::transport:
      break;
  }
  // A transfer that broke after the status arrived is a body that could not be read whole.
  if (failure.status >= 200 && failure.status < 400) return error(msg::kReadPackageFailed, failure.reason);
  // Reached by a sink or transport failure whose status lies outside 200 to 399.
  return error(msg::kRequestFailed, failure.reason, address);
}

// zip_discard closes the archive without writing anything back, which fits an archive that is only
// read.
struct ZipClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// A fixed ASCII set: unlike std::isspace it does not depend on the locale and accepts negative
// char values, which occur in UTF-8 names.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The entry's path below the target with "." and ".." resolved, or none when it is absolute or
// climbs above the target at any point. "a/../b" is "b"; "a/.." is empty (the target itself).
std::optional<std::vector<std::string>> contained_components(std::string_view name) {
  // A line feed would split the name in the apply script's line-separated lists.
  if (name.empty() || name.front() == '/' ||
      name.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes name.size(), so a trailing "/" yields one last empty part, which is
  // skipped. When no "/" is left, end is name.size() and start moves past it, which ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // The check runs at each step and not on the final result: "a/../../b" is refused at the
    // second "..", when parts is already empty, while "app/bin/../lib" gives "app" and "lib".
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// Trimmed because list_staged_entries trims too: "config " would otherwise pass here and later be
// listed as "config". The comparison is case-sensitive.
bool is_user_data_name(std::string_view top) {
  const std::string trimmed = trim(top);
  return std::find(msg::kUserDataNames.begin(), msg::kUserDataNames.end(), trimmed) !=
         msg::kUserDataNames.end();
}

// The entry's Unix mode from its external attributes, when it carries one.
std::optional<mode_t> entry_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0 || attributes == 0)
    return std::nullopt;
  // The Unix mode sits in the upper 16 bits: 0x81ED0000 becomes 0x81ED, which is octal 0100755, a
  // regular file with mode 755.
  if (system == ZIP_OPSYS_UNIX) return static_cast<mode_t>(attributes >> 16);
  if (system == ZIP_OPSYS_DOS) {
    // DOS attributes hold no Unix mode, so one is made up: the folder bit chooses the type, and
    // the read-only bit clears the write bits, turning 0100664 into 0100444.
    mode_t mode = (attributes & 0x10) != 0 ? 040775 : 0100664;
    if ((attributes & 0x01) != 0) mode &= ~static_cast<mode_t>(0222);
    return mode;
  }
  return std::nullopt;
}

}  // namespace

// Each piece goes to the hash and to the file, so the package is never held in memory whole. On
// failure the target may hold a partial download; this function does not remove it.
std::expected<std::string, UpdateError> download_update_package(const std::string& url,
                                                                const UpdateService& service,
                                                                const fs::path& target,
                                                                const PackageLimits& limits) {
  const std::string address = detail::with_timestamp(url);
  // O_NOFOLLOW makes the open fail if the target itself is a symbolic link, so nothing is
  // truncated or written through one.
  base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid())
    return std::unexpected(error(msg::kWritePackageFailed, std::strerror(errno), path_text(target)));
  detail::FetchOptions options;
  options.ca_file = service.ca_file;
  options.connect_timeout = service.connect_timeout;
  options.total_timeout = service.package_timeout;
  options.max_bytes = limits.max_download_bytes;
  Sha256 hash;
  int write_errno = 0;
  auto fetched = detail::https_get(address, options, [&](std::string_view piece) {
    hash.update(piece);
    if (write_all(fd.get(), piece)) return true;
    // Saved at once, since later calls may change errno before the fetch returns.
    write_errno = errno;
    return false;
  });
  if (!fetched) {
    // Must come before package_fetch_error: a full disk during a reply with status 200 would
    // otherwise be reported as "failed to read update package".
    if (write_errno != 0)
      return std::unexpected(error(msg::kWritePackageFailed, std::strerror(write_errno), path_text(target)));
    return std::unexpected(package_fetch_error(fetched.error(), address, limits));
  }
  // Both can report write errors that write() did not, so the digest is answered only after the
  // file is flushed and closed.
  if (::fsync(fd.get()) != 0 || fd.reset() != 0)
    return std::unexpected(error(msg::kWritePackageFailed, std::strerror(errno), path_text(target)));
  return hash.hex();
}

// Keeps the whole package in memory, so max_download_bytes also bounds how far the string may
// grow.
std::expected<PackageBytes, UpdateError> fetch_update_package(const std::string& url,
                                                              const UpdateService& service,
                                                              const PackageLimits& limits) {
  const std::string address = detail::with_timestamp(url);
  detail::FetchOptions options;
  options.ca_file = service.ca_file;
  options.connect_timeout = service.connect_timeout;
  options.total_timeout = service.package_timeout;
  options.max_bytes = limits.max_download_bytes;
  PackageBytes package;
  Sha256 hash;
  auto fetched = detail::https_get(address, options, [&](std::string_view piece) {
    hash.update(piece);
    package.bytes.append(piece);
    return true;
  });
  if (!fetched) return std::unexpected(package_fetch_error(fetched.error(), address, limits));
  package.sha256 = hash.hex();
  return package;
}

std::expected<std::string, UpdateError> sha256_file(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid())
    return std::unexpected(error(msg::kOpenPackageFailed, std::strerror(errno), path_text(path)));
  Sha256 hash;
  // A 64 KiB buffer reused for each read, whatever the size of the file.
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error(msg::kOpenPackageFailed, std::strerror(errno), path_text(path)));
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hash.hex();
}

std::expected<void, UpdateError> extract_update_package(const fs::path& zip, const fs::path& target,
                                                        const PackageLimits& limits) {
  // Opened only to get a precise system error, such as a missing file; zip_open below opens the
  // path again by itself.
  base::UniqueFd probe(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
  if (!probe.valid())
    return std::unexpected(error(msg::kOpenPackageFailed, std::strerror(errno), path_text(zip)));
  int code = 0;
  // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive whose directory and
  // entry headers disagree fails here, before anything is unpacked.
  std::unique_ptr<zip_t, ZipClose> archive(zip_open(zip.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) return std::unexpected(error(msg::kOpenZipFailed, "libzip error " + std::to_string(code)));
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return std::unexpected(error(msg::kOpenZipFailed, {}));
  if (static_cast<std::uint64_t>(count) > limits.max_entries)
    return std::unexpected(error(msg::kTooManyEntries, {}, limits.max_entries));
  std::uint64_t unpacked = 0;
  std::string buffer(kCopyPieceBytes, '\0');
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    const char* raw_name = zip_get_name(archive.get(), index, 0);
    if (raw_name == nullptr) return std::unexpected(error(msg::kReadEntryFailed, {}, index));
    const std::string_view name = raw_name;
    const auto parts = contained_components(name);
    if (!parts) return std::unexpected(error(msg::kInvalidEntryPath, std::string(name)));
    if (!parts->empty() && is_user_data_name(parts->front()))
      return std::unexpected(error(msg::kEntryReserved, {}, trim(parts->front())));
    // Built from the resolved parts and not from the raw name, so no ".." reaches the file system.
    fs::path path = target;
    for (const auto& part : *parts) path /= part;
    const std::optional<mode_t> mode = entry_mode(archive.get(), index);
    // Links could point the next entry's write anywhere; devices and pipes are never program files.
    if (mode && !S_ISREG(*mode) && !S_ISDIR(*mode) && (*mode & S_IFMT) != 0)
      return std::unexpected(error(msg::kEntryNotPlain, {}, http::utf8_lossy(name)));
    // A trailing separator or the recorded mode marks a folder; an entry without a mode is judged
    // by its name alone.
    const bool folder = name.ends_with('/') || name.ends_with('\\') || (mode && S_ISDIR(*mode));
    std::error_code ec;
    if (folder) {
      fs::create_directories(path, ec);
      if (ec) return std::unexpected(error(msg::kCreateDirFailed, ec.message(), path_text(path)));
      continue;
    }
    // A name such as "a/.." resolves to the target itself, which is acceptable for a folder but
    // leaves a file without a name.
    if (parts->empty()) return std::unexpected(error(msg::kInvalidEntryPath, std::string(name)));
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(error(msg::kCreateDirFailed, ec.message(), path_text(path.parent_path())));
    // If two entries resolve to the same path, the later one truncates and replaces the earlier. A
    // symbolic link already at that path makes the open fail.
    base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.valid())
      return std::unexpected(error(msg::kCreateFileFailed, std::strerror(errno), path_text(path)));
    std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) return std::unexpected(error(msg::kReadEntryFailed, {}, index));
    // libzip checks the entry's CRC-32 when the read reaches its end: a damaged entry fails here.
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0)
        return std::unexpected(error(msg::kExtractFailed, zip_strerror(archive.get()), path_text(path)));
      if (n == 0) break;
      // Counts bytes really produced, not the sizes the archive declares, and adds up across
      // entries. The check precedes the write, so the bytes that cross the limit never reach the
      // disk.
      unpacked += static_cast<std::uint64_t>(n);
      if (unpacked > limits.max_unpacked_bytes)
        return std::unexpected(error(msg::kUnpackedTooLarge, {}, limits.max_unpacked_bytes));
      if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
        return std::unexpected(error(msg::kExtractFailed, std::strerror(errno), path_text(path)));
    }
    // Sets the recorded permissions regardless of the umask, which keeps programs executable. It
    // needs the open descriptor, so it comes before the close, and a failure is ignored.
    if (mode) (void)::fchmod(out.get(), *mode & 0777);
    if (out.reset() != 0)
      return std::unexpected(error(msg::kExtractFailed, std::strerror(errno), path_text(path)));
  }
  return {};
}

std::expected<std::vector<std::string>, UpdateError> list_staged_entries(const fs::path& staging) {
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return std::unexpected(error(msg::kReadStagingFailed, ec.message(), path_text(staging)));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(UpdateError{ec.message(), {}});
    std::string name = trim(http::utf8_lossy(it->path().filename().native()));
    // Names that differ only in outer white space become equal here and are merged below.
    if (!name.empty()) names.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so this check
  // tells a broken listing from a complete one.
  if (ec) return std::unexpected(UpdateError{ec.message(), {}});
  std::sort(names.begin(), names.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace vandrelle::com::update
