/*
 * Exercises a managed directory, which keeps a JSON list of the files created through it so that
 * garbage collection can find the dead ones. Fixture stacks it on a fault injector over a
 * memory-mapped folder, and the tests compare what the managed layer reports with what lies on
 * disk. Writes go through the stack to fill the list, or straight into the folder to plant damaged
 * files and edited lists. The list is read when a directory is wrapped, so a planted list takes
 * effect after a reopen.
 */
#include "textrix/src/directory/managed_directory.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "textrix/common/log.hpp"
#include "textrix/src/directory/footer.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/directory/testing/fault_injecting_directory.hpp"
#include "textrix/src/directory/tests/temp_dir.hpp"

namespace textrix {
namespace {

using test::bytes_of;
using test::TempDir;
using testing::FaultInjectingDirectory;

std::unique_ptr<Directory> mmap_at(const TempDir& t) {
  return std::make_unique<MmapDirectory>(MmapDirectory::open(t.path()).value());
}

// A managed directory over a fault injector over the real folder, so tests can count writes and
// inject faults while looking at real files.
struct Fixture {
  // Declared first so that it is destroyed last: the directory goes away before its folder is
  // removed.
  TempDir t;
  // Borrowed from the stack that dir owns and set anew by reopen(); a copy taken before a reopen
  // dangles after it.
  FaultInjectingDirectory* faults = nullptr;
  std::optional<ManagedDirectory> dir;

  // The assertions sit in reopen() because fatal GoogleTest assertions need a function returning
  // void, which a constructor is not.
  Fixture() { reopen(); }
  void reopen() {
    // Faults armed on the previous injector are lost with it, so a test arms them after reopening.
    auto inner = std::make_unique<FaultInjectingDirectory>(mmap_at(t));
    faults = inner.get();
    auto wrapped = ManagedDirectory::wrap(std::move(inner));
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().display();
    dir.emplace(*std::move(wrapped));
  }
  // A failed assertion leaves this helper but not the calling test, which goes on with its later
  // checks.
  void write_file(const char* name, std::string_view body) {
    auto w = dir->create_writer(name);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write(body).has_value());
    ASSERT_TRUE(w->terminate().has_value());
  }
};

TEST(ManagedDirectoryTest, FreshFolderStartsEmptyAndFirstWriterCreatesList) {
  Fixture f;
  EXPECT_TRUE(f.dir->managed_paths().empty());
  EXPECT_FALSE(std::filesystem::exists(f.t.path() / ".managed.json"));

  f.write_file("seg1.idx", "hello");
  EXPECT_EQ(f.t.read(".managed.json"), "[\"seg1.idx\"]\n");
  // The streamed file carries the footer; reading strips it.
  auto body = f.dir->open_slice("seg1.idx");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->read_bytes()->as_string_view(), "hello");
  // wrapped() reads below the managed layer and so sees body and footer together. The stored
  // checksum covers the five body bytes.
  auto whole = f.dir->wrapped().open_slice("seg1.idx").value();
  EXPECT_EQ(split_footer(whole)->first.crc, crc32_update(0, bytes_of("hello")));
  EXPECT_EQ(f.dir->open_handle("seg1.idx").value()->len(), 5u);
}

