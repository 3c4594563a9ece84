/*
 * Tests the bookkeeping behind remote mounts: the status table with its back-off, the batches seen
 * per session, the callback tokens, the rows shown to the user and the stored mount file.
 * RemoteDiskTables takes its clock as a function, so the timing tests pass a FakeClock and compare
 * exact seconds. State builds up from note_failure and note_mounted calls, which makes their order
 * part of each test. The file tests change a RemoteMountsState and read the result back from a
 * temporary root.
 */
#include "core/com/remote_disk/mount_state.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::remote_disk {
namespace {

struct FakeClock {
  std::uint64_t now = 1000;
};

TEST(MountStatusTable, BackoffDoublesToSixtyAndRestartsAfterSuccess) {
  FakeClock clock;
  RemoteDiskTables t([&] { return clock.now; });
  // The delay doubles from 2 and the step after 32 would be 64, so it is capped at 60 and stays
  // there.
  const std::uint64_t expected[] = {2, 4, 8, 16, 32, 60, 60};
  for (std::uint64_t delay : expected) {
    t.note_failure("B", MountStatusCode::kOffline, "down");
    auto s = t.state("B");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->backoff_secs, delay);
    // The clock stands still in the loop, so retry_at goes 1002, 1004, 1008 and so on up to 1060.
    // next_check_at stays 0 because no mount has succeeded yet.
    EXPECT_EQ(s->retry_at, clock.now + delay);
    EXPECT_EQ(s->next_check_at, 0u);
  }
  t.note_mounted("B", "inst", "sess");
  t.note_failure("B", MountStatusCode::kStale, "changed");
  // The mount brings the delay down from 60, but the next failure waits 4 s, not the 2 s of a
  // server that has never been mounted.
  EXPECT_EQ(t.state("B")->backoff_secs, 4u);
}

TEST(MountStatusTable, FailureKeepsEarlierSuccessAndSuccessClearsError) {
  FakeClock clock;
  RemoteDiskTables t([&] { return clock.now; });
  t.note_failure("B", MountStatusCode::kFailed, "refused");
  clock.now = 2000;
  t.note_mounted("B", "i1", "s1");
  auto s = *t.state("B");
  EXPECT_EQ(s.status, MountStatusCode::kMounted);
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(s.last_success_at, 2000u);
  // A mount at 2000 schedules its check 20 s later, and retry_at is set to the same second.
  EXPECT_EQ(s.next_check_at, 2020u);
  EXPECT_EQ(s.retry_at, 2020u);
  clock.now = 2005;
  t.note_failure("B", MountStatusCode::kOffline, "gone");
  s = *t.state("B");
  // A failure changes the status and the error but keeps the ids and the time of the last success,
  // which stays 2000 although the failure came at 2005.
  EXPECT_EQ(s.instance_id, "i1");
  EXPECT_EQ(s.mount_session_id, "s1");
  EXPECT_EQ(s.last_success_at, 2000u);
  EXPECT_EQ(s.last_error, "gone");
  EXPECT_EQ(status_word(s.status), "offline");
}

TEST(MountStatusTable, NewSessionForgetsTheOldOnesBookkeepingOnly) {
  RemoteDiskTables t;
  std::vector<std::string> forgotten;
  // Called with the id of a session that a newer one replaces, so that others can drop what they
  // hold for it.
  t.forget_session = [&](const std::string& s) { forgotten.push_back(s); };
  t.note_mounted("B", "i", "s1");
  ASSERT_TRUE(t.record_batch("s1", "b1"));
  EXPECT_FALSE(t.record_batch("s1", "b1"));  // a batch applies once
  t.note_mounted("B", "i", "s1");            // same session: nothing forgotten
  EXPECT_TRUE(forgotten.empty());
  EXPECT_FALSE(t.record_batch("s1", "b1"));
  t.note_mounted("B", "i", "s2");
  EXPECT_EQ(forgotten, std::vector<std::string>{"s1"});
  // Batch ids are remembered per session, so once s1 is forgotten its "b1" counts as new again.
  EXPECT_TRUE(t.record_batch("s1", "b1"));  // the old session's ids are gone
}

TEST(SeenBatches, KeepsTheLatest2048) {
  SeenBatches seen;
  // 2049 inserts are one more than the limit, so the last one pushes out "0".
  for (int i = 0; i < 2049; ++i) ASSERT_TRUE(seen.insert(std::to_string(i)));
  EXPECT_EQ(seen.ids.size(), 2048u);
  EXPECT_TRUE(seen.insert("0"));  // the oldest was dropped
  // Inserting "0" again pushed out the oldest id left, "1", so the newest one is still known.
  EXPECT_FALSE(seen.insert("2048"));
}

