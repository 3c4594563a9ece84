/*
 * Checks the map against real files: a fixture writes a folder tree, scans it into an index of its
 * own and sends JSON requests through a route tree to the handler. Files must be written before
 * the index is built, since the scan records what is on disk at that moment. Parents taken from
 * one reply go into the next request, and file sizes are chosen so that the sums can be traced by
 * hand. Where the matches themselves matter, tests call build_space_map directly or swap in a
 * runner that returns a fixed list.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "core/com/search_space_map/space_map_route.hpp"
#include "core/com/search_space_map/space_map_tree.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/index_ops.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::search_space_map {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates missing folders on the way, so a path alone describes the tree. The content is filler;
// the map depends on the length.
void write_file(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// A real folder tree, walked into a fresh index, served through a route tree of its own.
class SpaceMapTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"space-map-"};
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_);
  }

  // The sizes add up to 3000 + 1000 + 500 + 10 + 7 = 4517 bytes, 4500 of them below big. The empty
  // file in small and the folder zero are there for the zero-byte count.
  void small_tree() {
    write_file(root_ / "big/a.bin", 3000);
    write_file(root_ / "big/b.bin", 1000);
    write_file(root_ / "big/sub/c.bin", 500);
    write_file(root_ / "small/d.txt", 10);
    write_file(root_ / "small/empty.txt", 0);
    write_file(root_ / "top.txt", 7);
    write_file(root_ / "zero/z1", 0);
  }

  // Makes the tree drive 0 of server "box". The views are built after the drive is added because
  // the name search runs over them. A failed ASSERT leaves this helper but not the calling test.
  void index_tree() {
    auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
    ASSERT_TRUE(scan.has_value());
    core_.add_drive(std::move(*scan), root_.string(), "box", true);
    core_.build_views();
  }

  // Finds a slot by its full path, since slot numbers depend on the scan; an empty string means
  // the root folder. When nothing is found the test is marked as failed and 0 is returned, so the
  // caller goes on with a wrong slot.
  std::uint32_t slot_of(const std::string& relative) const {
    const std::string want = relative.empty() ? root_.string() : (root_ / relative).string();
    for (std::uint32_t s = 0; s < core_.slots[0].size(); ++s) {
      if (auto p = ntfs_cache::entry_full_path(core_.slots, 0, s);
          p && *p == want && core_.slots[0][s].is_live())
        return s;
    }
    ADD_FAILURE() << "not indexed: " << want;
    return 0;
  }

  // Includes the live folders, down from the top of the drive, so with these matches every file
  // that can be reached from a root counts.
  std::vector<Match> all_live() const {
    std::vector<Match> out;
    for (std::uint32_t s = 0; s < core_.slots[0].size(); ++s) {
      if (core_.slots[0][s].is_live()) out.push_back({0, s});
    }
    return out;
  }

  // Everything `du --apparent-size` would add up: the lengths of the regular files below root.
  std::uint64_t apparent_size() const {
    std::uint64_t sum = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file() && !e.is_symlink()) sum += e.file_size();
    }
    return sum;
  }

  // Makes a new handler per call, so no match set is carried from one post to the next. Tests may
  // therefore change slots directly between posts; to test reuse, keep one handler and call serve.
  http::HttpReply post(const std::string& body, MatchRunner runner = name_index_match_runner(),
                       std::string content_type = "application/json") {
    http::Route root = http::Route::at("");
    http::Route api = http::Route::at("api");
    return serve(handler(std::move(runner)), body, std::move(content_type));
  }

  // The lookup hands out pointers to the fixture's own lock and index, so a handler must not be
  // used after its fixture is gone.
  http::Handler handler(MatchRunner runner, SourceStamp stamp = {}) {
    CoreLookup lookup = [this](http::RequestContext&) { return std::optional<CoreAccess>({&lock_, &core_}); };
    return search_space_map_handler(lookup, std::move(runner), std::move(stamp));
  }

  // One request through a route tree around `handler` (the same handler keeps its stored set).
  static http::HttpReply serve(const http::Handler& handler, const std::string& body,
                               std::string content_type = "application/json") {
    http::Route root = http::Route::at("");
    http::Route api = http::Route::at("api");
    api.child(
        http::Route::at("search_space_map").child(http::Route::method_filter(http::Method::post, handler)));
    root.child(std::move(api));
    http::HttpRequest request;
    request.method_text = "POST";
    request.method = http::Method::post;
    request.target = "/api/search_space_map";
    request.body = body;
    // An empty content type sends no header at all.
    if (!content_type.empty()) request.headers.add("Content-Type", content_type);
    http::HttpReply reply;
    http::serve_request(root, request, reply);
    return reply;
  }

  // The wildcard "*" matches every name. The record is written by the project's own serializer and
  // parsed back, so the request has the field names and defaults the route reads.
  static json name_query(std::string mode = "wildcard", std::string search_by = "name") {
    records::SearchReqJson q;
    q.mode = std::move(mode);
    q.search_content = "*";
    q.search_by = std::move(search_by);
    q.sort_by = "name";
    return json::parse(vandrelle::json::to_text(q));
  }

  // A null parent leaves the key out, which asks for the map of all drives.
  static json request(json parent = nullptr, std::uint64_t depth = 1, std::uint64_t offset = 0) {
    json r = {{"source", "search"}, {"query", name_query()}, {"offset", offset}, {"depth", depth}};
    if (!parent.is_null()) r["parent"] = parent;
    return r;
  }

  // Error replies hold no map to parse, so a failed request is recorded and answered with an empty
  // object.
  json map(const json& body, MatchRunner runner = name_index_match_runner()) {
    const auto reply = post(body.dump(), std::move(runner));
    EXPECT_EQ(reply.status, 200) << body.dump();
    if (reply.status != 200) return json::object();
    return json::parse(reply.body());
  }

  // Counts in the JSON what count_space_map_nodes counts in the tree: one per child and one per
  // remaining entry. Unexpanded nodes have no "children" key, so the recursion stops there.
  static std::uint64_t count_nodes(const json& children, const json& remaining) {
    std::uint64_t n = remaining.is_null() ? 0 : 1;
    for (const json& c : children) {
      n += 1;
      if (c.contains("children")) n += count_nodes(c["children"], c.value("remaining", json(nullptr)));
    }
    return n;
  }

  fs::path root_;
  ntfs_cache::CoreData core_;
  // Given to the handler together with core_; the tests change core_ without taking it, between
  // requests or from within the runner.
  std::shared_mutex lock_;
};

// Opens the map step by step, from all drives to the drive, the root folder and big, using the
// parent found in each reply for the next request.
TEST_F(SpaceMapTest, WalksFromDrivesDownWithApparentByteTotals) {
  small_tree();
  index_tree();
  const std::uint64_t du = apparent_size();
  ASSERT_EQ(du, 4517u);

  // Key order is part of the reply: check one whole top level byte for byte.
  const std::string r = root_.string();
  const std::string raw = post(request().dump()).body();
  // The number after "total" is left out of both checks, because it depends on how many slots the
  // scan creates.
  EXPECT_TRUE(raw.starts_with(R"({"total":)")) << raw;
  EXPECT_TRUE(raw.ends_with(R"(,"parent":null,"breadcrumbs":[],"total_bytes":4517,"zero_byte_count":0,)"
                            R"("skipped_matches":0,"children":[{"key":"0:drive","bytes":4517,"parent":)"
                            R"({"drive_index":0,"file_id":null,"server_name":"box","full_path":")" +
                            r + R"("},"row":{"server_name":"box","folder":true,"name":")" + r +
                            R"(","full_path":")" + r +
                            R"(","size":4517,"modified":0,"is_local":true}}],"remaining":null})"))
      << raw;

  const json drives = map(request());
  EXPECT_EQ(drives["parent"], nullptr);
  EXPECT_TRUE(drives["breadcrumbs"].empty());
  ASSERT_EQ(drives["children"].size(), 1u);
  const json& drive = drives["children"][0];
  EXPECT_EQ(drive["key"], "0:drive");
  EXPECT_EQ(drive["bytes"], du);
  EXPECT_EQ(drives["total_bytes"], du);
  EXPECT_EQ(drive["row"]["name"], root_.string());
  EXPECT_EQ(drive["row"]["is_local"], true);

  // The drive rooted at a folder shows that folder alone.
  const json top = map(request(drive["parent"]));
  // Slot 0 is the single root of the forest, so the listing steps into it and shows what it holds:
  // the scanned root folder.
  ASSERT_EQ(top["children"].size(), 1u);
  EXPECT_EQ(top["children"][0]["row"]["name"], root_.filename().string());
  EXPECT_EQ(top["children"][0]["bytes"], du);
  ASSERT_EQ(top["breadcrumbs"].size(), 1u);
  EXPECT_EQ(top["breadcrumbs"][0]["name"], "box \u00B7 " + root_.string());

  const json inside = map(request(top["children"][0]["parent"]));
  // big has 4500 bytes, small 10 and top.txt 7. The folder zero adds up to 0 and appears just in
  // zero_byte_count.
  ASSERT_EQ(inside["children"].size(), 3u);
  EXPECT_EQ(inside["children"][0]["row"]["name"], "big");
  EXPECT_EQ(inside["children"][0]["bytes"], 4500);
  EXPECT_EQ(inside["children"][1]["row"]["name"], "small");
  EXPECT_EQ(inside["children"][2]["row"]["name"], "top.txt");
  EXPECT_EQ(inside["children"][2]["parent"], nullptr);  // files open nothing
  EXPECT_EQ(inside["zero_byte_count"], 1);              // the folder of empty files
  EXPECT_EQ(inside["remaining"], nullptr);
  // The drive crumb stands for the single root; the root folder gets its own crumb.
  ASSERT_EQ(inside["breadcrumbs"].size(), 2u);
  EXPECT_EQ(inside["breadcrumbs"][1]["name"], root_.filename().string());

  // Below big the order is a.bin 3000, b.bin 1000, sub 500. Depth 2 opens sub; the files get no
  // "children" key.
  const json deep = map(request(inside["children"][0]["parent"], /*depth=*/2));
  ASSERT_EQ(deep["children"].size(), 3u);
  EXPECT_EQ(deep["children"][0]["row"]["name"], "a.bin");
  EXPECT_EQ(deep["children"][1]["row"]["name"], "b.bin");
  EXPECT_EQ(deep["children"][2]["row"]["name"], "sub");
  ASSERT_TRUE(deep["children"][2].contains("children"));
  EXPECT_EQ(deep["children"][2]["children"][0]["row"]["name"], "c.bin");
  EXPECT_FALSE(deep["children"][0].contains("children"));
  // The crumbs are the drive, the root folder and big. Slot 0 gets none, as the drive crumb stands
  // for it.
  ASSERT_EQ(deep["breadcrumbs"].size(), 3u);
  EXPECT_EQ(deep["breadcrumbs"][2]["name"], "big");
}

