/*
 * Makes random but seeded changes to real folders and keeps a model of the resulting tree, from
 * which the next targets are drawn. Each step draws an operation by weight, picks a target from
 * the model, makes the system call, and updates the model only when the call succeeded. After a
 * failure the affected folders are read from the disk again, so that model and disk agree before
 * the next draw. All operations share one random generator, one name counter and one model, so
 * their order is part of the result. A log keeps a line per step for reporting.
 */
#include "core/ntfs_cache/testing/fs_script.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ntfs_cache/testing/fs_tree_model.hpp"

namespace vandrelle::ntfs_cache::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxMkdirDepth = 5;  // new folders lie at most this deep below their root
constexpr int kMaxMoveDepth = 8;   // moved folders may carry their subtrees a little deeper
// Inclusive: sizes are drawn with below(kMaxFileBytes + 1), so a file may be empty or exactly 4096
// bytes long.
constexpr std::uint32_t kMaxFileBytes = 4096;

// Stems and extensions of generated names. Non-ASCII letters are written as universal character
// names so that the bytes are the precomposed (NFC) form whatever the editor does to this file.
constexpr const char* kStems[] = {
    "report",
    "notes",
    "a",
    "data",
    "photo",
    "Draft",
    "main",
    "x",
    "readme",
    "build",
    "caf\u00e9",
    "\u00fcber",
    "\u4e2d\u6587",
    "r\u00e9sum\u00e9",
    "Zo\u00eb",
    "na\u00efve",
    "song",
    "a\u00f1o",
    "test case",
    "my file",
    "b",
    "ALPHA",
    "beta",
    "Gr\u00fc\u00dfe",
    "\u4e2d",
    "log",
    "v2 final",
};
// The empty extension is listed twice, so 2 of 11 draws give a name without one. The lone dot
// gives names that end in a dot.
constexpr const char* kExtensions[] = {"",     ".txt", ".md",  ".TXT",  ".tar.gz", ".cpp",
                                       ".jpg", ".",    ".log", ".json", ""};
constexpr const char* kDirStems[] = {"src",       "docs", "Photos", "caf\u00e9", "\u00fcber", "\u4e2d",
                                     "old stuff", "tmp",  "lib",    "x",         "A"};

// The root folder "/" already ends in a slash; without the special case its children would start
// with "//" and not match the model's paths.
std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string failed(std::string desc, int err) { return desc + " failed: " + std::strerror(err); }

}  // namespace

// The script's whole state. Operations return a description, or none when there was nothing to act
// on; step then draws another one.
struct FsScript::Rep {
  Rep(std::vector<std::string> roots, std::uint64_t s, FsScriptOptions o)
      : seed(s), opts(o), rng(s), model(std::move(roots)) {}

  std::uint64_t seed;
  FsScriptOptions opts;
  // The single source of every choice, including file contents. Adding or removing one draw shifts
  // all later choices, so a known seed then runs a different workload.
  std::mt19937_64 rng;
  FsTreeModel model;
  std::vector<std::string> log;
  std::uint64_t counter = 0;  // makes generated names unique where a stem repeats
  // Reused by random_bytes, so its content lasts only until the next call.
  std::vector<unsigned char> buf;

  // A number from 0 to n - 1. For n == 0 it returns 0 without a draw, which avoids a division by
  // zero, but the result is then no valid index into an empty pool.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
  // True for percent of the 100 possible values: chance(30) holds for 0 to 29.
  bool chance(unsigned percent) { return below(100) < percent; }

  // ---- picking targets -------------------------------------------------------------------

