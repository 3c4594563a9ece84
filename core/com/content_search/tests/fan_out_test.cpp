// Which instances a content search asks and how each one's drives are renumbered, over a name
// index whose drives belong to this instance and to two peers.
#include "core/com/content_search/fan_out.hpp"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "core/com/content_search/peer_reply.hpp"

namespace vandrelle::com::content_search {
namespace {

using records::DriveScopeJson;

// Drives: 0 here, 1 peer "a", 2 here, 3 peer "b", 4 and 5 peer "a".
std::unique_ptr<ntfs_cache::CoreData> mixed_drives() {
  auto core = std::make_unique<ntfs_cache::CoreData>();
  core->slots.resize(6);
  core->server_names = {"me", "a", "me", "b", "a", "a"};
  core->local_flags = {1, 0, 1, 0, 0, 0};
  return core;
}

records::ContentSearchReqJson request(std::optional<DriveScopeJson> scope,
                                      std::optional<DriveScopeJson> condition_scope = std::nullopt) {
  records::ContentSearchReqJson r;
  r.mode = "regular";
  r.search_content = "tax";
  r.sort_by = "score";
  r.start = 20;
  r.end = 29;
  r.drive_scope = std::move(scope);
  if (condition_scope) {
    r.file_search_condition.emplace();
    r.file_search_condition->drive_scope = std::move(condition_scope);
  }
  return r;
}

DriveScopeJson drives(std::vector<std::uint8_t> list) { return {std::move(list), false}; }

TEST(FanOutTest, EachInstanceGetsItsOwnDrivesRenumbered) {
  const auto core = mixed_drives();
  struct Want {
    std::string server;
    std::optional<DriveScopeJson> scope;
  };
  struct Case {
    const char* what;
    records::ContentSearchReqJson request;
    std::vector<Want> want;
  } cases[] = {
      {"no scope asks everyone",
       request(std::nullopt),
       {{"me", std::nullopt}, {"a", std::nullopt}, {"b", std::nullopt}}},
      {"local drives only", request(drives({2, 0})), {{"me", drives({0, 2})}}},
      {"one peer's drives in any order", request(drives({5, 4, 4})), {{"a", drives({1, 2})}}},
      {"a bit of everyone",
       request(drives({5, 3, 0, 1})),
       {{"me", drives({0})}, {"a", drives({0, 2})}, {"b", drives({0})}}},
      {"the condition's scope decides too", request(std::nullopt, drives({3})), {{"b", std::nullopt}}},
      {"a drive nobody has", request(drives({9})), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto targets = build_content_search_targets(c.request, *core, "me");
    ASSERT_EQ(targets.size(), c.want.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      EXPECT_EQ(targets[i].server_name, c.want[i].server);
      EXPECT_EQ(targets[i].is_local, i == 0 && c.want[i].server == "me");
      EXPECT_EQ(targets[i].request.drive_scope, c.want[i].scope);
      // Everything but the scopes travels unchanged, the caller's page included.
      EXPECT_EQ(targets[i].request.start, 20u);
      EXPECT_EQ(targets[i].request.search_content, "tax");
    }
  }
  // The condition's own scope is renumbered like the request's.
  const auto both = build_content_search_targets(request(drives({4}), drives({4, 5})), *core, "me");
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].request.file_search_condition->drive_scope, drives({1, 2}));