// A drive mounted from a peer carries no root of ours; its node and crumb still name its root.
TEST_F(SpaceMapTest, MountedDriveIsNamedByItsRootEntry) {
  small_tree();
  index_tree();
  // Removes what the index knows about its own roots, so the drive's path has to come from the
  // root entry in the slots.
  core_.drive_roots.clear();
  core_.root_drives.clear();
  core_.local_flags[0] = 0;
  core_.server_names[0] = "beta";
  const json drives = map(request());
  ASSERT_EQ(drives["children"].size(), 1u);
  const json& drive = drives["children"][0];
  EXPECT_EQ(drive["row"]["name"], root_.string());
  EXPECT_EQ(drive["row"]["full_path"], root_.string());
  EXPECT_EQ(drive["row"]["is_local"], false);
  const json top = map(request(drive["parent"]));
  ASSERT_EQ(top["breadcrumbs"].size(), 1u);
  EXPECT_EQ(top["breadcrumbs"][0]["name"], "beta \u00B7 " + root_.string());
  EXPECT_EQ(top["children"][0]["row"]["name"], root_.filename().string());
}

TEST_F(SpaceMapTest, CountsBelowMatchedFoldersAndSkipsWhatCannotBePlaced) {
  small_tree();
  index_tree();
  const std::uint32_t big = slot_of("big"), a = slot_of("big/a.bin"), d = slot_of("small/d.txt");
  // Lies beyond the slot table, so using it as an index without a range check would read foreign
  // memory.
  const std::uint32_t past_end = static_cast<std::uint32_t>(core_.slots[0].size() + 3);
  struct Case {
    const char* what;
    std::vector<Match> matches;
    bool files_only;
    std::uint64_t total_bytes;
    std::uint64_t skipped;
  };
  // In the first case big already covers a.bin, so the sum is 3000 + 1000 + 500 and a.bin is not
  // added again. In the second big is dropped and a.bin alone is left. In the third d.txt gives 10
  // bytes; the missing drive is skipped while matches are split by drive, the other two while the
  // forest is built.
  const Case cases[] = {
      {"folder and a file inside count once", {{0, big}, {0, a}}, false, 4500, 0},
      {"files only skips the matched folder", {{0, big}, {0, a}}, true, 3000, 1},
      {"free slot, slot past the end, missing drive", {{0, d}, {0, 1}, {0, past_end}, {7, d}}, false, 10, 3},
  };
  for (const Case& c : cases) {
    SpaceMapOptions options;
    options.files_only = c.files_only;
    const auto m = build_space_map(core_, c.matches, options);
    ASSERT_TRUE(m.has_value()) << c.what;
    // total counts the matches as given, including those that were skipped.
    EXPECT_EQ(m->total, c.matches.size()) << c.what;
    EXPECT_EQ(m->total_bytes, c.total_bytes) << c.what;
    EXPECT_EQ(m->skipped, c.skipped) << c.what;
  }

  // A match whose parent chain is broken cannot be placed.
  core_.slots[0][big].executable = ntfs_cache::kFreeSlotMark;
  const std::vector<Match> orphan = {{0, a}};
  const auto m = build_space_map(core_, orphan, {});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->skipped, 1u);
  EXPECT_EQ(m->total_bytes, 0u);
}