TEST(CallbackTokens, AcceptsOnlyTheServersOwnTokens) {
  RemoteDiskTables t;
  t.accept_callback_token("B", "tok-b");
  EXPECT_TRUE(t.callback_token_accepted("B", "tok-b"));
  // Another token, a shortened one, a lengthened one and an empty one: only the whole string may
  // match.
  for (std::string_view bad : {"tok-c", "tok-", "tok-bb", ""})
    EXPECT_FALSE(t.callback_token_accepted("B", bad)) << bad;
  EXPECT_FALSE(t.callback_token_accepted("C", "tok-b"));
  t.note_mounted("B", "i", "s");
  // Forgetting a server drops its token along with its state, so late callbacks from it are
  // refused.
  t.forget_servers({"B"});
  EXPECT_FALSE(t.callback_token_accepted("B", "tok-b"));
  EXPECT_FALSE(t.state("B"));
}

TEST(MountStatusRows, UnionSortedByBytesWithStatusRules) {
  settings_records::RemoteMountTable table;
  table["only-table"] = {.server_name = "only-table", .enabled = false};
  table["auto"] = {.server_name = "auto"};
  std::map<std::string, RemoteMountState> states;
  states["failed-but-present"].status = MountStatusCode::kFailed;
  states["failed-but-present"].last_error = "boom";
  states["failed-but-present"].last_success_at = 7;
  const std::set<std::string> mounted = {"failed-but-present", "drives-no-status", "Zed"};

  auto rows = mount_status_rows(mounted, table, states);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.name);
  // Byte order puts capitals first: 'Z' is 0x5a and 'a' is 0x61, so "Zed" leads.
  EXPECT_EQ(order, (std::vector<std::string>{"Zed", "auto", "drives-no-status", "failed-but-present",
                                             "only-table"}));

  struct Want {
    std::string status;
    bool success, auto_mount;
  };
  // A recorded status wins; without one, a server with drives is "mounted" and one without is
  // "pending_login". success depends on the drives alone, and auto_mount is the enabled flag of
  // the table, false for a name not in it.
  const std::map<std::string, Want> want = {{"Zed", {"mounted", true, false}},
                                            {"auto", {"pending_login", false, true}},
                                            {"drives-no-status", {"mounted", true, false}},
                                            {"failed-but-present", {"failed", true, false}},
                                            {"only-table", {"pending_login", false, false}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.status, want.at(r.name).status);
    EXPECT_EQ(r.success, want.at(r.name).success);
    EXPECT_EQ(r.auto_mount, want.at(r.name).auto_mount);
  }
  EXPECT_EQ(rows[3].last_error, "boom");
  EXPECT_EQ(rows[3].last_success_at, 7u);
  EXPECT_TRUE(mount_status_rows({}, {}, {}).empty());
  // A name and a longer name beginning with it.
  auto pre = mount_status_rows({"ab", "a"}, {}, {});
  EXPECT_EQ(pre[0].name, "a");
}

class MountFile : public ::testing::Test {
 protected:
  void SetUp() override {
    temp.emplace("vandrelle-mounts-");
    root = temp->path();
    std::filesystem::create_directories(root / "config");
  }
  void TearDown() override { temp.reset(); }
  // A missing file also reads as an empty string, so use exists() to tell whether anything was
  // written.
  std::string file() const {
    std::ifstream in(root / "config/remote_mounts.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists() const { return std::filesystem::exists(root / "config/remote_mounts.json"); }
  std::optional<base::testing::TempDir> temp;
  std::filesystem::path root;
};

TEST_F(MountFile, UpsertAndRemoveRewriteTheWholeFile) {
  settings_records::RemoteMountsState table;
  // A name made only of spaces counts as blank.
  upsert_remote_mount(table, {.server_name = " "}, root);
  EXPECT_FALSE(exists());  // a blank name changes and writes nothing
  remove_remote_mounts(table, {}, root);
  EXPECT_FALSE(exists());  // an empty list does nothing
  upsert_remote_mount(
      table, {.server_name = "B", .monitor = true, .callback_base_url = "http://a", .callback_protocol = 1},
      root);
  upsert_remote_mount(table, {.server_name = "C"}, root);
  auto loaded = settings_records::load_remote_mounts(root);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].callback_base_url, "http://a");
  EXPECT_EQ(loaded[0].callback_protocol, 1);
  remove_remote_mounts(table, {"nobody"}, root);
  // Removing a name that is not in the table leaves both records in the file.
  EXPECT_EQ(settings_records::load_remote_mounts(root).size(), 2u);
  remove_remote_mounts(table, {"B", "C"}, root);
  // Removing the last servers leaves a file with an empty list; the file itself is not deleted.
  EXPECT_EQ(file(), "[]");
  EXPECT_TRUE(table.snapshot().empty());
}

}  // namespace
}  // namespace vandrelle::com::remote_disk