TEST(ManagedDirectoryTest, RegistrationRules) {
  Fixture f;
  ASSERT_TRUE(f.dir->write_atomic("meta.json", bytes_of("{}")).has_value());
  const std::uint64_t writes_after_meta = f.faults->write_count();  // list + meta.json
  EXPECT_EQ(writes_after_meta, 2u);
  // Known paths and dot-names do not rewrite the list.
  ASSERT_TRUE(f.dir->write_atomic("meta.json", bytes_of("{ }")).has_value());
  ASSERT_TRUE(f.dir->write_atomic(".hidden", bytes_of("x")).has_value());
  // Two more writes and not four: a list update would have added one to either call.
  EXPECT_EQ(f.faults->write_count(), writes_after_meta + 2);  // the two files only
  auto w = f.dir->create_writer(".scratch");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(f.dir->managed_paths(), (std::set<Path>{"meta.json"}));

  // The list survives a reopen; copies share it.
  f.write_file("b.pos", "");
  f.reopen();
  EXPECT_EQ(f.dir->managed_paths(), (std::set<Path>{"b.pos", "meta.json"}));
  auto copy = f.dir->clone_boxed();
  // With separate lists, the copy and the original would overwrite each other's names in the same
  // file.
  ASSERT_TRUE(copy->write_atomic("c.store", bytes_of("x")).has_value());
  EXPECT_TRUE(f.dir->managed_paths().contains("c.store"));
}

TEST(ManagedDirectoryTest, ListFileParsing) {
  struct Case {
    std::string content;
    bool ok;
    std::string display;
  };
  // An empty list file is refused while a missing one counts as an empty list, so a file cut to
  // nothing is not mistaken for a fresh folder. Columns count from 1: in the second refused case
  // the x is character 7.
  const Case cases[] = {
      {"[]\n", true, ""},
      {" [\"a\",\"b\\u00e9\"] \n", true, ""},
      {"[1]\n", false,
       "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot be deserialized: "
       "Error(\"invalid type: integer `1`, expected a string\", line: 1, column: 2). .'"},
      {"[\"a\"] x", false,
       "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot be deserialized: "
       "Error(\"trailing characters\", line: 1, column: 7). .'"},
      {"", false,
       "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot be deserialized: "
       "Error(\"EOF while parsing a value\", line: 1, column: 0). .'"},
  };
  for (const auto& c : cases) {
    TempDir t;
    t.write(".managed.json", c.content);
    auto d = ManagedDirectory::wrap(mmap_at(t));
    ASSERT_EQ(d.has_value(), c.ok) << c.content;
    if (!c.ok) {
      EXPECT_EQ(d.error().kind(), TextrixError::Kind::DataCorruption);
      EXPECT_EQ(d.error().display(), c.display);
    }
  }
}

TEST(ManagedDirectoryTest, SavingRefusesNonUtf8Paths) {
  // 0xFF occurs in no valid UTF-8 text. One such path fails the whole call, so a list with that
  // name silently left out is never returned.
  auto r = managed_list_bytes({Path("ok"), Path("bad\xff")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(managed_list_bytes({Path("q\"uote")}).value(), "[\"q\\\"uote\"]\n");
}

TEST(ManagedDirectoryTest, DamagedFootersAreErrorsWithRelativePath) {
  Fixture f;
  // Written straight into the folder, so it is on no list, yet opening still reaches the footer
  // check. The footer is well formed but its format 3 is one below the oldest accepted one, which
  // gives IncompatibleIndex rather than an I/O error.
  f.t.write("old.idx", "body" + Footer{{0, 13, 0, 3}, 0}.to_bytes());
  auto old = f.dir->open_slice("old.idx");
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().variant, OpenReadError::Variant::IncompatibleIndex);

  // The last four bytes are 3a 05 00 00, or 1338, one more than the accepted magic. The explicit
  // length of 4 keeps their zero bytes.
  f.t.write("bad.idx", std::string("body") + "\x3a\x05\x00\x00" + std::string("\x3a\x05\x00\x00", 4));
  auto bad = f.dir->open_handle("bad.idx");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().variant, OpenReadError::Variant::IoError);
  EXPECT_EQ(bad.error().filepath, "bad.idx");
  EXPECT_TRUE(bad.error().io_error.message().starts_with("Footer magic byte mismatch."));
}

