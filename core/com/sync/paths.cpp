/*
 * Text from settings or a peer is cut into clean relative components, and each file call is then
 * made against a folder descriptor opened below the root. The file methods of the root handle
 * split a path into parent and last name, open the parent through one shared helper and pass only
 * the last name to the system call. That helper opens a folder anew for the call, or lends one of
 * two descriptors kept under a mutex. Paths handed to these methods must already be normalised,
 * because the methods split on "/" and clean nothing themselves. Moving an entry to the trash
 * combines the pieces: normalise, look, create the folder, then rename under a random name.
 */
#include "core/com/sync/paths.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/com/sync/text.hpp"
#include "core/platform/real_user.hpp"
#include "core/platform/work_folder.hpp"

namespace vandrelle::com::sync {

namespace {

// Empty parts are kept, so "a//b" gives "a", "", "b" and empty text gives one empty part; callers
// skip what they don't want. The views point into `text`, which must outlive them, so callers keep
// the converted string in a local.
std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find('/', at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return parts;
}

std::string backslash_to_slash(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

long openat2_beneath(int dirfd, const char* path, std::uint64_t flags) {
  // Zeroed first: openat2 answers EINVAL when `mode` is nonzero without O_CREAT.
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// The real user's ids when this process runs as root and the real user is someone else.
std::optional<std::pair<uid_t, gid_t>> real_owner() {
  if (::geteuid() != 0) return std::nullopt;
  // Looked up once, at the first call made as root, and kept for the life of the process.
  static const std::optional<platform::RealUser> user = platform::resolve_real_user();
  if (!user || user->uid == 0) return std::nullopt;
  return std::make_pair(static_cast<uid_t>(user->uid), static_cast<gid_t>(user->gid));
}

}  // namespace

std::string os_error(int err) { return platform::errno_text(err); }

// The errno travels in the error beside the text, so that callers such as `lstat` can tell a
// missing entry from a real failure.
std::unexpected<SyncError> file_failure(std::string_view path, int err) {
  return std::unexpected(
      SyncError{SyncFailure::file_system, fmt::format("{}: {}", path, os_error(err)), err});
}

std::unexpected<SyncError> os_failure(int err) {
  return std::unexpected(SyncError{SyncFailure::file_system, os_error(err), err});
}

// Gives two digits for each byte, high half first: the byte 0xAF becomes "af", and 8 bytes make 16
// digits.
std::string random_hex_digits(std::size_t bytes) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : raw) {
    // Through unsigned char, since a negative char would shift to a negative index into the
    // digits.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A ".." is dropped, not applied to the part before it: "/a/../b//c" becomes "a/b/c". Text made
// only of such parts gives the empty path, which stands for the root.
std::string normalize_rel_path(std::string_view text) {
  // Backslashes are turned before the split; otherwise "a\..\b" would pass as one harmless-looking
  // name.
  const std::string slashed = backslash_to_slash(text);
  std::string out;
  for (std::string_view part : split_slash(slashed)) {
    if (part.empty() || part == "." || part == "..") continue;
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

std::filesystem::path split_sync_path(std::string_view text) {
  std::filesystem::path out;
  const std::string normal = normalize_rel_path(text);
  if (normal.empty()) return out;
  // No part holds a slash, so none is absolute; appending an absolute path would replace what was
  // built so far.
  for (std::string_view part : split_slash(normal)) out /= std::string(part);
  return out;
}

bool is_sync_internal_path(std::string_view text) {
  const std::string normal = normalize_rel_path(text);
  // Compares the whole first component: ".vandrelle-sync" and ".vandrelle-sync/tmp/x" match,
  // ".vandrelle-sync2/x" does not. Without a slash, find gives npos and substr takes the full
  // text.
  return std::string_view(normal).substr(0, normal.find('/')) == kWorkDirName;
}

bool matches_sync_ignore_patterns(std::string_view text, const std::vector<std::string>& patterns) {
  const std::string normal = normalize_rel_path(text);
  for (const std::string& raw : patterns) {
    const std::string pattern = backslash_to_slash(trim_unicode(raw));
    // An empty pattern would be found in every path and so ignore the whole tree.
    if (pattern.empty()) continue;
    // A plain, case-sensitive substring search without wildcards: "tmp" also matches
    // "src/tmpfile.c", and the star in "*.log" must stand in the path itself.
    if (normal.find(pattern) != std::string::npos) return true;
  }
  return false;
}

std::filesystem::path ResolvedPath::full() const {
  return rel.empty() ? std::filesystem::path(root.path)
                     : std::filesystem::path(root.path) / split_sync_path(rel);
}

// A disabled root is answered like an unknown one. The result holds its own copy of the root, so
// it does not depend on the lifetime of `config`.
std::expected<ResolvedPath, SyncError> resolve_sync_path(const settings_records::SyncConfig& config,
                                                         std::string_view root_id,
                                                         std::string_view rel_path) {
  const settings_records::SyncRoot* found = nullptr;
  for (const auto& root : config.roots)
    if (root.root_id == root_id && root.enabled) {
      found = &root;
      break;
    }
  if (!found) return sync_failure(SyncFailure::request, "Unknown root");
  ResolvedPath out{*found, {}};
  const std::string slashed = backslash_to_slash(rel_path);
  for (std::string_view raw : split_slash(slashed)) {
    // Trimmed before the comparisons, so that " .. " is recognised as ".." and dropped as well.
    const std::string_view part = trim_unicode(raw);
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos) continue;
    if (!out.rel.empty()) out.rel.push_back('/');
    out.rel.append(part);
  }
  return out;
}

// The path becomes one file name: "docs/a:b.txt" flattens to "docs_ab.txt". Different paths can
// flatten alike; the random digits keep their temporary names apart.
std::string sync_tmp_rel(std::string_view rel_path, std::string_view purpose) {
  std::string flat;
  for (char c : normalize_rel_path(rel_path)) {
    if (c == '/') c = '_';
    if (c == '\0' || c == ':') continue;
    flat.push_back(c);
  }
  if (flat.empty()) flat = "root";
  return fmt::format("{}/{}-{}-{}.tmp", kTmpDir, random_hex_digits(8), purpose, flat);
}

std::string sanitize_name_part(std::string_view text, std::string_view fallback) {
  std::string out;
  std::size_t chars = 0;
  // `chars` counts characters of the input while `i` moves by bytes, so the limit of 64 holds for
  // multi-byte text too, and each character adds one byte to `out`.
  for (std::size_t i = 0; i < text.size() && chars < 64; ++chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (c >= 0x80) {
      // The length of a UTF-8 sequence is read from its lead byte, and the whole sequence becomes
      // one underscore. A stray continuation byte counts as one character.
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // A sequence cut off at the end of the text must not carry `i` past it.
      len = std::min(len, text.size() - i);
      out.push_back('_');
    } else if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
    i += len;
  }
  // Leading and trailing dots and underscores go, so the result is never ".", ".." or a hidden
  // name. For "é.txt" the loop gives "_.txt" and this leaves "txt"; if nothing is left, the
  // fallback is used.
  const std::size_t begin = out.find_first_not_of("_.");
  if (begin == std::string::npos) return std::string(fallback);
  const std::size_t end = out.find_last_not_of("_.");
  return out.substr(begin, end - begin + 1);
}

// Exactly 64 hex digits are accepted, which rules out slashes and dots, so the hash is always a
// single name in the incoming folder. Letter case is kept as given.
std::expected<std::string, SyncError> incoming_cache_rel(std::string_view content_hash) {
  bool ok = content_hash.size() == 64;
  for (char c : content_hash) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
  if (!ok) return sync_failure(SyncFailure::request, "invalid content_hash");
  return fmt::format("{}/{}", kIncomingDir, content_hash);
}

// Returns a view into `rel`: "a/b/c" gives "a/b". Pass text that outlives the result.
std::string_view rel_parent(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view rel_name(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::expected<RootDir, SyncError> RootDir::open(const std::filesystem::path& root) {
  RootDir dir;
  dir.path_ = root;
  dir.fd_ = base::UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.fd_) {
    // Saved at once, because building the path string for the message may change errno.
    const int err = errno;
    return file_failure(root.string(), err);
  }
  // Nothing of the daemon's working folder is synchronised: a peer must not plant keys there.
  dir.work_folder_ = platform::WorkFolder::current();
  const platform::WorkFolder& work_folder = dir.work_folder_;
  // Asked both by the path as given and by the opened folder, since a root reached through a link
  // or mount has another name.
  if (work_folder.holds(root) || work_folder.holds_fd(dir.fd_.get()))
    return file_failure(root.string(), EACCES);
  // Every folder below the root is looked at before it is used (see in_work_folder): by device and
  // inode, and by name only where the working folder's name lies below the root's.
  if (work_folder.guards_something()) {
    struct stat st {};
    if (::stat(work_folder.path().c_str(), &st) == 0) dir.work_folder_id_ = std::pair{st.st_dev, st.st_ino};
    // The kernel's own name for the opened folder, with links already resolved, is what the
    // working folder's path is compared with.
    const std::string link = "/proc/self/fd/" + std::to_string(dir.fd_.get());
    std::string named(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), named.data(), named.size());
    // readlink cuts a long name without an error, so a full buffer counts as unknown. In that
    // case, or when the stat failed, `work_folder_below_` stays true and the fuller check remains
    // in use.
    if (dir.work_folder_id_ && n > 0 && static_cast<std::size_t>(n) < named.size() && named[0] == '/') {
      named.resize(static_cast<std::size_t>(n));
      // With the root at /srv/share, a working folder /srv/share/app/data gives "app/data" and
      // lies below; /var/data gives "../../var/data" and does not. An empty result means no
      // relation could be worked out and counts as below.
      const std::filesystem::path below = work_folder.path().lexically_relative(named);
      dir.work_folder_below_ = !named.ends_with(" (deleted)") && (below.empty() || *below.begin() != "..");
    }
  }
  return dir;
}

bool RootDir::in_work_folder(int fd) const {
  if (!work_folder_.guards_something()) return false;
  if (work_folder_below_) return work_folder_.holds_fd(fd);
  struct stat st {};
  // A folder that can't be examined is treated as the working folder, so the caller refuses it.
  if (::fstat(fd, &st) != 0) return true;
  // The id is set whenever this line is reached: `work_folder_below_` turns false only in the
  // branch of `open` that requires it.
  return std::pair{st.st_dev, st.st_ino} == *work_folder_id_;
}

std::expected<base::UniqueFd, SyncError> RootDir::open_dir(std::string_view rel, bool create) const {
  if (rel.empty()) {
    // A duplicate, so that the caller owns and closes its own descriptor while the root's stays
    // open.
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return os_failure(errno);
    return base::UniqueFd(fd);
  }
  const std::string path(rel);
  // Below a root that holds the daemon's working folder, no level inside it is opened either.
  const auto guarded = [&](base::UniqueFd opened) -> std::expected<base::UniqueFd, SyncError> {
    if (in_work_folder(opened.get())) return file_failure(path, EACCES);
    return opened;
  };
  long fd = openat2_beneath(fd_.get(), path.c_str(), O_PATH | O_DIRECTORY);
  if (fd >= 0) return guarded(base::UniqueFd(static_cast<int>(fd)));
  // Only a missing level leads to the walk below. A symbolic link, a file in the way or a refused
  // permission ends here even with `create`.
  if (errno != ENOENT || !create) return file_failure(path, errno);
  // Walk down level by level, creating what is missing.
  base::UniqueFd current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  for (std::string_view part : split_slash(path)) {
    const std::string name(part);
    // Checked before mkdirat, so that no folder is made inside the working folder before the
    // refusal.
    if (in_work_folder(current.get())) return file_failure(path, EACCES);
    if (::mkdirat(current.get(), name.c_str(), 0777) == 0) {
      if (auto owner = real_owner())
        (void)::fchownat(current.get(), name.c_str(), owner->first, owner->second, AT_SYMLINK_NOFOLLOW);
    } else if (errno != EEXIST) {
      return file_failure(path, errno);
    }
    // mkdirat reports EEXIST for a file or a symbolic link too; this open is what makes sure that
    // the level is a real folder.
    const long next = openat2_beneath(current.get(), name.c_str(), O_PATH | O_DIRECTORY);
    if (next < 0) return file_failure(path, errno);
    current.reset(static_cast<int>(next));
  }
  // The loop checks each level before stepping down from it, so the last one still has to be
  // checked.
  return guarded(std::move(current));
}

// With a borrowed descriptor `owned` stays empty and nothing is closed after the call; a folder
// opened for the call closes with the FolderRef.
std::expected<RootDir::FolderRef, SyncError> RootDir::folder(std::string_view rel, bool create) const {
  const int slot = rel == kTmpDir ? 0 : rel == kIncomingDir ? 1 : -1;
  const auto opened = [&]() -> std::expected<FolderRef, SyncError> {
    auto fd = open_dir(rel, create);
    if (!fd) return std::unexpected(fd.error());
    // Read before the move, which leaves `fd` without its descriptor.
    const int raw = fd->get();
    return FolderRef{std::move(*fd), raw};
  };
  if (slot < 0 || !own_folders_) return opened();
  std::lock_guard lock(own_folders_->mu);
  base::UniqueFd& held = own_folders_->fds[slot];
  // A folder removed since it was opened (someone cleared the work directory by hand) is opened,
  // and made, anew.
  if (held) {
    struct stat st {};
    if (::fstat(held.get(), &st) != 0 || st.st_nlink == 0) held.reset();
  }
  if (!held) {
    auto fd = open_dir(rel, create);
    if (!fd) return std::unexpected(fd.error());
    held = std::move(*fd);
  }
  return FolderRef{{}, held.get()};
}

// Three answers: an error, an empty optional when nothing is there, or the status. For "a/b" where
// "a" is a regular file, the parent fails with ENOTDIR, which also counts as nothing there.
std::expected<std::optional<struct stat>, SyncError> RootDir::lstat(std::string_view rel) const {
  auto parent = folder(rel_parent(rel));
  if (!parent) {
    // A missing parent folder means nothing is there; a link or escape stays an error.
    if (parent.error().os_errno == ENOENT || parent.error().os_errno == ENOTDIR)
      return std::optional<struct stat>();
    return std::unexpected(parent.error());
  }
  struct stat st {};
  const std::string name(rel.empty() ? std::string_view(".") : rel_name(rel));
  // For the root itself, an empty name with AT_EMPTY_PATH asks about the descriptor; otherwise a
  // link is reported as a link.
  const int flags = rel.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(parent->get(), rel.empty() ? "" : name.c_str(), &st, flags) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
    return file_failure(rel, errno);
  }
  return std::optional<struct stat>(st);
}

std::expected<base::UniqueFd, SyncError> RootDir::open_file(std::string_view rel, int flags,
                                                            mode_t mode) const {
  if (rel.empty()) return sync_failure(SyncFailure::request, "empty path");
  auto parent = folder(rel_parent(rel), (flags & O_CREAT) != 0);
  if (!parent) return std::unexpected(parent.error());
  const std::string name(rel_name(rel));
  // O_NONBLOCK: a named pipe put where a file was would otherwise hold the open until a writer
  // comes, which may be never (a peer's request, or a run, would hang). Regular files ignore it.
  const int fd = ::openat(parent->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return file_failure(rel, errno);
  return base::UniqueFd(fd);
}

std::expected<void, SyncError> RootDir::rename(std::string_view from, std::string_view to, bool no_replace,
                                               int* err) const {
  if (from.empty() || to.empty()) return sync_failure(SyncFailure::request, "cannot rename the root");
  // The source's parent is not created: if it is missing, the call fails before anything is made
  // for the target.
  auto from_dir = folder(rel_parent(from));
  if (!from_dir) return std::unexpected(from_dir.error());
  auto to_dir = folder(rel_parent(to), true);
  if (!to_dir) return std::unexpected(to_dir.error());
  const std::string a(rel_name(from));
  const std::string b(rel_name(to));
  // RENAME_NOREPLACE lets the kernel test and move in one step, so no target can appear in
  // between.
  const int rc =
      ::renameat2(from_dir->get(), a.c_str(), to_dir->get(), b.c_str(), no_replace ? RENAME_NOREPLACE : 0);
  if (rc != 0) {
    // Set only when the rename itself fails; a failure to open either parent leaves `*err` as the
    // caller had it.
    if (err) *err = errno;
    return file_failure(to, errno);
  }
  return {};
}

std::expected<void, SyncError> RootDir::link(std::string_view from, std::string_view to, int* err) const {
  if (from.empty() || to.empty()) return sync_failure(SyncFailure::request, "cannot link the root");
  auto from_dir = folder(rel_parent(from));
  if (!from_dir) return std::unexpected(from_dir.error());
  auto to_dir = folder(rel_parent(to), true);
  if (!to_dir) return std::unexpected(to_dir.error());
  const std::string a(rel_name(from));
  const std::string b(rel_name(to));
  // No AT_SYMLINK_FOLLOW: a link at `from` gets a second name itself, its target is never reached.
  if (::linkat(from_dir->get(), a.c_str(), to_dir->get(), b.c_str(), 0) != 0) {
    if (err) *err = errno;
    return file_failure(to, errno);
  }
  return {};
}

std::expected<void, SyncError> RootDir::unlink(std::string_view rel) const {
  auto parent = folder(rel_parent(rel));
  if (!parent) return std::unexpected(parent.error());
  const std::string name(rel_name(rel));
  // An entry already gone counts as removed, but a missing parent folder is still an error. With
  // flags 0 a folder is not removed.
  if (::unlinkat(parent->get(), name.c_str(), 0) != 0 && errno != ENOENT) return file_failure(rel, errno);
  return {};
}

// Changes this one entry only; the contents of a folder keep their owner.
std::expected<void, SyncError> RootDir::chown_to_real_user(std::string_view rel) const {
  const auto owner = real_owner();
  if (!owner) return {};
  auto parent = folder(rel_parent(rel));
  if (!parent) return std::unexpected(parent.error());
  const std::string name(rel_name(rel));
  if (::fchownat(parent->get(), name.c_str(), owner->first, owner->second, AT_SYMLINK_NOFOLLOW) != 0)
    return file_failure(rel, errno);
  return {};
}

std::expected<void, SyncError> move_to_sync_trash(const RootDir& root, std::string_view rel_in) {
  const std::string rel = normalize_rel_path(rel_in);
  if (rel.empty()) return sync_failure(SyncFailure::request, "cannot move the sync root to the trash");
  auto st = root.lstat(rel);
  if (!st) return std::unexpected(st.error());
  if (!*st) return {};
  auto trash = root.open_dir(kTrashDir, true);
  if (!trash) return std::unexpected(trash.error());
  const std::string part = sanitize_name_part(rel_name(rel), "deleted");
  for (int attempt = 0; attempt < 16; ++attempt) {
    // time() gives -1 on failure; the clamp keeps a minus sign out of the name.
    const std::int64_t now = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
    const std::string candidate = fmt::format("{}/{}-{}-{}", kTrashDir, now, random_hex_digits(8), part);
    // Reset on each attempt: a rename that fails on a parent folder leaves it 0, so the error is
    // returned instead of retried.
    int err = 0;
    auto moved = root.rename(rel, candidate, true, &err);
    if (moved) return root.chown_to_real_user(kTrashDir);
    // Only a name already taken is worth another try with new random digits.
    if (err != EEXIST) return moved;
  }
  return sync_failure(SyncFailure::file_system, "could not allocate unique sync trash path");
}

}  // namespace vandrelle::com::sync
