/*
 * Tests mounting and unmounting of remote servers at three levels: the drive lists in CoreData,
 * whole runs through mount_remote_servers and unmount_remote_servers, and the HTTP route on top.
 * The first tests build results with result_of and hand them straight to apply_mount_results. The
 * MountRun fixture instead replaces the network calls in deps with lambdas that look up logins and
 * peers, so a test sets the outcome for a server by filling those maps before a run. Afterwards
 * the tests compare the returned rows with the drive lists, the status tables and the stored mount
 * file, which have to agree.
 */
#include "core/com/remote_disk/mount_service.hpp"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/search/search_cache.hpp"
#include "core/http/state_key.hpp"
#include "name_arena/name_arena.hpp"

namespace vandrelle::com::remote_disk {
namespace {

using ntfs_cache::DriveSlots;
using ntfs_cache::FileInfo;

// A drive of slot layout 0..5 plus one file named `file` below the root.
DriveSlots drive_with(const std::string& root, const std::string& file) {
  // Slot 5 is the root and slot 6 the file, tied together by parent = 5. Slots 1 to 4 keep their
  // defaults and must not show up as entries in the views.
  DriveSlots d(7);
  d[0] = FileInfo{.name = name_arena::intern_name(""), .parent = 0, .is_dir = 1, .executable = 0};
  d[5] = FileInfo{.name = name_arena::intern_name(root), .parent = 0, .is_dir = 1, .executable = 0};
  d[6] = FileInfo{.size = 3,
                  .modified = 1,
                  .name = name_arena::intern_name(file),
                  .parent = 5,
                  .is_dir = 0,
                  .executable = 0};
  return d;
}

// CoreData keeps parallel lists indexed by drive, so one drive needs a push to every list here;
// leaving one out would shift the later drives against each other. The two root maps mirror each
// other, index to path and path to index. The index is cast to eight bits, so n must stay within
// 256.
void add_local_drives(ntfs_cache::CoreData& core, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    core.slots.push_back(drive_with("/l" + std::to_string(i), "local"));
    core.server_names.push_back("A");
    core.local_flags.push_back(1);
    core.inode_indexes.emplace_back();
    // drive_with fills slots 0 to 6, so 7 is the first id after them.
    core.next_id_vec.push_back(7);
    core.free_slots.emplace_back();
    core.unix_paths.emplace_back();
    core.drive_roots[static_cast<std::uint8_t>(i)] = "/l" + std::to_string(i);
    core.root_drives["/l" + std::to_string(i)] = static_cast<std::uint8_t>(i);
  }
}

// Both flags in the entry are set to true, and the instance and session ids derive from the name,
// so a test can predict them: "B" gives "inst-B" and "sess-B". The drives get the roots /r0, /r1
// and so on.
RemoteMountResult result_of(const std::string& name, std::size_t drives, const std::string& file = "f") {
  RemoteMountResult r;
  r.entry = {.name = name, .monitor = true, .auto_mount = true};
  for (std::size_t i = 0; i < drives; ++i) r.drives.push_back(drive_with("/r" + std::to_string(i), file));
  r.instance_id = "inst-" + name;
  r.mount_session_id = "sess-" + name;
  return r;
}

std::vector<std::string> drive_servers(const ntfs_cache::CoreData& core) { return core.server_names; }

TEST(DriveLimit, CountsOtherDrivesOnly) {
  struct Case {
    std::size_t local, own, offered;
    std::string error;
  };
  // The limit is on the sum after the mount: 250 + 7 = 257 is refused, 250 + 6 = 256 just fits. An
  // empty error string means the mount is allowed.
  const Case cases[] = {
      {250, 0, 7, "Cannot mount 7 drives alongside 250: maximum is 256"},
      {250, 0, 6, ""},
      {244, 6, 6, ""},  // the server's own 6 are replaced, so they do not count
      {0, 0, 257, "Cannot mount 257 drives alongside 0: maximum is 256"},
      {0, 0, 256, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.local << "+" << c.own << " offered " << c.offered);
    ntfs_cache::CoreData core;
    add_local_drives(core, c.local);
    // Gives the server drives from an earlier mount, which the new offer is going to replace.
    if (c.own) append_remote_drives(core, std::move(result_of("B", c.own).drives), "B");
    EXPECT_EQ(drive_limit_error(core, "B", c.offered), c.error);
    // The same offer goes through the real apply step, so the error text and the actual outcome
    // cannot drift apart. The empty callback means there is no content cache to clear.
    auto out = apply_mount_results(core, {result_of("B", c.offered)}, {});
    EXPECT_EQ(out.applied.size(), c.error.empty() ? 1u : 0u);
    // A refusal leaves the server's earlier drives in place.
    EXPECT_EQ(core.drive_count(), c.local + (c.error.empty() ? c.offered : c.own));
  }
}

TEST(MountedDrives, RemountMovesServerToTheEndAndLocalDrivesStay) {
  ntfs_cache::CoreData core;
  add_local_drives(core, 1);
  // Removal has to go by the local flag as well as the name. Going by name alone, the remount
  // below would also take this local drive away.
  core.server_names[0] = "B";  // a local drive that happens to carry the peer's name
  auto out = apply_mount_results(core, {result_of("B", 3), result_of("C", 2)}, {});
  ASSERT_EQ(out.applied.size(), 2u);
  EXPECT_EQ(drive_servers(core), (std::vector<std::string>{"B", "B", "B", "B", "C", "C"}));
  apply_mount_results(core, {result_of("B", 4)}, {});
  // B's three old remote drives go, C's two move up behind the local one, and B's four new ones
  // are appended: 1 + 2 + 4 = 7. Drive indexes of other servers can therefore change on a remount.
  EXPECT_EQ(drive_servers(core), (std::vector<std::string>{"B", "C", "C", "B", "B", "B", "B"}));
  EXPECT_EQ(core.local_flags, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0}));
  // Every per-drive list stays one element per drive, and the views hold every live entry.
  EXPECT_EQ(core.inode_indexes.size(), 7u);
  EXPECT_EQ(core.unix_paths.size(), 7u);
  EXPECT_EQ(core.view(ntfs_cache::ViewKind::kName).size(), 7u * 2u);  // each root and its file

  // The result tells whether anything was removed, so an unknown name gives false.
  EXPECT_FALSE(remove_remote_drives(core, {"nobody"}));
  EXPECT_TRUE(remove_remote_drives(core, {"B", "C"}));
  EXPECT_EQ(drive_servers(core), std::vector<std::string>{"B"});
  EXPECT_EQ(core.drive_roots.at(0), "/l0");
}

