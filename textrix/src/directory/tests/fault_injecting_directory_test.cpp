/*
 * Runs the fault-injecting wrapper over both the in-memory and the memory-mapped directory, so
 * that its promises do not depend on the store beneath. The tests plan a fault, act through the
 * wrapper and check both the reported error and what the store still holds. The last one puts a
 * managed directory on top, to see how a failed write of its file list surfaces.
 */
#include "textrix/src/directory/testing/fault_injecting_directory.hpp"

#include <gtest/gtest.h>

#include "textrix/src/directory/managed_directory.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/directory/ram_directory.hpp"
#include "textrix/src/directory/tests/temp_dir.hpp"

namespace textrix {
namespace {

using test::bytes_of;
using testing::FaultInjectingDirectory;

std::string read_all(const Directory& d, const char* name) {
  auto bytes = d.read_atomic(name).value();
  return {bytes.begin(), bytes.end()};
}

// The same checks on each backing store.
class FaultInjectionTest : public ::testing::TestWithParam<bool> {
 protected:
  FaultInjectionTest() {
    if (GetParam()) {
      faults_.emplace(std::make_unique<MmapDirectory>(MmapDirectory::open(temp_.path()).value()));
    } else {
      faults_.emplace(std::make_unique<RamDirectory>());
    }
  }
  // Declared before faults_ and so destroyed after it: the folder outlives the directory opened on
  // it.
  test::TempDir temp_;
  std::optional<FaultInjectingDirectory> faults_;
};

TEST_P(FaultInjectionTest, NthWriteFails) {
  FaultInjectingDirectory& d = *faults_;
  // The three atomic writes that follow are numbers 1, 2 and 3. Only the second fails, because the
  // fault is not sticky.
  d.fail_nth_write(2, IoErrorKind::StorageFull);
  ASSERT_TRUE(d.write_atomic("meta.json", bytes_of("v1")).has_value());
  auto second = d.write_atomic("meta.json", bytes_of("v2"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(read_all(d, "meta.json"), "v1");  // target untouched
  ASSERT_TRUE(d.write_atomic("meta.json", bytes_of("v3")).has_value());

  // Streamed files fail at the buffer flush that is the n-th write.
  d.fail_nth_write(d.write_count() + 1, IoErrorKind::StorageFull, /*sticky=*/true);
  auto w = d.create_writer("seg.idx").value();
  ASSERT_TRUE(w.write(std::string_view("small")).has_value());  // buffered, no write yet
  // terminate has to push out the 5 buffered bytes, which is write 4, the planned one.
  auto term = w.terminate();
  ASSERT_FALSE(term.has_value());
  EXPECT_FALSE(d.write_atomic("x", bytes_of("x")).has_value());  // sticky
}

TEST_P(FaultInjectionTest, CrashDropsUnsyncedRenames) {
  FaultInjectingDirectory& d = *faults_;
  ASSERT_TRUE(d.write_atomic("meta.json", bytes_of("durable")).has_value());
  ASSERT_TRUE(d.sync_dir().has_value());
  ASSERT_TRUE(d.write_atomic("meta.json", bytes_of("lost-1")).has_value());
  ASSERT_TRUE(d.write_atomic("meta.json", bytes_of("lost-2")).has_value());
  ASSERT_TRUE(d.write_atomic("new.json", bytes_of("lost")).has_value());
  // The two replacements of meta.json share one record, holding "durable", and new.json has the
  // other, holding nothing. The drop therefore restores the first file and deletes the second.
  EXPECT_EQ(d.num_unsynced_renames(), 2u);
  d.drop_unsynced_renames();
  EXPECT_EQ(read_all(d, "meta.json"), "durable");
  EXPECT_FALSE(d.exists("new.json").value());
}

TEST_P(FaultInjectionTest, DeleteFaults) {
  FaultInjectingDirectory& d = *faults_;
  ASSERT_TRUE(d.write_atomic("a", bytes_of("x")).has_value());
  ASSERT_TRUE(d.write_atomic("b", bytes_of("x")).has_value());
  d.report_missing_on_delete("a");
  d.fail_delete("b");
  EXPECT_EQ(d.delete_file("a").error().variant, DeleteFailure::Variant::FileDoesNotExist);
  EXPECT_EQ(d.delete_file("b").error().variant, DeleteFailure::Variant::IoError);
  // The planned answer was given without asking the store, so the file is still there.
  EXPECT_TRUE(d.exists("a").value());
  d.clear_faults();
  EXPECT_TRUE(d.delete_file("b").has_value());
}

// A managed directory whose list write fails reports the failure from create_writer and keeps
// the path in memory, so the next registration writes it.
TEST_P(FaultInjectionTest, ManagedListSaveFailureSurfacesFromCreateWriter) {
  // Wraps a clone in a second injector with its own plan, whose count starts at 0 whatever the
  // fixture's counter says.
  auto inner = std::make_unique<FaultInjectingDirectory>(faults_->clone_boxed());
  // wrap takes ownership of the injector, so this raw pointer is the only way to plan faults on it
  // and is valid only while its owner lives.
  FaultInjectingDirectory* f = inner.get();
  auto managed = ManagedDirectory::wrap(std::move(inner)).value();
  // Set after wrap, so write 1 is the list save made by create_writer. It is not sticky, so the
  // later saves go through.
  f->fail_nth_write(1);
  auto w = managed.create_writer("seg.idx");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().variant, OpenWriteError::Variant::IoError);
  EXPECT_EQ(w.error().filepath, "seg.idx");
  ASSERT_TRUE(managed.write_atomic("meta.json", bytes_of("{}")).has_value());
  // seg.idx is listed although its create_writer failed, which shows that the path stayed in
  // memory.
  EXPECT_EQ(read_all(managed, ".managed.json"), "[\"meta.json\",\"seg.idx\"]\n");
}

// The parameter picks the store in the fixture's constructor, and the lambda turns it into the
// suffix of the test name, Ram or Mmap.
INSTANTIATE_TEST_SUITE_P(Stores, FaultInjectionTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Mmap" : "Ram"; });

}  // namespace
}  // namespace textrix