TEST_F(SpaceMapTest, PagesWideLevelsAndBudgetsNarrowOnes) {
  // Sizes run from 1 to 97 and repeat, so many of the 600 files tie and the order by slot is put
  // to the test.
  for (int i = 0; i < 600; ++i) write_file(root_ / "flat" / ("f" + std::to_string(i)), 1 + i % 97);
  // 40 folders of 20 files each. Folder d39 is the largest with 20 x 44 = 880 bytes and d0 the
  // smallest with 100.
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 20; ++j)
      write_file(root_ / "tree" / ("d" + std::to_string(i)) / std::to_string(j), 5 + i);
  }
  index_tree();
  const auto all = all_live();
  const MatchRunner everything =
      [&](records::SearchSource, const records::SpaceMapQuery&, const ntfs_cache::CoreData&,
          std::shared_mutex&) -> std::expected<std::vector<Match>, std::uint16_t> { return all; };
  // to_text returns text, so these json values hold a string and are parsed again at each use.
  const json flat_parent = vandrelle::json::to_text(space_map_parent_of(core_, 0, slot_of("flat")));
  const json tree_parent = vandrelle::json::to_text(space_map_parent_of(core_, 0, slot_of("tree")));

  const json first = map(request(json::parse(flat_parent.get<std::string>())), everything);
  // The level holds files alone, so the limit is 500. With the remaining entry that makes 501
  // nodes, exactly the budget.
  EXPECT_EQ(first["children"].size(), 500u);
  ASSERT_FALSE(first["remaining"].is_null());
  EXPECT_EQ(first["remaining"]["count"], 100);
  EXPECT_EQ(first["remaining"]["offset"], 500);
  // Largest first, equal sizes by ascending slot.
  for (std::size_t i = 1; i < first["children"].size(); ++i) {
    const json &p = first["children"][i - 1], &c = first["children"][i];
    // Cuts the "0:" from a key such as "0:123"; this works because the drive number has one digit.
    const auto slot = [](const json& n) { return std::stoul(n["key"].get<std::string>().substr(2)); };
    ASSERT_TRUE(p["bytes"] > c["bytes"] || (p["bytes"] == c["bytes"] && slot(p) < slot(c))) << i;
  }
  const std::uint64_t shown_bytes = [&] {
    std::uint64_t s = 0;
    for (const json& c : first["children"]) s += c["bytes"].get<std::uint64_t>();
    return s;
  }();
  EXPECT_EQ(shown_bytes + first["remaining"]["bytes"].get<std::uint64_t>(),
            first["total_bytes"].get<std::uint64_t>());

  const json second = map(request(json::parse(flat_parent.get<std::string>()), 1, 500), everything);
  EXPECT_EQ(second["children"].size(), 100u);
  EXPECT_EQ(second["remaining"], nullptr);
  // total_bytes counts from the offset on, so the second page's total equals what the first page
  // folded away.
  EXPECT_EQ(second["total_bytes"], first["remaining"]["bytes"]);

  // The offset is capped at the 600 entries, which leaves an empty page and no error.
  const json beyond = map(request(json::parse(flat_parent.get<std::string>()), 1, 9999), everything);
  EXPECT_TRUE(beyond["children"].empty());
  EXPECT_EQ(beyond["remaining"], nullptr);
  EXPECT_EQ(beyond["total_bytes"], 0);

  for (int depth = 2; depth <= 5; ++depth) {
    const json narrow = map(request(json::parse(tree_parent.get<std::string>()), depth), everything);
    // 32 folders and the remaining entry use 33 nodes. The 23 largest folders then open fully with
    // 20 files each, for 493, and the next one shows 7 files and a remaining entry, which reaches
    // 501. Files cannot be opened, so depths 3 to 5 give the same map.
    ASSERT_EQ(narrow["children"].size(), 32u) << depth;
    EXPECT_EQ(narrow["remaining"]["count"], 8);
    EXPECT_EQ(narrow["children"][0]["row"]["name"], "d39");
    EXPECT_TRUE(narrow["children"][0].contains("children"));
    EXPECT_LE(count_nodes(narrow["children"], narrow["remaining"]), kNodeBudget) << depth;
  }

  // Every drive's subtree together stays inside the budget too.
  const json drives = map(request(nullptr, 5), everything);
  EXPECT_LE(count_nodes(drives["children"], drives["remaining"]), kNodeBudget);
}

