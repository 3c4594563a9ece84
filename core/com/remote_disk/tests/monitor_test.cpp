/*
 * Drives monitor_tick by hand against a fake peer called B and checks how its mount status moves
 * between pending login, mounted and offline. The fixture keeps the outside world in plain fields
 * (clock, login, reachability, instance id, callback health), and the lambdas in deps and tick()
 * read them at call time. A test therefore changes a field, calls tick(), then looks at the status
 * table, the drive count and the two counters. Time moves only when a test adds to now, so checks
 * and retries fall due at exact seconds.
 */
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/remote_disk/service.hpp"
#include "name_arena/name_arena.hpp"

namespace vandrelle::com::remote_disk {
namespace {

ntfs_cache::DriveSlots one_drive() {
  // Seven slots: 5 is a folder, 6 a file inside it (parent = 5), and 1 to 4 keep their default
  // values.
  ntfs_cache::DriveSlots d(7);
  d[0] = {.name = name_arena::intern_name("/p"), .parent = 0, .is_dir = 1, .executable = 0};
  d[5] = {.name = name_arena::intern_name("r"), .parent = 0, .is_dir = 1, .executable = 0};
  d[6] = {.name = name_arena::intern_name("f"), .parent = 5, .executable = 0};
  return d;
}

// The monitor over fake peers: a clock, logins, the peer's instance id and callback health.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    temp.emplace("vandrelle-monitor-");
    root = temp->path();
    std::filesystem::create_directories(root / "config");
    core.data = std::make_unique<ntfs_cache::CoreData>();
    deps.root = root;
    deps.tables = std::make_shared<RemoteDiskTables>([this] { return now; });
    deps.token = [this](const std::string& n) -> std::optional<settings_records::RemoteServerToken> {
      if (!logged_in) return std::nullopt;
      return settings_records::RemoteServerToken{.base_url = "http://" + n, .token = "t"};
    };
    deps.request_mount =
        [this](
            const settings_records::ServerEntry& e, const settings_records::MonitorEntry&,
            const settings_records::RemoteServerToken&) -> std::expected<RemoteMountResult, RemoteDiskError> {
      // Counted before the reachability test, so a failed attempt counts too and an unchanged
      // mounts_sent proves that no request was made. The count also numbers the sessions: the
      // third request yields "s3".
      ++mounts_sent;
      if (!reachable) return remote_failure(RemoteDiskFailure::transport, "unreachable");
      RemoteMountResult r;
      r.entry = e;
      r.drives.push_back(one_drive());
      r.instance_id = instance;
      r.mount_session_id = "s" + std::to_string(mounts_sent);
      return r;
    };
    mounts.replace({{"B", {.server_name = "B", .enabled = true}}});
  }
  void TearDown() override { temp.reset(); }
  void tick() {
    monitor_tick(
        core, mounts, deps,
        [this](const std::string&,
               const std::optional<std::string>&) -> std::expected<RemoteInstanceInfo, RemoteDiskError> {
          ++checks;
          if (!reachable) return remote_failure(RemoteDiskFailure::transport, "connection refused");
          RemoteInstanceInfo info;
          info.instance_id = instance;
          info.callback_ok = callbacks_ok;
          return info;
        });
  }
  // state() returns an optional, so call this only once a tick or a mount has recorded something
  // for B.
  MountStatusCode status() { return deps.tables->state("B")->status; }
  std::size_t drives() { return core.data->drive_count(); }

  std::optional<base::testing::TempDir> temp;
  std::filesystem::path root;
  ntfs_cache::SharedCore core;
  settings_records::RemoteMountsState mounts;
  RemoteDiskDeps deps;
  std::uint64_t now = 1000;
  bool logged_in = false, reachable = true, callbacks_ok = true;
  std::string instance = "i1";
  int mounts_sent = 0, checks = 0;
};

TEST_F(Monitor, LoginMountCheckLossAndReturn) {
  tick();  // not logged in yet
  EXPECT_EQ(status(), MountStatusCode::kPendingLogin);
  EXPECT_EQ(mounts_sent, 0);
  // The mount happens at 1000 and sets the next check to 1020. The steps of 20 below land exactly
  // on the due times 1020, 1040, 1060 and 1080.
  logged_in = true;
  tick();
  EXPECT_EQ(status(), MountStatusCode::kMounted);
  EXPECT_EQ(drives(), 1u);

  // Healthy at its check: only the next check moves; nothing is fetched again.
  now += 20;
  tick();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(mounts_sent, 1);
  EXPECT_EQ(deps.tables->state("B")->next_check_at, now + 20);
  tick();  // not due yet
  EXPECT_EQ(checks, 1);

  // Another instance: stale, dropped and mounted again in the same tick.
  now += 20;
  instance = "i2";
  tick();
  EXPECT_EQ(mounts_sent, 2);
  EXPECT_EQ(status(), MountStatusCode::kMounted);
  EXPECT_EQ(deps.tables->state("B")->instance_id, "i2");

  // Failing callbacks: stale too, and mounted again at once (a new session).
  now += 20;
  callbacks_ok = false;
  tick();
  EXPECT_EQ(mounts_sent, 3);
  EXPECT_EQ(deps.tables->state("B")->mount_session_id, "s3");
  callbacks_ok = true;

  // Unreachable: offline, drives gone, retried only after the back-off.
  now += 20;
  reachable = false;
  tick();
  EXPECT_EQ(status(), MountStatusCode::kOffline);
  EXPECT_EQ(deps.tables->state("B")->last_error, "connection refused");
  EXPECT_EQ(drives(), 0u);
  // The failed check at 1080 sets the retry to 1084, so a second tick at 1080 must send nothing,
  // while the one at 1084 mounts again.
  const int sent = mounts_sent;
  tick();
  EXPECT_EQ(mounts_sent, sent);  // back-off of 4 s after an earlier success
  reachable = true;
  now += 4;
  tick();
  EXPECT_EQ(status(), MountStatusCode::kMounted);
  EXPECT_EQ(drives(), 1u);

  // The login goes: offline at once, then pending_login.
  logged_in = false;
  // Losing the login takes two ticks to settle: the first drops the drives and reports offline,
  // and only the second reports the missing login.
  tick();
  EXPECT_EQ(status(), MountStatusCode::kOffline);
  EXPECT_EQ(drives(), 0u);
  tick();
  EXPECT_EQ(status(), MountStatusCode::kPendingLogin);
}

TEST_F(Monitor, AServerMountedByHandIsCheckedButNeverMountedAgain) {
  // With the table emptied, B is known only through the direct mount call below.
  mounts.replace({});
  logged_in = true;
  MountReqJson req;
  req.server_names.push_back({"B", false, false});
  mount_remote_servers(core, mounts, req, true, deps);
  ASSERT_EQ(drives(), 1u);
  now += 20;
  reachable = false;
  tick();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(status(), MountStatusCode::kOffline);
  EXPECT_EQ(drives(), 0u);
  reachable = true;
  // 100 s is past the longest back-off of 60 s, so a retry would be due by now. The count staying
  // at 1 shows that a server outside the table is not retried.
  now += 100;
  tick();
  EXPECT_EQ(mounts_sent, 1);
  EXPECT_EQ(status(), MountStatusCode::kOffline);
}

}  // namespace
}  // namespace vandrelle::com::remote_disk