TEST(MountedDrives, ApplyingEmptiesResultCachesAndAdvancesTheGeneration) {
  ntfs_cache::CoreData core;
  // The generation is shared by the whole process and other tests advance it too, so only the
  // difference from this reading means anything.
  const auto before = search::mount_generation();
  int content_clears = 0;
  apply_mount_results(core, {result_of("B", 1), result_of("C", 1)}, [&] { ++content_clears; });
  EXPECT_EQ(content_clears, 1);  // once per run, not per server
  EXPECT_EQ(search::mount_generation(), before + 1);
  // 300 drives exceed the limit of 256 on their own, so nothing is applied and the callback must
  // not run.
  apply_mount_results(core, {result_of("D", 300)}, [&] { ++content_clears; });
  EXPECT_EQ(content_clears, 1);  // a refused run changes nothing
}

// Runs the mount service with fake logins and peers. The lambdas search the maps at call time, so
// a test can change a peer between two runs, as erasing B from peers does to make a remount fail.
class MountRun : public ::testing::Test {
 protected:
  void SetUp() override {
    temp.emplace("vandrelle-mountrun-");
    root = temp->path();
    std::filesystem::create_directories(root / "config");
    core.data = std::make_unique<ntfs_cache::CoreData>();
    // The local drive "A" is the baseline: it counts towards the limit and has to survive every
    // run.
    add_local_drives(*core.data, 1);
    deps.tables = std::make_shared<RemoteDiskTables>();
    deps.root = root;
    deps.token = [this](const std::string& name) -> std::optional<settings_records::RemoteServerToken> {
      auto it = logins.find(name);
      if (it == logins.end()) return std::nullopt;
      return it->second;
    };
    deps.request_mount =
        [this](
            const settings_records::ServerEntry& e, const settings_records::MonitorEntry&,
            const settings_records::RemoteServerToken&) -> std::expected<RemoteMountResult, RemoteDiskError> {
      auto it = peers.find(e.name);
      if (it == peers.end()) return remote_failure(RemoteDiskFailure::transport, "unreachable");
      auto r = result_of(e.name, it->second);
      // result_of sets monitor and auto_mount to true, so the entry that was asked for must be put
      // back. Otherwise every mounted server would look monitored and auto-mounted.
      r.entry = e;
      return r;
    };
    deps.request_unmount = [this](const settings_records::RemoteServerToken&, const std::string& name,
                                  const std::optional<std::string>& session) {
      // The lock allows the service to send unmount requests from several threads. A missing
      // session is recorded as an empty string.
      std::lock_guard lock(mu);
      unmount_calls.emplace_back(name, session.value_or(""));
    };
  }
  void TearDown() override { temp.reset(); }