  // A folder (a root or below one) no deeper than `max_depth`; a root when several tries fail.
  std::string pick_folder(int max_depth, std::optional<std::size_t> root = std::nullopt) {
    // There must be at least one root; populate and step return early when there is none.
    const auto& roots = model.roots();
    for (int tries = 0; tries < 8; ++tries) {
      const PathPool& pool = root ? model.dirs_in(*root) : model.dirs();
      const std::size_t extra = root ? 1 : roots.size();
      // Roots are not in the folder pools, so they take the first numbers. With 3 roots and 10
      // folders, i runs from 0 to 12: 0 to 2 is a root, and 3 to 12 become pool positions 0 to 9.
      const std::size_t i = below(pool.size() + extra);
      if (i < extra) return root ? roots[*root] : roots[i];
      const std::string& d = pool.at(i - extra);
      if (model.depth(d) <= max_depth) return d;
    }
    // Ends the search when eight draws were all too deep; a root is a target that needs no depth
    // check.
    return root ? roots[*root] : roots[below(roots.size())];
  }

  std::optional<std::string> pick_file() {
    if (model.files().empty()) return std::nullopt;
    return model.files().at(below(model.files().size()));
  }

  // A file or a symbolic link.
  std::optional<std::string> pick_non_dir() {
    const std::size_t nf = model.files().size(), nl = model.links().size();
    if (nf + nl == 0) return std::nullopt;
    // One draw covers both pools, so each entry is equally likely. With 5 files and 2 links, 5
    // means the first link.
    const std::size_t i = below(nf + nl);
    return i < nf ? model.files().at(i) : model.links().at(i - nf);
  }

  std::optional<std::string> pick_dir() {
    if (model.dirs().empty()) return std::nullopt;
    return model.dirs().at(below(model.dirs().size()));
  }

  // Adds 1 to count - 1 to r and wraps round, so r itself is not returned when there are two or
  // more roots. With 3 roots and r = 2 the sum is 3 or 4, giving root 0 or 1. Callers check for
  // two roots first.
  std::size_t other_root(std::size_t r) {
    return (r + 1 + below(model.roots().size() - 1)) % model.roots().size();
  }

  // A name not yet used in `dir`: a stem, sometimes a number, an extension; dotfiles now and then.
  std::string new_name(const std::string& dir, bool folder) {
    std::string name = folder ? kDirStems[below(std::size(kDirStems))] : kStems[below(std::size(kStems))];
    // Four names in ten get a number from 0 to 99, after a space or a hyphen.
    if (chance(40)) name += (chance(50) ? " " : "-") + std::to_string(below(100));
    if (!folder && chance(3)) name = "." + name;
    const std::string ext = folder ? "" : kExtensions[below(std::size(kExtensions))];
    // The counter alone does not make a name unique: "x-5" may also come from the random suffix.
    const std::string stem = name;
    // The name plus ".tmp" must be free too, since atomic_save writes its temporary file there. If
    // "x.md" is taken, the next try is "x-1.md" when the counter stood at 0. The counter is not
    // reset, so each try differs. Only the model is asked, not the disk.
    while (model.exists(join(dir, name + ext)) || model.exists(join(dir, name + ext + ".tmp")))
      name = stem + "-" + std::to_string(++counter);
    return name + ext;
  }

  // ---- system calls ----------------------------------------------------------------------

