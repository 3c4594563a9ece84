/*
 * Runs the memory-mapped directory against real temporary folders: opening and checking the root,
 * reading through shared maps, creating and atomically replacing files, and taking file locks.
 * Tests place or inspect files through TempDir or std::filesystem where they need to see the disk
 * apart from the directory's own methods. The lock tests add a second process and a second thread,
 * since a lock has to hold against both.
 */
#include "textrix/src/directory/mmap_directory.hpp"

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "textrix/src/directory/tests/temp_dir.hpp"

namespace textrix {
namespace {

using test::bytes_of;
using test::TempDir;

// EXPECT is used because a fatal assertion cannot stand in a function that returns a value.
MmapDirectory open_dir(const TempDir& t) {
  auto d = MmapDirectory::open(t.path());
  EXPECT_TRUE(d.has_value());
  return *std::move(d);
}

TEST(MmapDirectoryTest, OpenChecksPathKinds) {
  TempDir t;
  t.write("file", "x");
  auto missing = MmapDirectory::open(t.path() / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().variant, OpenDirectoryError::Variant::DoesNotExist);
  auto file = MmapDirectory::open(t.path() / "file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().variant, OpenDirectoryError::Variant::NotADirectory);

  // The path ends in "/./", so the root equals the canonical path only if open() normalises what
  // it is given.
  auto ok = MmapDirectory::open(t.path() / "." / "");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->root_path(), std::filesystem::canonical(t.path()));
  EXPECT_EQ(ok->watch_state(), 0u);
  EXPECT_EQ(ok->debug(), "MmapDirectory(\"" + std::filesystem::canonical(t.path()).string() + "\")");
}

TEST(MmapDirectoryTest, MissingFilesReportFullOrRelativePath) {
  TempDir t;
  const MmapDirectory dir = open_dir(t);
  auto h = dir.open_handle("a.idx");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().variant, OpenReadError::Variant::FileDoesNotExist);
  EXPECT_EQ(h.error().filepath, dir.root_path() / "a.idx");  // opening names the full path
  auto r = dir.read_atomic("a.idx");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().filepath, "a.idx");
  auto d = dir.delete_file("a.idx");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().variant, DeleteFailure::Variant::FileDoesNotExist);
  EXPECT_EQ(d.error().filepath, "a.idx");
  EXPECT_EQ(dir.exists("a.idx").value(), false);
}

TEST(MmapDirectoryTest, MapsAreSharedWhileAliveAndRemappedAfter) {
  TempDir t;
  const MmapDirectory dir = open_dir(t);
  ASSERT_TRUE(dir.write_atomic("f", bytes_of("first")).has_value());
  {
    auto h1 = dir.open_handle("f").value();
    auto h2 = dir.open_handle("f").value();
    // Equal addresses prove one shared map; two separate maps would pass a mere comparison of
    // contents.
    EXPECT_EQ(h1->read_bytes(0, 5)->data(), h2->read_bytes(0, 5)->data());
    // Deleting a mapped file leaves the reader's bytes intact.
    ASSERT_TRUE(dir.delete_file("f").has_value());
    EXPECT_EQ(h1->read_bytes(0, 5)->as_string_view(), "first");
  }
  // Both handles are gone, so the old map must not be reused: a cache that still held it would
  // answer "first" for the new file of the same name.
  ASSERT_TRUE(dir.write_atomic("f", bytes_of("second")).has_value());
  EXPECT_EQ(dir.open_slice("f")->read_bytes()->as_string_view(), "second");

  // POSIX mmap refuses a length of zero, so an empty file cannot be served by an ordinary map.
  t.write("empty", "");
  auto empty = dir.open_handle("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->is_empty());
}

TEST(MmapDirectoryTest, WritersCreateNewFilesOnly) {
  TempDir t;
  const MmapDirectory dir = open_dir(t);
  auto w = dir.create_writer("seg.idx");
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->write(std::string_view("payload")).has_value());
  ASSERT_TRUE(w->terminate().has_value());
  EXPECT_EQ(t.read("seg.idx"), "payload");

  // The refusal must come before any truncation, hence the second look at the content.
  auto again = dir.create_writer("seg.idx");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().variant, OpenWriteError::Variant::FileAlreadyExists);
  EXPECT_EQ(t.read("seg.idx"), "payload");
}

TEST(MmapDirectoryTest, AtomicWriteLeavesNoTempAndMode0600) {
  TempDir t;
  const MmapDirectory dir = open_dir(t);
  t.write("meta.json", "old");
  ASSERT_TRUE(dir.write_atomic("meta.json", bytes_of("new content")).has_value());
  EXPECT_EQ(dir.read_atomic("meta.json").value(),
            std::vector<std::uint8_t>(bytes_of("new content").begin(), bytes_of("new content").end()));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.path())) {
    ++entries;
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
  EXPECT_EQ(entries, 1);
  struct stat st {};
  ASSERT_EQ(::stat((t.path() / "meta.json").c_str(), &st), 0);
  // The old file was made by a plain stream under the process umask. The replacement carries its
  // own mode, readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(dir.sync_dir().has_value());
}