  MountReqJson request(std::vector<settings_records::ServerEntry> entries) {
    return {std::move(entries), {.base_url = "http://127.0.0.1:9", .protocol = 1}};
  }

  std::optional<base::testing::TempDir> temp;
  std::filesystem::path root;
  ntfs_cache::SharedCore core;
  settings_records::RemoteMountsState mounts;
  RemoteDiskDeps deps;
  std::map<std::string, settings_records::RemoteServerToken> logins;
  std::map<std::string, std::size_t> peers;  // name -> drives offered; absent: unreachable
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> unmount_calls;
};

TEST_F(MountRun, RowsComeGroupedAndTablesFollow) {
  logins["B"] = {.base_url = "http://b", .token = "tb"};
  logins["Dead"] = {.base_url = "http://d", .token = "td"};
  logins["Big"] = {.base_url = "http://g", .token = "tg"};
  peers["B"] = 2;
  peers["Big"] = 300;
  // Big is refused because of its 300 drives, Dead has a login but no peer, and Nobody has no
  // login, so each server ends in a different way.
  auto rows = mount_remote_servers(core, mounts,
                                   request({{.name = "B", .monitor = true, .auto_mount = true},
                                            {.name = "Dead", .monitor = false},
                                            {.name = "Big", .monitor = false},
                                            {.name = "Nobody", .monitor = false}}),
                                   true, deps);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : rows) got.emplace_back(r.name, r.status);
  // Rows are grouped by outcome and do not follow the request order B, Dead, Big, Nobody: missing
  // logins first, then failed requests, then refused drives, then mounts.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Nobody", "pending_login"}, {"Dead", "failed"}, {"Big", "failed"}, {"B", "mounted"}}));
  EXPECT_EQ(rows[0].last_error, "remote server is not logged in");
  EXPECT_EQ(rows[1].last_error, "unreachable");
  // The 3 are the local drive plus B's two, which shows that B was already applied when Big was
  // measured against the limit.
  EXPECT_EQ(rows[2].last_error, "Cannot mount 300 drives alongside 3: maximum is 256");

  EXPECT_EQ(drive_servers(*core.data), (std::vector<std::string>{"A", "B", "B"}));
  EXPECT_TRUE(deps.tables->callback_token_accepted("B", "tb"));
  EXPECT_FALSE(deps.tables->callback_token_accepted("Dead", "td"));  // not monitored
  EXPECT_EQ(deps.tables->state("B")->mount_session_id, "sess-B");
  EXPECT_EQ(deps.tables->state("Big")->status, MountStatusCode::kFailed);

  auto stored = settings_records::load_remote_mounts(root);
  // Only B asked for auto_mount, so it alone is written to the file, along with the callback
  // address and protocol of the request.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].server_name, "B");
  EXPECT_EQ(stored[0].callback_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(stored[0].callback_protocol, 1);

  // Unticking auto-mount takes the server out of the table; a failed remount keeps its drives.
  peers.erase("B");
  rows = mount_remote_servers(core, mounts, request({{.name = "B", .monitor = false}}), true, deps);
  EXPECT_EQ(rows[0].status, "failed");
  // The table follows the request even though the mount itself failed.
  EXPECT_TRUE(mounts.snapshot().empty());
  auto now = current_mount_rows(core, mounts, *deps.tables);
  auto b = std::find_if(now.begin(), now.end(), [](const auto& r) { return r.name == "B"; });
  ASSERT_NE(b, now.end());
  EXPECT_EQ(b->status, "failed");
  // success says that the server's drives are present, not that the last attempt worked. B's two
  // drives from the first run are still there, so it is true next to the status "failed".
  EXPECT_TRUE(b->success);
}

