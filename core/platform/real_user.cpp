/*
 * Works out which desktop account stands behind a process that may run as root, and hands files
 * that root created back to that account. The answer comes from ids and names in the environment,
 * checked against the user database; when they yield no user other than root, the owner of the
 * nearest folder above a path can serve instead. The ownership functions build on that answer and
 * act on root-owned entries, leaving symbolic links as they are. The environment is read anew on
 * each call and no result is cached here, so a caller that asks often keeps its own copy.
 */
#include "core/platform/real_user.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace vandrelle::platform {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty comes back as an empty string, not as none, so callers for whom
// empty means absent test for it themselves.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Replaces each byte that starts no valid sequence with U+FFFD and moves on by that one byte, so a
// valid character right after a bad byte survives: "a", 0xFF, "b" becomes "a", U+FFFD, "b".
std::string lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = base::valid_utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The strings are copied because the pointers in `pw` lead into the buffer of lookup(), which is
// gone once that returns.
std::optional<RealUser> from_passwd(const passwd& pw) {
  RealUser user;
  user.name = pw.pw_name ? pw.pw_name : "";
  if (pw.pw_dir) user.home = std::string(pw.pw_dir);
  if (pw.pw_shell) user.shell = std::string(pw.pw_shell);
  user.uid = pw.pw_uid;
  user.gid = pw.pw_gid;
  return user;
}

template <class Lookup>
std::optional<RealUser> lookup(Lookup&& call) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = call(&pw, buffer.data(), buffer.size(), &found);
    // ERANGE means the record did not fit: the buffer doubles from 1024 bytes up to 1 MiB, and an
    // ERANGE at that size counts as a failed lookup.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An unknown account is reported as rc 0 with `found` null, so both have to be tested.
    if (rc != 0 || !found) return std::nullopt;
    return from_passwd(pw);
  }
}

// The record for an id pair handed over by the elevation or by sudo: the account of `uid` with
// `gid` in place of a primary group 0, or a bare record when the id has no account.
RealUser record_for_ids(std::uint32_t uid, std::uint32_t gid) {
  if (auto account = lookup_user_by_uid(uid)) {
    if (account->gid == 0) account->gid = gid;
    return *account;
  }
  RealUser bare;
  bare.uid = uid;
  bare.gid = gid;
  return bare;
}

// The elevation's own record is only as trustworthy as the process that wrote it: whoever ran
// sudo or pkexec is the authority on who the user is, and the user database on what the name means.
bool real_ids_agree(std::uint32_t uid, const RealUser& record) {
  // Presence is tested apart from parsing: a variable that is set but is no valid number counts as
  // disagreement, not as absent.
  if (std::getenv("SUDO_UID")) {
    const auto sudo_uid = read_env_u32("SUDO_UID");
    if (!sudo_uid || *sudo_uid != uid) return false;
  }
  if (std::getenv("PKEXEC_UID")) {
    const auto pkexec_uid = read_env_u32("PKEXEC_UID");
    if (!pkexec_uid || *pkexec_uid != uid) return false;
  }
  if (const auto name = env_text("VANDRELLE_REAL_USER"); name && !name->empty()) {
    if (!record.name.empty() && record.name != *name) return false;
    // This also covers a bare record, which has no name to compare: the name must not belong to
    // another uid. A name the database doesn't know is no objection.
    if (const auto named = lookup_user_by_name(*name); named && named->uid != uid) return false;
  }
  return true;
}

}  // namespace

std::string errno_text(int err) {
  const char* name = strerrorname_np(err);
  return fmt::format("{}: {}", name ? name : "EUNKNOWN", std::strerror(err));
}

OsError os_error(int err) { return {err, errno_text(err)}; }

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value can't overflow however long the text is:
    // 4294967295 passes, 4294967296 is refused.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_env_u32(const char* name) {
  const auto text = env_text(name);
  if (!text) return std::nullopt;
  return parse_u32(*text);
}

std::optional<std::string> os_str_to_string(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return lossy(value);
}

std::optional<RealUser> lookup_user_by_uid(std::uint32_t uid) {
  return lookup([uid](passwd* pw, char* buf, std::size_t size, passwd** out) {
    return ::getpwuid_r(uid, pw, buf, size, out);
  });
}

std::optional<RealUser> lookup_user_by_name(std::string_view name) {
  const std::string copy(name);
  // c_str() would end at the NUL and look up a shorter, different name.
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  return lookup([&copy](passwd* pw, char* buf, std::size_t size, passwd** out) {
    return ::getpwnam_r(copy.c_str(), pw, buf, size, out);
  });
}