// What a write killed between its temporary file and the rename left is removed at the next open;
// only that: look-alike names, folders and links stay.
TEST(MmapDirectoryTest, LeftoverTemporaryFilesAreRemovedAndNothingElse) {
  TempDir t;
  // A match is .tmp followed by exactly six letters or digits, so .tmpAb3xY9 and .tmp000000 go.
  // The look-alikes have five or seven characters, no leading dot, a hyphen, or text before the
  // dot.
  for (const char* name : {".tmpAb3xY9", ".tmp000000", ".tmpAbc12", ".tmpAbc1234", "tmpAbc123x", ".tmpAb-12z",
                           "meta.json", "abc.tmpAb3xY9"})
    t.write(name, "x");
  // "Folder" and "Link00" are six characters too, so both names match and it is their file type
  // that keeps them.
  std::filesystem::create_directory(t.path() / ".tmpFolder");
  std::filesystem::create_symlink(t.path() / "meta.json", t.path() / ".tmpLink00");
  EXPECT_EQ(MmapDirectory::remove_leftover_temp_files(t.path()), 2u);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(t.path()))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".tmpAbc12", ".tmpAbc1234", "tmpAbc123x", ".tmpAb-12z", "meta.json",
                                         "abc.tmpAb3xY9", ".tmpFolder", ".tmpLink00"}));
  EXPECT_EQ(MmapDirectory::remove_leftover_temp_files(t.path() / "missing"), 0u);
}

TEST(MmapDirectoryTest, PathsCannotLeaveTheFolder) {
  TempDir t;
  // The root lies one level down, so an escaping "../outside" would land in the temporary folder,
  // where it can be seen and is cleaned up.
  std::filesystem::create_directory(t.path() / "index");
  const MmapDirectory dir = MmapDirectory::open(t.path() / "index").value();
  // Joining a root with an absolute std::filesystem path drops the root, which is why the second
  // path is tried. In the third, a/.. cancels out and leaves ../outside.
  for (const char* bad : {"../outside", "/tmp/textrix-absolute-probe", "a/../../outside"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(dir.write_atomic(bad, bytes_of("x")).has_value());
    EXPECT_FALSE(dir.create_writer(bad).has_value());
    // IoError and not FileDoesNotExist: the path is refused for its form, not because nothing was
    // found there.
    EXPECT_EQ(dir.delete_file(bad).error().variant, DeleteFailure::Variant::IoError);
    EXPECT_FALSE(dir.open_handle(bad).has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(t.path() / "outside"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/textrix-absolute-probe"));
}

TEST(MmapDirectoryTest, WriterLockExcludesSecondHolderEvenInProcess) {
  TempDir t;
  const MmapDirectory dir = open_dir(t);
  auto first = dir.take_lock(writer_lock_spec());
  ASSERT_TRUE(first.has_value());
  // A lock that belonged to the process as a whole, as POSIX fcntl record locks do, would let this
  // second call through.
  auto second = dir.take_lock(writer_lock_spec());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().variant, LockAcquireError::Variant::LockBusy);

  // Another process sees the lock too.
  const pid_t pid = ::fork();
  // _exit skips destructors and exit handlers, so the child does not remove the folder the parent
  // still uses. Code 0 stands for LockBusy; a lock gained or a different error gives 1.
  if (pid == 0) {
    auto child_dir = MmapDirectory::open(t.path());
    auto lock = child_dir->take_lock(writer_lock_spec());
    ::_exit(!lock.has_value() && lock.error().variant == LockAcquireError::Variant::LockBusy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first->release();
  EXPECT_TRUE(dir.take_lock(writer_lock_spec()).has_value());
  // Removing the file could leave one holder with a lock on the old file while another locks a new
  // one of the same name.
  EXPECT_TRUE(std::filesystem::exists(t.path() / ".writer.lock"));  // never deleted
}

TEST(MmapDirectoryTest, BlockingLockWaitsForRelease) {
  TempDir t;
  const MmapDirectory dir = open_dir(t);
  auto held = dir.take_lock(meta_lock_spec());
  ASSERT_TRUE(held.has_value());
  std::atomic<bool> acquired{false};
  // No fatal assertion stands between here and join(), as an early return would destroy a joinable
  // thread and end the program.
  std::thread waiter([&] {
    auto lock = dir.take_lock(meta_lock_spec());
    acquired = lock.has_value();
  });
  // A waiter that starts late cannot make the next check fail by mistake; it only makes the check
  // weaker.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load());
  // Has to precede join(), or the waiter would never get the lock and the test would hang.
  held->release();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

}  // namespace
}  // namespace textrix