  const unsigned char* random_bytes(std::size_t n) {
    // The loop stores whole 8-byte words, so the last one may run past n. For n = 9 it writes 16
    // bytes, which fit in the 17 reserved.
    buf.resize(n + 8);
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(buf.data() + i, &v, 8);
    }
    return buf.data();
  }

  // Writes all of `n` random bytes to an open descriptor; 0 or an errno.
  int write_random(int fd, std::size_t n) {
    const unsigned char* p = random_bytes(n);
    // write may take fewer bytes than asked for, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return 0;
  }

  // Creates a new file at `path` holding `n` random bytes; 0 or an errno.
  int write_new_file(int dirfd, const char* path, std::size_t n, bool exec) {
    // O_EXCL makes a name that exists on disk but not in the model fail with EEXIST instead of
    // overwriting that file; the caller's resync then brings it into the model. A relative path is
    // resolved against dirfd.
    const int fd = ::openat(dirfd, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exec ? 0755 : 0644);
    if (fd < 0) return errno;
    const int err = n > 0 ? write_random(fd, n) : 0;
    // The first error wins: a failed close is reported only when the writing went well. The file
    // itself stays on disk in either case.
    if (::close(fd) != 0 && err == 0) return errno;
    return err;
  }

  // ---- operations: each returns its description, or none when it found no target ----------

  std::optional<std::string> create_file() {
    // Files may go deeper than new folders do, so that folders carried down by a move still
    // receive new files.
    const std::string dir = pick_folder(kMaxMoveDepth);
    const std::string path = join(dir, new_name(dir, false));
    const std::size_t n = below(kMaxFileBytes + 1);
    const bool exec = chance(10);
    std::string desc = fmt::format("create {} ({} bytes{})", path, n, exec ? ", +x" : "");
    // A failed write can leave a new file behind, so the folder is read again rather than assumed
    // unchanged.
    if (const int err = write_new_file(AT_FDCWD, path.c_str(), n, exec); err != 0)
      return resync_failed(desc, err, {dir});
    model.add(path, EntryKind::kFile);
    return desc;
  }

  std::optional<std::string> append() {
    const auto path = pick_file();
    if (!path) return std::nullopt;
    // At least one byte, so that a successful append makes the file grow.
    const std::size_t n = 1 + below(2048);
    std::string desc = fmt::format("append {} bytes to {}", n, *path);
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // The model holds names and kinds, so a successful append needs no model update; only a
    // failure, such as a file that has gone, does.
    if (fd < 0) return resync_failed(desc, errno, {parent_path_of(*path)});
    int err = write_random(fd, n);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return resync_failed(desc, err, {parent_path_of(*path)});
    return desc;
  }

  std::optional<std::string> truncate_file() {
    const auto path = pick_file();
    if (!path) return std::nullopt;
    struct stat st;
    if (::stat(path->c_str(), &st) != 0)
      return resync_failed("truncate " + *path, errno, {parent_path_of(*path)});
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // An empty file stays at 0, and 40 percent of the others are cut to 0. The rest become
    // strictly shorter: 100 bytes turn into 0 to 99.
    const std::uint64_t to = size == 0 || chance(40) ? 0 : below(size);
    std::string desc = fmt::format("truncate {} from {} to {} bytes", *path, size, to);
    if (::truncate(path->c_str(), static_cast<off_t>(to)) != 0)
      return resync_failed(desc, errno, {parent_path_of(*path)});
    return desc;
  }

  // rename(2) of a file or link into `dir` under a new name (or its own when it is free there).
  std::string rename_into(const std::string& verb, const std::string& from, const std::string& dir,
                          bool keep_name) {
    std::string name = base_name_of(from);
    // A name taken in the target folder is replaced by a new one, because rename(2) would silently
    // overwrite the file that holds it.
    if (!keep_name || model.exists(join(dir, name))) name = new_name(dir, false);
    const std::string to = join(dir, name);
    std::string desc = fmt::format("{} {} -> {}", verb, from, to);
    // If the two paths lie on different file systems the call fails with EXDEV. That is logged
    // like any other failure, and both folders are read again, since either could differ from the
    // model.
    if (::rename(from.c_str(), to.c_str()) != 0)
      return resync_failed(desc, errno, {parent_path_of(from), dir});
    model.move(from, to);
    return desc;
  }

  std::optional<std::string> rename_file() {
    const auto from = pick_non_dir();
    if (!from) return std::nullopt;
    return rename_into("rename", *from, parent_path_of(*from), /*keep_name=*/false);
  }

  std::optional<std::string> move_file(bool across_roots) {
    const auto from = pick_non_dir();
    if (!from) return std::nullopt;
    const std::size_t r = model.root_of(*from);
    // With a single root, other_root would return the root the file is already in.
    if (across_roots && model.roots().size() < 2) return std::nullopt;
    const std::string dir = pick_folder(kMaxMoveDepth, across_roots ? other_root(r) : r);
    // When the draw lands on the file's own folder, keeping the name would change nothing, so a
    // new name is forced.
    if (dir == parent_path_of(*from)) return rename_into("rename", *from, dir, /*keep_name=*/false);
    return rename_into("move", *from, dir, /*keep_name=*/chance(70));
  }

  // Saves as many editors do: a complete new file is written beside the old one and renamed over
  // it. The path stays while the inode behind it changes.
  std::optional<std::string> atomic_save() {
    const auto path = pick_file();
    if (!path) return std::nullopt;
    const std::string tmp = *path + ".tmp";
    // The temporary name may belong to another entry of the tree; the operation is then given up
    // without touching anything.
    if (model.exists(tmp)) return std::nullopt;
    const std::size_t n = below(kMaxFileBytes + 1);
    std::string desc = fmt::format("atomic-save {} via {} ({} bytes)", *path, base_name_of(tmp), n);
    if (const int err = write_new_file(AT_FDCWD, tmp.c_str(), n, chance(10)); err != 0)
      return resync_failed(desc, err, {parent_path_of(*path)});
    // The temporary file enters the model before the rename, so that the move below has a source
    // to start from.
    model.add(tmp, EntryKind::kFile);
    if (::rename(tmp.c_str(), path->c_str()) != 0) return resync_failed(desc, errno, {parent_path_of(*path)});
    model.move(tmp, *path);
    return desc;
  }

  std::optional<std::string> hard_link() {
    const auto from = pick_file();
    if (!from) return std::nullopt;
    // The new name stays below the same root, since a hard link cannot cross file systems and
    // roots may lie on different ones.
    const std::string dir = pick_folder(kMaxMoveDepth, model.root_of(*from));
    const std::string to = join(dir, new_name(dir, false));
    std::string desc = fmt::format("link {} as {}", *from, to);
    if (::link(from->c_str(), to.c_str()) != 0)
      return resync_failed(desc, errno, {parent_path_of(*from), dir});
    model.add(to, EntryKind::kFile);
    // Both names are marked, so delete_file can pick either one. Each also counts as an ordinary
    // file, and writing through one changes the data seen through the other.
    model.mark_linked(to);
    model.mark_linked(*from);
    return desc;
  }

  std::optional<std::string> delete_file() {
    std::optional<std::string> path;
    // Linked names are few among many files. Three in ten deletions go to them when there are
    // some, so that removing one name of a shared inode comes up often.
    if (!model.linked().empty() && chance(30)) {
      path = model.linked().at(below(model.linked().size()));
    } else {
      path = pick_non_dir();
    }
    if (!path) return std::nullopt;
    std::string desc = "delete " + *path;
    if (::unlink(path->c_str()) != 0) return resync_failed(desc, errno, {parent_path_of(*path)});
    model.remove(*path);
    return desc;
  }

  std::optional<std::string> make_dirs() {
    // One level is kept free, so that at least one folder can be made.
    std::string dir = pick_folder(kMaxMkdirDepth - 1);
    const int levels = 1 + static_cast<int>(below(3));
    std::string desc = "mkdir";
    // Each new folder lies inside the previous one. Starting at depth 3 with 3 levels, folders
    // appear at depths 4 and 5, and the limit stops the third.
    for (int i = 0; i < levels && model.depth(dir) < kMaxMkdirDepth; ++i) {
      const std::string sub = join(dir, new_name(dir, true));
      desc += " " + sub;
      // Folders made before the failure are already in the model, so only the one in which mkdir
      // failed is read again.
      if (::mkdir(sub.c_str(), 0755) != 0) return resync_failed(desc, errno, {dir});
      model.add(sub, EntryKind::kDir);
      dir = sub;
    }
    return desc;
  }

  std::optional<std::string> move_dir(bool across_roots) {
    const auto from = pick_dir();
    if (!from) return std::nullopt;
    if (across_roots && model.roots().size() < 2) return std::nullopt;
    const std::size_t r = model.root_of(*from);
    const int height = model.height(*from);
    std::string dir = parent_path_of(*from);
    // A move within the root happens in 60 percent of the draws; otherwise dir stays the parent
    // and the folder is only renamed.
    if (across_roots || chance(60)) {
      const std::size_t target_root = across_roots ? other_root(r) : r;
      // The root itself is the target if none of the eight draws below fits.
      dir = model.roots()[target_root];
      for (int tries = 0; tries < 8; ++tries) {
        const std::string d = pick_folder(kMaxMoveDepth, target_root);
        // Never into itself, and never so deep that paths grow without bound over a long run.
        if (d == *from || d.starts_with(*from + "/") || model.depth(d) + 1 + height > kMaxMoveDepth) continue;
        dir = d;
        break;
      }
    }
    std::string name = base_name_of(*from);
    // A new name is needed when the folder stays where it is or when its name is taken, since
    // rename(2) would replace an empty folder of that name.
    if (dir == parent_path_of(*from) || model.exists(join(dir, name)) || chance(30))
      name = new_name(dir, true);
    const std::string to = join(dir, name);
    // The entries are counted before the move, while the model still knows them under the old
    // path.
    std::string desc = fmt::format("{} {} -> {} ({} entries below)",
                                   dir == parent_path_of(*from) ? "rename-dir" : "move-dir", *from, to,
                                   model.count_below(*from));
    if (::rename(from->c_str(), to.c_str()) != 0)
      return resync_failed(desc, errno, {parent_path_of(*from), dir});
    model.move(*from, to);
    return desc;
  }

  std::optional<std::string> remove_tree() {
    const auto dir = pick_dir();
    if (!dir) return std::nullopt;
    std::string desc = fmt::format("rm -rf {} ({} entries below)", *dir, model.count_below(*dir));
    std::error_code ec;
    fs::remove_all(*dir, ec);
    // remove_all may have deleted part of the tree before it failed; reading the parent again
    // shows what is left.
    if (ec) return resync_failed(desc, ec.value(), {parent_path_of(*dir)});
    model.remove(*dir);
    return desc;
  }

  std::optional<std::string> chmod_file() {
    const auto path = pick_file();
    if (!path) return std::nullopt;
    struct stat st;
    if (::stat(path->c_str(), &st) != 0)
      return resync_failed("chmod " + *path, errno, {parent_path_of(*path)});
    const bool exec = (st.st_mode & 0111) != 0;
    // Removes all three execute bits or sets all three and keeps the rest: 0755 becomes 0644, and
    // 0644 becomes 0755.
    const mode_t mode = exec ? (st.st_mode & 07666) : (st.st_mode & 07777) | 0111;
    std::string desc = fmt::format("chmod {}x {}", exec ? "-" : "+", *path);
    if (::chmod(path->c_str(), mode) != 0) return resync_failed(desc, errno, {parent_path_of(*path)});
    return desc;
  }

  std::optional<std::string> touch() {
    const auto path = pick_non_dir();
    if (!path) return std::nullopt;
    // Somewhere between 2000 and 2030, with nanoseconds.
    const std::int64_t sec = 946684800 + static_cast<std::int64_t>(below(946771200));
    const long nsec = static_cast<long>(below(1000000000));
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    std::string desc = fmt::format("touch {} {}.{:09}", *path, sec, nsec);
    // AT_SYMLINK_NOFOLLOW sets the times of a link itself; following it would change another entry
    // or fail when the target is missing.
    if (::utimensat(AT_FDCWD, path->c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      return resync_failed(desc, errno, {parent_path_of(*path)});
    return desc;
  }

  std::optional<std::string> symlink() {
    const std::string dir = pick_folder(kMaxMoveDepth);
    const std::string at = join(dir, new_name(dir, false));
    std::string target;
    const std::uint64_t k = below(10);
    // Six in ten links point to a file or another link, three to a folder, and one to nothing. A
    // link also points to nothing when the chosen kind has no entry yet.
    std::optional<std::string> to = k < 6 ? pick_non_dir() : k < 9 ? pick_dir() : std::nullopt;
    if (to) {
      // The target is relative to the folder that holds the link: from /r/a to /r/b/f it is
      // "../b/f". Moving the link or its target later may therefore leave it dangling.
      target = fs::path(*to).lexically_relative(dir).string();
    } else {
      target = "missing target " + std::to_string(++counter);
    }
    std::string desc = fmt::format("symlink {} -> {}", at, target);
    if (::symlink(target.c_str(), at.c_str()) != 0) return resync_failed(desc, errno, {dir});
    model.add(at, EntryKind::kSymlink);
    return desc;
  }

  std::optional<std::string> burst() {
    const std::string parent = pick_folder(kMaxMkdirDepth - 1);
    // This name is not checked against the model. If the folder exists already, mkdir fails and
    // the step is logged as a failed burst.
    const std::string dir = join(parent, "burst-" + std::to_string(++counter));
    std::string desc = fmt::format("burst {} ({} files)", dir, opts.burst_files);
    if (::mkdir(dir.c_str(), 0755) != 0) return resync_failed(desc, errno, {parent});
    model.add(dir, EntryKind::kDir);
    // The files are created relative to this descriptor, so the folder's full path need not be
    // looked up for each one.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return resync_failed(desc, errno, {dir});
    char name[32];
    for (std::uint32_t i = 0; i < opts.burst_files; ++i) {
      std::snprintf(name, sizeof name, "b%06u.dat", i);
      // Most files stay empty: a burst is about the rate of creations, not about bytes.
      const std::size_t n = i % 8 == 0 ? below(64) : 0;
      // The first error ends the burst. Files made so far are in the model, and reading the folder
      // again adds what the failed call may have left.
      if (const int err = write_new_file(dfd, name, n, false); err != 0) {
        ::close(dfd);
        return resync_failed(desc, err, {dir});
      }
      model.add(join(dir, name), EntryKind::kFile);
    }
    ::close(dfd);
    return desc;
  }

  // Reads the given folders again after a failed call and describes the failure.
  std::string resync_failed(const std::string& desc, int err, std::initializer_list<std::string> dirs) {
    // The error number came in by value, so system calls made while reading the folders cannot
    // change the one reported.
    for (const std::string& d : dirs) model.resync(d);
    return failed(desc, err);
  }

  std::optional<std::string> run(FsOp op) {
    switch (op) {
      case FsOp::kCreateFile:
        return create_file();
      case FsOp::kAppend:
        return append();
      case FsOp::kTruncate:
        return truncate_file();
      case FsOp::kRenameFile:
        return rename_file();
      case FsOp::kMoveFile:
        return move_file(false);
      case FsOp::kMoveFileAcrossRoots:
        return move_file(true);
      case FsOp::kAtomicSave:
        return atomic_save();
      case FsOp::kHardLink:
        return hard_link();
      case FsOp::kDeleteFile:
        return delete_file();
      case FsOp::kMkdir:
        return make_dirs();
      case FsOp::kMoveDir:
        return move_dir(false);
      case FsOp::kMoveDirAcrossRoots:
        return move_dir(true);
      case FsOp::kRemoveTree:
        return remove_tree();
      case FsOp::kChmod:
        return chmod_file();
      case FsOp::kTouch:
        return touch();
      case FsOp::kSymlink:
        return symlink();
      case FsOp::kBurst:
        return burst();
    }
    // The switch has no default; a value that matches no case ends up here and counts as an
    // operation without a target.
    return std::nullopt;
  }

  FsOp pick_op() {
    std::uint64_t total = 0;
    for (std::uint32_t w : opts.weights) total += w;
    if (total == 0) return FsOp::kCreateFile;
    // Walks through the weights, taking each off x until x falls inside one. With weights 5, 3 and
    // 2 and x = 6, the first leaves 1, which is below 3, so the second operation is chosen. A
    // weight of 0 is never hit.
    std::uint64_t x = below(total);
    for (std::size_t i = 0; i < kFsOpCount; ++i) {
      // The position in the weights is the operation's enum value, so both must keep the same
      // order.
      if (x < opts.weights[i]) return static_cast<FsOp>(i);
      x -= opts.weights[i];
    }
    return FsOp::kCreateFile;
  }
};

FsScript::FsScript(std::vector<std::filesystem::path> roots, std::uint64_t seed, FsScriptOptions opts) {
  std::vector<std::string> texts;
  for (const auto& r : roots) {
    // Paths are compared as text, so roots are made absolute, freed of dot parts and stripped of
    // trailing slashes: "/tmp/r/" becomes "/tmp/r". Symbolic links in them are not resolved.
    std::string t = fs::absolute(r).lexically_normal().string();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    texts.push_back(std::move(t));
  }
  // texts is copied rather than moved, because the loop below still reads it.
  rep_ = std::make_unique<Rep>(texts, seed, opts);
  // Picks up what already lies below each root, so a script can start on a tree that is not empty.
  for (const std::string& t : texts) rep_->model.resync(t);
}

// Defaulted here, where Rep is a complete type. A moved-from script has no Rep left, so it may
// only be destroyed or assigned to.
FsScript::~FsScript() = default;
FsScript::FsScript(FsScript&&) noexcept = default;
FsScript& FsScript::operator=(FsScript&&) noexcept = default;

void FsScript::populate(std::size_t n) {
  Rep& r = *rep_;
  if (r.model.roots().empty()) return;
  std::size_t dirs = 0, files = 0, links = 0, hard = 0;
  const std::size_t before = r.model.size();
  // Counts attempts, not entries: a failed call uses up its turn.
  for (std::size_t made = 0; made < n; ++made) {
    const std::uint64_t k = r.below(100);
    // Of 100 draws, 12 make a folder, 2 a symbolic link, 2 a hard link and 84 a file. While there
    // are no files yet, the link draws make files too.
    if (k < 12) {
      // One folder at a time, so that the tree fills in breadth as well as depth.
      const std::string parent = r.pick_folder(kMaxMkdirDepth - 1);
      const std::string dir = join(parent, r.new_name(parent, true));
      if (::mkdir(dir.c_str(), 0755) == 0) {
        r.model.add(dir, EntryKind::kDir);
        ++dirs;
      } else {
        r.model.resync(parent);
      }
    } else if (k < 14 && !r.model.files().empty()) {
      // The descriptions returned here are dropped; the whole fill gets one summary line in the
      // log.
      r.symlink();
      ++links;
    } else if (k < 16 && !r.model.files().empty()) {
      r.hard_link();
      ++hard;
    } else {
      r.create_file();
      ++files;
    }
  }
  r.log.push_back(
      fmt::format("populate {}: {} folders, {} files, {} symlinks, {} hard links, {} entries in all", n, dirs,
                  files, links, hard, r.model.size() - before));
}

std::string FsScript::step() {
  Rep& r = *rep_;
  if (r.model.roots().empty()) {
    r.log.push_back("nothing to do: no roots");
    return r.log.back();
  }
  std::optional<std::string> desc;
  // An operation without a target (no file to delete yet) gives way to another draw.
  for (int tries = 0; tries < 16 && !desc; ++tries) desc = r.run(r.pick_op());
  // After 16 draws without a target a file is created, which needs nothing but a root, so a step
  // always has something to log.
  if (!desc) desc = r.create_file();
  r.log.push_back(*desc);
  return *desc;
}

// A reference into the script's state: later steps add to it, and it must not be used once the
// script is gone.
const std::vector<std::string>& FsScript::log() const { return rep_->log; }
std::uint64_t FsScript::seed() const { return rep_->seed; }
const std::vector<std::string>& FsScript::roots() const { return rep_->model.roots(); }
std::size_t FsScript::entry_count() const { return rep_->model.size(); }

}  // namespace vandrelle::ntfs_cache::testing