TEST_F(SpaceMapTest, StaleParentAnswers409AfterRenameAnd404AfterDelete) {
  small_tree();
  index_tree();
  const std::uint32_t big = slot_of("big"), small = slot_of("small");
  const std::string parent = vandrelle::json::to_text(space_map_parent_of(core_, 0, big));
  ASSERT_EQ(post(request(json::parse(parent)).dump()).status, 200);

  // A missing drive is found before any path is compared, hence 404. A wrong server name passes
  // the folder check and fails the comparison, hence 409.
  json other_drive = json::parse(parent);
  other_drive["drive_index"] = 4;
  EXPECT_EQ(post(request(other_drive).dump()).status, 404);
  json other_server = json::parse(parent);
  other_server["server_name"] = "elsewhere";
  EXPECT_EQ(post(request(other_server).dump()).status, 409);

  const name_arena::InternedName old_name = core_.slots[0][big].name;
  // Writes the slot directly, without the index operations that would mark a change. This is
  // enough because each post gathers its matches anew.
  core_.slots[0][big].name = core_.slots[0][small].name;  // "big" renamed in the index
  EXPECT_EQ(post(request(json::parse(parent)).dump()).status, 409);
  // The name is put back first, so the freed slot is the one thing that differs from the good
  // request.
  core_.slots[0][big].name = old_name;
  core_.slots[0][big].executable = ntfs_cache::kFreeSlotMark;  // deleted
  EXPECT_EQ(post(request(json::parse(parent)).dump()).status, 404);

  // A live folder outside every match is as stale as a deleted one.
  const std::vector<Match> only_top = {{0, slot_of("top.txt")}};
  SpaceMapOptions options;
  // The parent object itself is correct here. small is live and keeps its path, but nothing below
  // it is matched, so it is not counted and the map answers 404.
  options.parent = space_map_parent_of(core_, 0, small);
  const auto m = build_space_map(core_, only_top, options);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), 404);
}