  DriveTranslation table;
  table[7] = 0;
  EXPECT_EQ(remap_drive_indices(DriveScopeJson{{7}, true}, table), drives({0}));  // local_only is spent
  EXPECT_EQ(remap_drive_indices(std::nullopt, table), std::nullopt);
}

TEST(FanOutTest, PeerBodyHoldsAllSixteenMembersInOrder) {
  const std::string body = peer_request_body(request(drives({0})));
  EXPECT_EQ(
      body,
      R"({"linear":null,"mode":"regular","fuzzy_distance":null,"score_top_k":null,"search_content":"tax",)"
      R"("sort_by":"score","sort_asc":false,"snippet":false,"snippet_radius":null,)"
      R"("file_search_condition":null,"start":20,"end":29,"pin_priority":null,"use_groups":null,)"
      R"("inline_icon":null,"drive_scope":{"drive_indices":[0],"local_only":false}})");
}

// The hook the search route calls: peers asked at once, a peer without a login left out silently,
// a failed one costing only its own rows.
TEST(FanOutTest, PeersAreAskedTogetherAndTheirRepliesDecoded) {
  auto core = mixed_drives();
  std::shared_mutex lock;
  std::mutex mu;
  std::vector<ContentSearchTarget> seen;
  const PeerContentSearch peers =
      peer_content_search({nullptr, &lock, &core},
                          [&](const ContentSearchTarget& target) -> std::optional<std::vector<std::uint8_t>> {
                            {
                              std::lock_guard hold(mu);
                              seen.push_back(target);
                            }
                            if (target.server_name == "b") return std::nullopt;  // not logged in
                            records::ContentSearchItemJson row;
                            row.server_name = target.server_name;
                            row.name = "far.txt";
                            row.full_path = "/far.txt";
                            row.snippet = "<script>x</script><span style=\"color:red\">hit</span>";
                            return *encode_content_hit_list(std::vector{row});
                          });
  auto lists = peers(request(std::nullopt));
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].rows.size(), 1u);
  EXPECT_EQ(lists[0].rows[0].server_name, "a");
  // Markup from a peer arrives as text; only the hit tags stay.
  EXPECT_EQ(lists[0].rows[0].snippet, "&lt;script&gt;x&lt;/script&gt;<span style=\"color:red\">hit</span>");
  EXPECT_FALSE(lists[0].is_local);
  ASSERT_EQ(seen.size(), 2u);  // this instance is the route's own business
  for (const auto& t : seen) EXPECT_FALSE(t.is_local);

  seen.clear();
  EXPECT_TRUE(peers(request(drives({0, 2}))).empty());
  EXPECT_TRUE(seen.empty()) << "no peer drive in scope: nobody is asked";
}

// Logged-in peers that lend no drive here: only a search without any drive scope asks them (their
// whole index, unscoped), after the owners of mounted drives; a peer that lends drives is asked in
// its own numbering only, never a second time.
TEST(FanOutTest, LoggedInPeersWithoutMountedDrivesAreAskedByUnscopedSearches) {
  auto core = mixed_drives();
  std::shared_mutex lock;
  std::mutex mu;
  std::vector<ContentSearchTarget> seen;
  const PeerNames logged_in = [] { return std::vector<std::string>{"z", "a", "me", "c", "c", ""}; };
  EXPECT_EQ(unmounted_peer_names(*core, logged_in(), "me"), (std::vector<std::string>{"z", "c"}));

  const PeerContentSearch peers = peer_content_search(
      {nullptr, &lock, &core},
      [&](const ContentSearchTarget& target) -> std::optional<std::vector<std::uint8_t>> {
        std::lock_guard hold(mu);
        seen.push_back(target);
        return std::vector<std::uint8_t>{};
      },
      logged_in);
  struct Case {
    const char* what;
    records::ContentSearchReqJson request;
    std::vector<std::string> asked;  // sorted
    bool asks_peers;
  } cases[] = {
      {"no scope", request(std::nullopt), {"a", "b", "c", "z"}, true},
      {"a mounted peer's drive", request(drives({4})), {"a"}, true},
      {"local drives only", request(drives({0})), {}, false},
      {"the condition keeps a scope", request(std::nullopt, drives({0})), {}, false},
  };
  for (const Case& c : cases) {
    seen.clear();
    peers(c.request);
    std::vector<std::string> asked;
    for (const auto& t : seen) {
      asked.push_back(t.server_name);
      if (t.server_name == "c" || t.server_name == "z") {
        EXPECT_FALSE(t.request.drive_scope) << c.what;
      }
    }
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, c.asked) << c.what;
  }

  // What the route decides before it builds every local row: with no peer mounted, only logged-in
  // peers make a search ask, and only an unscoped one.
  ntfs_cache::CoreData alone;
  alone.slots.resize(1);
  alone.server_names = {"me"};
  alone.local_flags = {1};
  const PeerNames none = [] { return std::vector<std::string>{}; };
  EXPECT_TRUE(search_asks_peers(request(std::nullopt), alone, logged_in));
  EXPECT_FALSE(search_asks_peers(request(drives({0})), alone, logged_in));
  EXPECT_FALSE(search_asks_peers(request(std::nullopt), alone, none));
  EXPECT_FALSE(search_asks_peers(request(std::nullopt), alone, {}));
  EXPECT_TRUE(search_asks_peers(request(drives({1})), *core, {}));
}

}  // namespace
}  // namespace vandrelle::com::content_search