TEST(ManagedDirectoryTest, GarbageCollectionDeletesOnlyDeadPlainNames) {
  Fixture f;
  f.write_file("live.idx", "a");
  f.write_file("dead.idx", "b");
  {
    // Dropped at the end of the block without terminate(). Being on the list already, the
    // half-written file can still be collected.
    auto unterminated = f.dir->create_writer("crashed.idx");  // listed before its first byte
    ASSERT_TRUE(unterminated->write(std::string_view("partial")).has_value());
  }
  f.write_file("gone.idx", "c");
  f.write_file("stuck.idx", "d");
  // A hand-edited list naming a file outside the folder and one in a sub-folder.
  test::TempDir victim_holder;
  victim_holder.write("victim", "keep me");
  std::filesystem::create_directory(f.t.path() / "sub");
  f.t.write("sub/x", "keep me too");
  // Both temporary folders have the same parent, so this path really reaches the victim file, and
  // a delete that followed it would be noticed below.
  const std::string hostile = "../" + victim_holder.path().filename().string() + "/victim";
  // Eight names: two living, three to be deleted, one that fails and two refused. meta.json has no
  // file on disk; being named as living is enough to keep it listed.
  const std::string list = "[\"live.idx\",\"dead.idx\",\"crashed.idx\",\"gone.idx\",\"stuck.idx\",\"" +
                           hostile + "\",\"sub/x\",\"meta.json\"]\n";
  f.t.write(".managed.json", list);
  f.reopen();
  f.faults->report_missing_on_delete("gone.idx");
  f.faults->fail_delete("stuck.idx");

  std::vector<std::string> errors;
  // The hook refers to the local vector, so it is reset before the assertions, which can return
  // early and destroy that vector.
  vandrelle::base::set_log_hook([&](const vandrelle::base::LogLine& line) {
    if (line.level == vandrelle::base::LogLevel::error) errors.emplace_back(line.text);
  });
  auto gc = f.dir->collect_garbage([] { return std::set<Path>{"live.idx", "meta.json"}; });
  vandrelle::base::reset_log_hook();
  ASSERT_TRUE(gc.has_value()) << gc.error().display();

  // gone.idx counts as deleted although the delete reported it missing, since the wanted state is
  // reached either way. Sets are compared because the order of deletion is not part of the check.
  std::set<Path> deleted(gc->deleted_files.begin(), gc->deleted_files.end());
  EXPECT_EQ(deleted, (std::set<Path>{"dead.idx", "crashed.idx", "gone.idx"}));
  EXPECT_EQ(gc->failed_to_delete_files, std::vector<Path>{"stuck.idx"});
  std::set<Path> refused(gc->refused_files.begin(), gc->refused_files.end());
  EXPECT_EQ(refused, (std::set<Path>{Path(hostile), "sub/x"}));

  EXPECT_TRUE(std::filesystem::exists(f.t.path() / "live.idx"));
  EXPECT_FALSE(std::filesystem::exists(f.t.path() / "dead.idx"));
  EXPECT_FALSE(std::filesystem::exists(f.t.path() / "crashed.idx"));
  EXPECT_EQ(victim_holder.read("victim"), "keep me");
  EXPECT_EQ(f.t.read("sub/x"), "keep me too");
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Failed to delete \"stuck.idx\""), errors.end());

  // The saved list keeps the living, failed and refused names.
  f.reopen();
  // A failed name stays listed so that a later collection can try again; dropping it would leave a
  // file that nothing tracks.
  EXPECT_EQ(f.dir->managed_paths(),
            (std::set<Path>{"live.idx", "stuck.idx", Path(hostile), "sub/x", "meta.json"}));
}

TEST(ManagedDirectoryTest, GarbageCollectionReportsSaveFailure) {
  Fixture f;
  f.write_file("dead.idx", "b");
  // Armed after the write, so the setup succeeds and the fault strikes the collection.
  f.faults->fail_sync_dir(true);
  auto gc = f.dir->collect_garbage([] { return std::set<Path>{}; });
  ASSERT_FALSE(gc.has_value());
  EXPECT_EQ(gc.error().kind(), TextrixError::Kind::IoError);
}

}  // namespace
}  // namespace textrix