// Opening folder after folder of one map gathers its matches once; the set is gathered again
// when the name index, the drives, the source's own state or a clearing says it may be stale.
TEST_F(SpaceMapTest, StoredSetServesLaterRequestsOnlyWhileItsKeyHolds) {
  small_tree();
  index_tree();
  int gathered = 0;
  // Lets a test change something in the middle of a gathering, after the route has read its key
  // and before the matches are returned.
  std::function<void()> while_gathering;
  const MatchRunner counting = [&, inner = name_index_match_runner()](
                                   records::SearchSource source, const records::SpaceMapQuery& query,
                                   const ntfs_cache::CoreData& core, std::shared_mutex& lock) {
    ++gathered;
    // exchange empties the hook before calling it, so the change happens in one gathering and the
    // request after it runs undisturbed.
    if (while_gathering) std::exchange(while_gathering, nullptr)();
    return inner(source, query, core, lock);
  };
  std::optional<std::uint64_t> source_state = 1;
  // One handler serves the whole test, because the stored set belongs to a route. The stamp reads
  // source_state by reference and follows later changes.
  const http::Handler route = handler(counting, [&](records::SearchSource) { return source_state; });
  json txt = request();
  txt["query"]["search_content"] = "*.txt";
  auto bytes_of = [&](const json& body) {
    const auto reply = serve(route, body.dump());
    EXPECT_EQ(reply.status, 200) << body.dump();
    return reply.status == 200 ? json::parse(reply.body())["total_bytes"].get<std::uint64_t>() : 0;
  };

  EXPECT_EQ(bytes_of(txt), 17u);  // small/d.txt, small/empty.txt, top.txt
  // Depth and paging choose what is shown of a set, not what is in it, so this request must not
  // gather again.
  json deeper = txt;
  deeper["depth"] = 3;
  deeper["query"]["start"] = 5;  // paging is not part of the set
  deeper["query"]["end"] = 9;
  EXPECT_EQ(bytes_of(deeper), 17u);
  EXPECT_EQ(gathered, 1);

  // top.txt renamed to top.log: a reused set would still count it.
  const std::uint32_t top = slot_of("top.txt");
  // Goes through the index operation, which changes the state that the stored set is tied to.
  // Without top.txt the sum falls from 17 to 10.
  ntfs_cache::apply_rename(core_, 0, top, core_.slots[0][top].parent, "top.log", 1);
  EXPECT_EQ(bytes_of(txt), 10u);
  EXPECT_EQ(gathered, 2);
  // Another query has another key, so its set takes the place of the one for "*.txt".
  json everything = request();
  EXPECT_EQ(bytes_of(everything), 4517u);
  EXPECT_EQ(gathered, 3);
  EXPECT_EQ(bytes_of(txt), 10u);  // one set is kept: the last
  EXPECT_EQ(gathered, 4);

  // Something the set depends on moves while it is gathered: 409, nothing stored.
  const std::pair<const char*, std::function<void()>> moves[] = {
      {"source state", [&] { *source_state += 1; }},
      {"clearing", [] { clear_space_map_set(); }},
      {"drives", [&] { core_.server_names[0] = core_.server_names[0] + "2"; }},
  };
  for (const auto& [what, move] : moves) {
    SCOPED_TRACE(what);
    // The step of 10 is larger than the 1 a move may add, so the key differs from those of earlier
    // rounds and the runner is sure to be called.
    source_state = *source_state + 10;  // a fresh key, so the set is gathered
    const int before = gathered;
    while_gathering = move;
    // The first request gathers while the move happens and answers 409. The second gathers again
    // and stores its set, and the third reuses it, which makes two gatherings for three requests.
    EXPECT_EQ(serve(route, txt.dump()).status, 409);
    EXPECT_EQ(bytes_of(txt), 10u);
    EXPECT_EQ(bytes_of(txt), 10u);
    EXPECT_EQ(gathered, before + 2) << "the set gathered after the move is stored and reused";
  }
}

