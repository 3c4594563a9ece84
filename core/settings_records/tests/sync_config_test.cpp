/*
 * Checks the sync configuration record from text to disk: which JSON forms parse and how refusals
 * are worded, the defaults and both output styles, the tidy rules, and loading from a root
 * directory. The parsing, writing and tidying tests work in memory, while the load tests use
 * temporary directories and let several threads race on one file. Generated ids are random, so
 * they are matched against a pattern or compared between loads, not with fixed values.
 */
#include "core/settings_records/sync_config.hpp"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings_records/tests/test_util.hpp"

namespace vandrelle::settings_records {
namespace {

// The other members keep their initialisers, so comparing a parsed record with this one also
// checks the defaults.
SyncConfig with_device(std::string id) {
  SyncConfig c;
  c.device_id = std::move(id);
  return c;
}

TEST(SyncConfigTest, ReadsFormsAndRefusals) {
  struct Case {
    std::string what;
    std::string text;
    std::string error;  // "" to read
  };
  // The array form takes members by position and may stop early, so `["d"]` reads while a sixth
  // element is refused. Unknown keys are ignored in the record and in its roots, but a known key
  // given twice is an error. Around the u32 limit, 4294967295 reads and 4294967296 is an invalid
  // value, whereas `4.0` is an invalid type: a number written with a fraction is not an integer
  // even when it is whole.
  const std::vector<Case> cases = {
      {"only device id", R"({"device_id":"d"})", ""},
      {"empty object", "{}", "missing field `device_id`"},
      {"empty array", "[]", "invalid length 0, expected struct SyncConfig with 5 elements"},
      {"array of device id", R"(["d"])", ""},
      {"array of six", R"(["d",4,60,[],[],1])", "trailing characters"},
      {"root as three strings", R"({"device_id":"d","roots":[["r","n","/p"]]})", ""},
      {"root without path", R"({"device_id":"d","roots":[{"root_id":"r","name":"n"}]})",
       "missing field `path`"},
      {"link without remote root",
       R"({"device_id":"d","links":[{"link_id":"l","local_root_id":"r","remote_device":"x"}]})",
       "missing field `remote_root_id`"},
      {"foreign keys anywhere",
       R"({"x":null,"device_id":"d","roots":[{"root_id":"r","name":"n","path":"/","y":{"z":[]}}]})", ""},
      {"roots twice", R"({"device_id":"d","roots":[],"roots":[]})", "duplicate field `roots`"},
      {"chunk max", R"({"device_id":"d","chunk_size_mb":4294967295})", ""},
      {"chunk over", R"({"device_id":"d","chunk_size_mb":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"chunk negative", R"({"device_id":"d","chunk_size_mb":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"chunk float", R"({"device_id":"d","chunk_size_mb":4.0})",
       "invalid type: floating point `4.0`, expected u32"},
      {"roots null", R"({"device_id":"d","roots":null})", "invalid type: null, expected a sequence"},
      {"enabled null", R"({"device_id":"d","roots":[{"root_id":"r","name":"n","path":"/","enabled":null}]})",
       "invalid type: null, expected a boolean"},
      {"trailing text", R"({"device_id":"d"} x)", "trailing characters"},
      {"byte-order mark", "\xEF\xBB\xBF{\"device_id\":\"d\"}", "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse_sync_config(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      // text() leaves out the line and column, so the table pins the wording without depending on
      // where each failure was noticed.
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(SyncConfigTest, DefaultsAndRoundTrip) {
  // Zero is accepted for both numbers here because the limits belong to tidy_sync_config, not to
  // the parser.
  auto minimal = parse_sync_config(R"({"device_id":"","chunk_size_mb":0,"scan_interval_secs":0})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->chunk_size_mb, 0u) << "the reader does not clamp";
  auto defaults = parse_sync_config(R"(["d"])");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults, with_device("d"));
  auto root = parse_sync_config(R"({"device_id":"d","roots":[["r","n","/p"]],"links":[{"link_id":"l",)"
                                R"("local_root_id":"r","remote_device":"x","remote_root_id":"y"}]})");
  ASSERT_TRUE(root.has_value());
  // A root given as three strings fills root_id, name and path in that order; the members left out
  // make it enabled, with no ignore patterns.
  EXPECT_EQ(root->roots.at(0), (SyncRoot{"r", "n", "/p", true, {}}));
  EXPECT_EQ(root->links.at(0), (SyncLink{"l", "r", "x", "y", "", true}));

  // Each member differs from its default, so one that is dropped in writing or reading shows up as
  // a difference. The scan interval is the largest 64-bit unsigned value, which would not survive
  // a detour through a double.
  SyncConfig full{.device_id = "dev-1",
                  .chunk_size_mb = 8,
                  .scan_interval_secs = 18446744073709551615ull,
                  .roots = {{"r1", "Docs", "/home/u/Docs", false, {"*.tmp", ".git"}}},
                  .links = {{"l1", "r1", "peer", "r9", "Their docs", false}}};
  // The compact and the indented text must both read back to the same record.
  for (const std::string& text : {serialize_sync_config(full), serialize_sync_config_file(full)}) {
    auto back = parse_sync_config(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, full);
  }

  const SyncConfig empty = with_device("");
  // Whole strings are compared, which pins the member order and shows that values equal to their
  // defaults are still written out.
  EXPECT_EQ(serialize_sync_config(empty),
            R"({"device_id":"","chunk_size_mb":4,"scan_interval_secs":60,"roots":[],"links":[]})");
  // The indented style uses two spaces, keeps empty arrays on one line and ends without a newline.
  EXPECT_EQ(serialize_sync_config_file(empty),
            "{\n  \"device_id\": \"\",\n  \"chunk_size_mb\": 4,\n"
            "  \"scan_interval_secs\": 60,\n  \"roots\": [],\n  \"links\": []\n}");
  EXPECT_TRUE(std::regex_match(generate_device_id(), std::regex("dev-[0-9a-f]{32}")));
  EXPECT_NE(generate_device_id(), generate_device_id());
}

TEST(SyncConfigTest, TidyRules) {
  SyncConfig c;
  c.device_id = "  ";
  c.scan_interval_secs = 4;
  c.chunk_size_mb = 65;
  // Five roots go in and three stay: the second `r1` is dropped as a repeated id and `r4` because
  // its path is blank. The survivors keep their order, which the index-based checks below rely on.
  c.roots = {
      {"r1", "", "  /data/photos//  ", true, {"", " ", "*.tmp"}},
      {"", "", "/data/Cafe\xCC\x81", true, {}},  // decomposed é becomes composed
      {"r3", " ", "/", true, {}},
      {"r1", "dup", "/other", true, {}},
      {"r4", "blank path", "   ", true, {}},
  };
  // Two of the five links stay. A link needs a remote device and a root that is still present, so
  // the outcome for `l3` depends on the roots having been tidied before the links.
  c.links = {
      {"l1", "r1", "peer", "x", "", true}, {"", "r1", "peer", "y", "", true},
      {"l1", "r1", "peer", "z", "", true},  // repeated link id
      {"l3", "r4", "peer", "z", "", true},  // its root was dropped
      {"l4", "r1", " ", "z", "", true},     // blank remote device
  };
  EXPECT_TRUE(tidy_sync_config(c));
  EXPECT_TRUE(std::regex_match(c.device_id, std::regex("dev-[0-9a-f]{32}")));
  // An interval that is too short goes back to the default instead of the nearest limit: 4 becomes
  // 60, while the 5 at the end of this test is kept.
  EXPECT_EQ(c.scan_interval_secs, 60u);
  EXPECT_EQ(c.chunk_size_mb, 64u);
  ASSERT_EQ(c.roots.size(), 3u);
  EXPECT_EQ(c.roots[0].path, "/data/photos");
  // A blank name is taken from the last component of the tidied path, here after the spaces and
  // trailing slashes are gone.
  EXPECT_EQ(c.roots[0].name, "photos");
  EXPECT_EQ(c.roots[0].ignore_patterns, (std::vector<std::string>{"*.tmp"}));
  // The path was given as `e` followed by U+0301 (bytes CC 81) and comes back as the single code
  // point U+00E9 (bytes C3 A9), so both spellings of a directory compare equal.
  EXPECT_EQ(c.roots[1].path, "/data/Caf\xC3\xA9");
  EXPECT_TRUE(std::regex_match(c.roots[1].root_id, std::regex("root-[0-9a-f]{16}")));
  EXPECT_EQ(c.roots[1].name, "Caf\xC3\xA9");
  // The path `/` has no last component to take a name from, so a fixed name is used.
  EXPECT_EQ(c.roots[2].name, "SyncRoot");
  ASSERT_EQ(c.links.size(), 2u);
  // Of links sharing an id the first wins: `x` is kept and the later `z` is dropped.
  EXPECT_EQ(c.links[0].remote_root_id, "x");
  EXPECT_TRUE(std::regex_match(c.links[1].link_id, std::regex("link-[0-9a-f]{16}")));

  SyncConfig clamp = with_device("d");
  clamp.chunk_size_mb = 0;
  clamp.scan_interval_secs = 5;
  // The result is false although chunk_size_mb goes from 0 to 1 in the same call, so callers must
  // not read false as "nothing changed".
  EXPECT_FALSE(tidy_sync_config(clamp));
  EXPECT_EQ(clamp.chunk_size_mb, 1u);
  EXPECT_EQ(clamp.scan_interval_secs, 5u);
}

TEST(SyncConfigTest, LoadKeepsIdentitiesStable) {
  testing::TempRoot root;
  // A missing file: the default record is written and returned.
  const SyncConfig first = load_sync_config(root.path());
  ASSERT_TRUE(root.exists("config/sync_config.json"));
  // The second load must return the id written by the first; a new random one would make the
  // records differ.
  EXPECT_EQ(load_sync_config(root.path()), first);

  // First loads at once (the sync scheduler at start and a route) make one device id between
  // them, the one the file holds.
  for (int round = 0; round < 20; ++round) {
    // Each round needs a new directory, because only a load that finds no file has to create an
    // id.
    testing::TempRoot fresh;
    // The vector has its full size before the threads start and each thread assigns only its own
    // element, so the references stay valid and no lock is needed.
    std::vector<SyncConfig> loaded(8);
    std::vector<std::thread> threads;
    for (SyncConfig& c : loaded) threads.emplace_back([&] { c = load_sync_config(fresh.path()); });
    for (std::thread& t : threads) t.join();
    const SyncConfig stored = load_sync_config(fresh.path());
    for (const SyncConfig& c : loaded) ASSERT_EQ(c.device_id, stored.device_id) << "round " << round;
  }

  // Blank ids are filled once and written back, so two loads agree.
  root.write("config/sync_config.json",
             R"({"device_id":" ","roots":[{"root_id":"","name":"","path":"/a"}],)"
             R"("links":[{"link_id":"","local_root_id":"","remote_device":"p","remote_root_id":"q"}]})");
  const SyncConfig a = load_sync_config(root.path());
  const SyncConfig b = load_sync_config(root.path());
  EXPECT_EQ(a, b);
  // The file written above replaced the first record, and its blank device id was filled with a
  // new random value, so the id from the missing-file load does not come back.
  EXPECT_NE(a.device_id, first.device_id);
  ASSERT_EQ(a.roots.size(), 1u);
  EXPECT_TRUE(std::regex_match(a.roots[0].root_id, std::regex("root-[0-9a-f]{16}")));
}

// A damaged file (not JSON, a required member missing, a member twice) is kept beside it under
// another name and replaced by the defaults once: every later load, also several at once, answers
// the same device id, and the damaged text is still there for the user.
TEST(SyncConfigTest, DamagedFileIsKeptAsideAndTheDefaultsSavedOnce) {
  for (const std::string& damaged : {std::string("{broken"), std::string(R"({"chunk_size_mb":4})"),
                                     std::string(R"({"device_id":"dev-1","device_id":"dev-2"})")}) {
    SCOPED_TRACE(damaged);
    testing::TempRoot root;
    root.write("config/sync_config.json", damaged);
    // Six loads meet the same damaged file at once, each storing its result in its own element.
    std::vector<SyncConfig> loaded(6);
    std::vector<std::thread> threads;
    for (SyncConfig& c : loaded) threads.emplace_back([&] { c = load_sync_config(root.path()); });
    for (std::thread& t : threads) t.join();
    const SyncConfig again = load_sync_config(root.path());
    EXPECT_TRUE(std::regex_match(again.device_id, std::regex("dev-[0-9a-f]{32}")));
    EXPECT_TRUE(again.roots.empty() && again.links.empty());
    for (const SyncConfig& c : loaded) EXPECT_EQ(c.device_id, again.device_id);
    // The replacement must be on disk as well as in memory, so the file itself is parsed again.
    EXPECT_EQ(parse_sync_config(root.read("config/sync_config.json"))->device_id, again.device_id);
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(root.path() / "config"))
      if (e.path().filename().string().starts_with("sync_config.json.unreadable-"))
        kept.push_back(root.read("config/" + e.path().filename().string()));
    // Comparing the whole list checks two things: the damaged text survived byte for byte, and the
    // racing loads set aside exactly one copy.
    EXPECT_EQ(kept, std::vector<std::string>{damaged});
  }
}

}  // namespace
}  // namespace vandrelle::settings_records