TEST_F(MountRun, UnmountTellsThePeerAndForgetsEverything) {
  logins["B"] = {.base_url = "http://b", .token = "tb"};
  peers["B"] = 2;
  mount_remote_servers(core, mounts, request({{.name = "B", .monitor = true, .auto_mount = true}}), true,
                       deps);
  ASSERT_EQ(core.data->drive_count(), 3u);
  // Unmounting twice must give the same answer. The second round finds no recorded state, yet it
  // still tells the peer, this time without a session id.
  for (int round = 0; round < 2; ++round) {
    auto rows = unmount_remote_servers(core, mounts, {"B"}, deps);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "unmounted");
    EXPECT_TRUE(rows[0].success);
  }
  EXPECT_EQ(unmount_calls[0], (std::pair<std::string, std::string>{"B", "sess-B"}));
  EXPECT_EQ(unmount_calls[1], (std::pair<std::string, std::string>{"B", ""}));
  EXPECT_EQ(core.data->drive_count(), 1u);
  EXPECT_FALSE(deps.tables->state("B"));
  EXPECT_FALSE(deps.tables->callback_token_accepted("B", "tb"));
  EXPECT_TRUE(settings_records::load_remote_mounts(root).empty());
  EXPECT_TRUE(current_mount_rows(core, mounts, *deps.tables).empty());
}

TEST_F(MountRun, ReadsTheRequestStrictly) {
  struct Case {
    std::string body;
    bool ok;
  };
  // The parser checks shape, not meaning: protocol 3 and an empty base_url pass. The refused
  // bodies lack call_back, lack monitor, give monitor as a number, and lack protocol. auto_mount
  // may be left out, as the second body shows.
  const Case cases[] = {
      {R"({"server_names":[],"call_back":{"protocol":3,"base_url":""}})", true},
      {R"({"server_names":[{"name":"B","monitor":true}],"call_back":{"protocol":1,"base_url":"x"}})", true},
      {R"({"server_names":[]})", false},
      {R"({"server_names":[{"name":"B"}],"call_back":{"protocol":1,"base_url":"x"}})", false},
      {R"({"server_names":[{"name":"B","monitor":1}],"call_back":{"protocol":1,"base_url":"x"}})", false},
      {R"({"server_names":[],"call_back":{"base_url":"x"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::parse<MountReqJson>(c.body).has_value(), c.ok) << c.body;
}

}  // namespace
}  // namespace vandrelle::com::remote_disk

namespace vandrelle::com::remote_disk {
namespace {

TEST_F(MountRun, TheMountRouteAnswersEvenAPeerErrorThatIsNotUtf8) {
  logins["B"] = {.base_url = "http://b", .token = "tb"};
  deps.request_mount =
      [](const settings_records::ServerEntry&, const settings_records::MonitorEntry&,
         const settings_records::RemoteServerToken&) -> std::expected<RemoteMountResult, RemoteDiskError> {
    // The byte 0xff can never occur in valid UTF-8, so copying this text into the JSON reply
    // unchanged would make the reply invalid.
    return remote_failure(RemoteDiskFailure::peer_status, "peer said \xff");
  };
  // The fixture owns both objects, so these shared pointers get deleters that do nothing. A
  // default deleter would try to free members of the fixture.
  auto shared_core = std::shared_ptr<ntfs_cache::SharedCore>(&core, [](auto*) {});
  auto shared_mounts = std::shared_ptr<settings_records::RemoteMountsState>(&mounts, [](auto*) {});
  struct Case {
    std::string content_type, body;
    int status;
    std::string reply;
  };
  // The bad byte comes back as U+FFFD, bytes ef bf bd, and the status is still 200 because the
  // failure belongs to one row. Those bytes sit in an ordinary literal between two raw ones, since
  // escapes are not read inside raw strings. The text/plain case fails on its content type alone:
  // the same body is accepted as JSON in the third case.
  const Case cases[] = {
      {"application/json",
       R"({"server_names":[{"name":"B","monitor":false}],"call_back":{"protocol":1,"base_url":""}})", 200,
       R"({"server_names":[{"auto_mount":false,"last_error":"peer said )"
       "\xef\xbf\xbd"
       R"(","last_success_at":0,"name":"B","status":"failed","success":false}]})"},
      {"text/plain", R"({"server_names":[],"call_back":{"protocol":1,"base_url":""}})", 400,
       R"({"error":"Invalid request"})"},
      {"application/json", R"({"server_names":[],"call_back":{"protocol":1,"base_url":""}})", 200,
       R"({"server_names":[]})"},
  };
  for (const auto& c : cases) {
    http::HttpRequest req;
    req.method = http::Method::post;
    req.headers.add("Content-Type", c.content_type);
    req.body = c.body;
    http::HttpReply reply;
    http::RequestContext ctx{req, reply, {}, {}};
    // The handler takes the core and the mount table from the request's states, so both must be
    // stored under these keys before it is called.
    ctx.states.put(http::kCoreDataState, shared_core);
    ctx.states.put(http::kRemoteMountsState, shared_mounts);
    mount_handler(deps)(ctx);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body(), c.reply);
  }
}

}  // namespace
}  // namespace vandrelle::com::remote_disk