TEST_F(SpaceMapTest, RefusesUnsupportedRequests) {
  small_tree();
  index_tree();
  // A content query with its fields filled in, so the cases below are refused for their source and
  // not for a missing field.
  json content = {{"linear", false},
                  {"mode", "regular"},
                  {"fuzzy_distance", nullptr},
                  {"score_top_k", nullptr},
                  {"search_content", "x"},
                  {"sort_by", "score"},
                  {"sort_asc", false},
                  {"snippet", false},
                  {"snippet_radius", nullptr},
                  {"file_search_condition", nullptr},
                  {"start", 0},
                  {"end", 10},
                  {"pin_priority", nullptr},
                  {"use_groups", nullptr},
                  {"inline_icon", nullptr},
                  {"drive_scope", nullptr}};
  // Takes the body by value, so the original stays as it was. A null value removes the key instead
  // of setting it to null.
  auto with = [](json body, const char* key, json value) {
    if (value.is_null()) {
      body.erase(key);
    } else {
      body[key] = std::move(value);
    }
    return body;
  };
  struct Case {
    const char* what;
    std::string body;
    std::string content_type;
    int status;
  };
  const Case cases[] = {
      {"no query", with(request(), "query", nullptr).dump(), "application/json", 400},
      {"depth 0", request(nullptr, 0).dump(), "application/json", 400},
      {"depth 6", request(nullptr, 6).dump(), "application/json", 400},
      {"plain mode", with(request(), "query", name_query("plain")).dump(), "application/json", 400},
      {"search by size", with(request(), "query", name_query("wildcard", "size")).dump(), "application/json",
       400},
      {"content source, name query", with(request(), "source", "content_search").dump(), "application/json",
       400},
      {"name source, content query", with(request(), "query", content).dump(), "application/json", 400},
      // No content searcher runs in this process: the source is not available.
      {"content query", with(with(request(), "source", "content_search"), "query", content).dump(),
       "application/json", 400},
      {"not json", request().dump(), "text/plain", 400},
      {"broken json", "{\"source\":", "application/json", 400},
      {"no depth means one level", with(request(), "depth", nullptr).dump(), "application/json", 200},
  };
  for (const Case& c : cases) {
    const auto reply = post(c.body, name_index_match_runner(), c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.what;
    // Leaving depth out is accepted and gives one level, so the drive node has no children.
    if (c.status == 200) {
      EXPECT_FALSE(json::parse(reply.body())["children"][0].contains("children")) << c.what;
    }
  }

  // The request itself is the ordinary good one; the scope check alone turns it into a 400.
  const ScopeCheck refuse = [](records::SearchReqJson&, const ntfs_cache::CoreData&) { return false; };
  EXPECT_EQ(post(request().dump(), name_index_match_runner(refuse)).status, 400);

  const MatchRunner throws = [](records::SearchSource, const records::SpaceMapQuery&,
                                const ntfs_cache::CoreData&,
                                std::shared_mutex&) -> std::expected<std::vector<Match>, std::uint16_t> {
    // An exception from the runner must end as status 500 and not leave the handler.
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(post(request().dump(), throws).status, 500);
  const MatchRunner none = [](records::SearchSource, const records::SpaceMapQuery&,
                              const ntfs_cache::CoreData&,
                              std::shared_mutex&) -> std::expected<std::vector<Match>, std::uint16_t> {
    return std::vector<Match>{};
  };
  // No matches is a valid result: the reply is a map with nothing in it, not an error.
  const json empty = map(request(), none);
  EXPECT_EQ(empty["total"], 0);
  EXPECT_TRUE(empty["children"].empty());
  EXPECT_EQ(empty["remaining"], nullptr);
}

TEST_F(SpaceMapTest, OrdersDrivesAndKeepsTheWholeMapInsideTheBudget) {
  // Three drives: a small one, a large one of many folders, one holding only empty files.
  for (int i = 0; i < 3; ++i) write_file(root_ / "d0" / std::to_string(i), 10);
  for (int i = 0; i < 60; ++i) {
    for (int j = 0; j < 30; ++j)
      write_file(root_ / "d1" / ("f" + std::to_string(i)) / std::to_string(j), 100 + j);
  }
  write_file(root_ / "d2/empty", 0);
  for (const char* d : {"d0", "d1", "d2"}) {
    auto scan = ntfs_cache::scan_drive((root_ / d).string(), [](std::string_view) {});
    ASSERT_TRUE(scan.has_value());
    // Adds each folder as a drive with its own name as server. The views are not built here,
    // because the runner below returns its matches without searching.
    core_.add_drive(std::move(*scan), (root_ / d).string(), d, /*local=*/d[1] != '2');
  }
  std::vector<Match> all;
  for (std::uint8_t d = 0; d < 3; ++d) {
    for (std::uint32_t s = 0; s < core_.slots[d].size(); ++s) {
      if (core_.slots[d][s].is_live()) all.push_back({d, s});
    }
  }
  const MatchRunner everything =
      [&](records::SearchSource, const records::SpaceMapQuery&, const ntfs_cache::CoreData&,
          std::shared_mutex&) -> std::expected<std::vector<Match>, std::uint16_t> { return all; };
  const json flat = map(request(), everything);
  // d2 has counted entries but no bytes, so it raises zero_byte_count and is not listed.
  ASSERT_EQ(flat["children"].size(), 2u);
  EXPECT_EQ(flat["children"][0]["key"], "1:drive");
  EXPECT_EQ(flat["children"][1]["key"], "0:drive");
  EXPECT_EQ(flat["children"][1]["bytes"], 30);
  EXPECT_EQ(flat["zero_byte_count"], 1);
  EXPECT_EQ(flat["total"], all.size());

  // Whether a node or anything below it folds entries into a remaining entry. (Reads with
  // contains(): indexing a const object by a missing key is undefined.)
  const std::function<bool(const json&)> cut_below = [&](const json& node) {
    if (node.contains("remaining") && !node["remaining"].is_null()) return true;
    if (!node.contains("children")) return false;
    for (const json& c : node["children"]) {
      if (cut_below(c)) return true;
    }
    return false;
  };
  for (int depth = 2; depth <= 5; ++depth) {
    const json deep = map(request(nullptr, depth), everything);
    // At depth 4 the narrow limit shows 32 of the 60 folders, and with both drives 40 nodes stand
    // before any folder of d1 is opened. 15 folders of 30 files bring that to 490. The 16th gets
    // the last 11 nodes, 10 files and a remaining entry, for 501 in all.
    EXPECT_LE(count_nodes(deep["children"], deep["remaining"]), kNodeBudget) << depth;
    // The largest drive is opened first; once its files are shown too (depth 4: drive, root
    // folder, 60 folders, 1,800 files) the map no longer fits and its folders are cut.
    const json& big = deep["children"][0];
    ASSERT_TRUE(big.contains("children")) << depth;
    EXPECT_EQ(big["key"], "1:drive") << depth;
    // Up to depth 3 the 60 folders are the last level, where the limit is 500, so nothing is
    // folded.
    EXPECT_EQ(cut_below(big), depth >= 4) << depth;
  }
}

TEST(SpaceMapPagingTest, SaturatesAndBreaksTiesBySlot) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The two large sizes overflow as soon as they are added, and the total must stay at the maximum
  // when the small ones follow. Slots 7 and 3 tie at 10 bytes and are given in the wrong order.
  std::vector<Candidate> c = {{9, max - 5}, {7, 10}, {3, 10}, {4, max - 1}};
  const SpaceMapExpansion e = page_space_map_children(c, 2, 0, /*limit=*/2, /*budget=*/501, /*drive=*/1);
  EXPECT_EQ(e.total_bytes, max);
  ASSERT_EQ(e.children.size(), 2u);
  EXPECT_EQ(e.children[0].slot, 4u);
  EXPECT_EQ(e.children[1].slot, 9u);
  ASSERT_TRUE(e.remaining.has_value());
  EXPECT_EQ(e.remaining->count, 2u);
  // The folded entries are summed apart from the total, so their 20 bytes stay exact although the
  // total is saturated.
  EXPECT_EQ(e.remaining->bytes, 20u);
  EXPECT_EQ(e.remaining->offset, 2u);
  EXPECT_EQ(e.zero_byte_count, 2u);

  // Both remaining entries fit, so the second page has no remaining entry and uses the order the
  // first one began.
  const SpaceMapExpansion next = page_space_map_children(c, 2, 2, 2, 501, 1);
  ASSERT_EQ(next.children.size(), 2u);
  EXPECT_EQ(next.children[0].slot, 3u);  // equal bytes: lower slot first
  EXPECT_EQ(next.zero_byte_count, 0u);   // only the first page reports empty entries

  // A budget smaller than the level keeps one node for the remaining entry.
  const SpaceMapExpansion tight = page_space_map_children(c, 0, 0, 500, /*budget=*/3, 1);
  EXPECT_EQ(tight.children.size(), 2u);
  EXPECT_EQ(count_space_map_nodes(tight), 3u);
}

}  // namespace
}  // namespace vandrelle::com::search_space_map