// The first source that settles the question wins, and an id source needs both its uid and gid.
// Ids that real_ids_agree rejects fall through to the sudo pair. The result can be root itself, so
// callers that need another user check the uid.
std::optional<RealUser> resolve_real_user() {
  const auto real_uid = read_env_u32("VANDRELLE_REAL_UID");
  const auto real_gid = read_env_u32("VANDRELLE_REAL_GID");
  if (real_uid && real_gid) {
    RealUser user = record_for_ids(*real_uid, *real_gid);
    if (real_ids_agree(*real_uid, user)) {
      if (user.name.empty()) {
        if (auto name = env_text("VANDRELLE_REAL_USER")) user.name = *name;
      }
      if (!user.home) user.home = env_text("VANDRELLE_REAL_HOME");
      if (!user.shell) user.shell = env_text("VANDRELLE_REAL_SHELL");
      return user;
    }
  }
  const auto sudo_uid = read_env_u32("SUDO_UID");
  const auto sudo_gid = read_env_u32("SUDO_GID");
  if (sudo_uid && sudo_gid) {
    RealUser user = record_for_ids(*sudo_uid, *sudo_gid);
    if (user.name.empty()) {
      if (auto name = env_text("SUDO_USER")) user.name = *name;
    }
    return user;
  }
  // Decides alone: a uid without an account answers none, and the names below are not tried.
  if (const auto pkexec_uid = read_env_u32("PKEXEC_UID")) return lookup_user_by_uid(*pkexec_uid);
  for (const char* variable : {"SUDO_USER", "LOGNAME", "USER"}) {
    const auto name = env_text(variable);
    if (!name) continue;
    if (auto account = lookup_user_by_name(*name)) return account;
  }
  // With no hint left, a root process answers none instead of naming root as the person.
  if (::geteuid() == 0) return std::nullopt;
  return lookup_user_by_uid(::getuid());
}

std::optional<RealUser> real_user_for_path(const fs::path& path) {
  if (auto user = resolve_real_user(); user && user->uid != 0) return user;
  struct stat st;
  fs::path level = path;
  // A path that doesn't exist yet is judged by its folder; a plain "new.txt" has an empty parent,
  // which stands for ".".
  if (::stat(path.c_str(), &st) != 0) {
    level = path.parent_path();
    if (level.empty()) level = ".";
  }
  for (;;) {
    const fs::path probe = level.empty() ? fs::path(".") : level;
    // Levels that are missing or owned by root are passed over on the way up. For /srv/data/new,
    // with /srv/data owned by uid 1000, the answer is the account of 1000.
    if (::stat(probe.c_str(), &st) == 0 && st.st_uid != 0) {
      if (auto account = lookup_user_by_uid(st.st_uid)) {
        if (account->gid == 0) account->gid = st.st_gid;
        return account;
      }
      RealUser bare;
      bare.uid = st.st_uid;
      bare.gid = st.st_gid;
      return bare;
    }
    // The climb ends at an empty relative path or at "/", which is its own parent.
    if (level.empty() || level == level.parent_path()) return std::nullopt;
    level = level.parent_path();
  }
}

std::expected<void, OsError> chown_path(const fs::path& path, std::uint32_t uid, std::uint32_t gid) {
  if (uid == 0) return {};
  if (path.native().find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
  // Never through a symbolic link: in a folder the user controls, a link planted in place of a
  // file would otherwise hand root's target to the user.
  if (::fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, OsError> chown_root_owned_tree(const fs::path& path, std::uint32_t uid,
                                                   std::uint32_t gid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::unexpected(os_error(errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, and it is
    // saved before closedir can change it.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(os_error(err));
    // The folder was closed first, so a deep tree doesn't hold one descriptor open per level. The
    // contents go before the folder itself, and the first failure stops the walk.
    for (const auto& name : names) {
      if (auto done = chown_root_owned_tree(path / name, uid, gid); !done) return done;
    }
  }
  if (st.st_uid == 0) return chown_path(path, uid, gid);
  return {};
}

std::expected<void, OsError> chown_to_real_user(const fs::path& path) {
  if (::geteuid() != 0) return {};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(errno));
  }
  if (S_ISLNK(st.st_mode) || st.st_uid != 0) return {};
  const auto user = real_user_for_path(path);
  if (!user) return {};
  return chown_path(path, user->uid, user->gid);
}

std::expected<void, OsError> create_dir_all_for_real_user(const fs::path& path) {
  std::error_code ec;
  if (::geteuid() != 0) {
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    return {};
  }
  // The missing levels must be noted before they are created, since afterwards nothing tells them
  // from older folders. With only /a present, /a/b/c gives c, then b.
  std::vector<fs::path> created;
  struct stat st;
  for (fs::path level = path; !level.empty() && ::stat(level.c_str(), &st) != 0;) {
    created.push_back(level);
    const fs::path parent = level.parent_path();
    if (parent == level) break;
    level = parent;
  }
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  // Outermost first, so each level finds its new owner in the folder just above when the
  // environment names nobody.
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    if (auto done = chown_to_real_user(*it); !done) return done;
  }
  // Covers a `path` that already existed and belongs to root; one handed over in the loop is left
  // unchanged.
  return chown_to_real_user(path);
}

// Compares whole path elements, so /opt/ab is not inside /opt/a, while a path is inside itself.
bool path_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) return true;  // a trailing "/" of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The results are views into `value`, which must outlive them. Empty pieces are dropped, so
// "/a::/b" gives /a and /b.
std::vector<std::string_view> search_path_entries(std::string_view value,
                                                  const std::vector<fs::path>& excluded) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = std::min(value.find(':', start), value.size());
    const std::string_view piece = value.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    bool skip = false;
    for (const auto& root : excluded) skip = skip || path_inside(fs::path(piece), root);
    if (!skip) out.push_back(piece);
  }
  return out;
}

}  // namespace vandrelle::platform
