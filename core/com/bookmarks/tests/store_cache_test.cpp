/*
 * Runs the bookmark readers and the cache against stores written into temporary folders, and
 * compares what comes back. The Chromium tests write a JSON file and the Firefox tests build a
 * SQLite database; both hand a source made by source_at to read_source_store. Two seeded tests
 * take their expected items from an independent walk by python3 or the sqlite3 program, so both
 * must be runnable. The cache tests go through fingerprint_source_files, load_bookmark_source and
 * read_cache_file on one cache folder, and the last one prunes such a folder. Tests that set the
 * log hook put it back before their first assertion on the result.
 */
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/bookmarks/discovery.hpp"
#include "core/com/bookmarks/source_cache.hpp"
#include "core/com/bookmarks/store_reader.hpp"
#include "core/com/bookmarks/tests/fixtures.hpp"

namespace vandrelle::com::bookmarks {
namespace {

namespace fs = std::filesystem;
using records::BookmarkItem;
using records::BookmarkSource;
using records::BrowserKind;
using records::FolderRoot;
using records::SourceErrorCode;
using namespace testing_fixtures;

// The id is made from the stored profile path, so profile_path has to be filled in first. The
// cache tests use this id as the name of the cache file.
BookmarkSource source_at(BrowserKind kind, const fs::path& p) {
  BookmarkSource s;
  s.browser = kind;
  s.profile_path = p.string();
  s.id = make_source_id(kind, "native", s.profile_path);
  return s;
}

// The file lists its roots as workspace, synced, other, bookmark_bar, which is not the expected
// order, so the order must come from the reader and not from the JSON.
TEST(ChromiumStoreTest, ReadsRootsInOrderWithFolderPathsAndTimes) {
  base::testing::TempDir dir("bookmarks-chromium-");
  write_file(dir / "Bookmarks", R"({"checksum":"x","roots":{
    "workspace":{"type":"folder","name":"WS","children":[{"type":"url","name":"w","url":"https://w.example/"}]},
    "synced":{"type":"folder","name":"Mobile","children":[{"type":"url","name":"s","url":"https://s.example/"}]},
    "other":{"type":"folder","name":"Other","children":[
      {"type":"url","name":"blank","url":"   "},
      {"type":"folder","children":[{"type":"url","name":"nameless","url":"https://n.example/","date_added":"1.5"}]}]},
    "bookmark_bar":{"children":[
      {"type":"url","name":"  Top  ","url":" https://top.example/ ","date_added":"13300000000000000","date_last_used":13300000001000000},
      {"name":"Work","type":"folder","children":[{"type":"url","name":"deep","url":"https://deep.example/","date_added":"0"}]},
      {"url":"https://untyped.example/"}],"name":"Bar","type":"folder"}}})");
  auto items = read_source_store(source_at(BrowserKind::kChrome, dir.path()), dir.path());
  ASSERT_TRUE(items) << items.error().message;
  struct Expect {
    std::string title, url, folder;
  };
  // Seven entries carry a URL key and five survive: the one with a blank URL and the one without a
  // type have no row. The folder without a name under Other adds no segment, so its child sits in
  // "Other".
  const std::vector<Expect> expected = {{"Top", "https://top.example/", "Bar"},
                                        {"deep", "https://deep.example/", "Bar / Work"},
                                        {"nameless", "https://n.example/", "Other"},
                                        {"s", "https://s.example/", "Mobile"},
                                        {"w", "https://w.example/", "WS"}};
  ASSERT_EQ(items->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*items)[i].title, expected[i].title);
    EXPECT_EQ((*items)[i].url, expected[i].url);
    EXPECT_EQ((*items)[i].folder_path, expected[i].folder);
    // A Chromium root appears as the first segment of folder_path, so folder_root stays empty
    // here.
    EXPECT_FALSE((*items)[i].folder_root);
  }
  // Chromium counts microseconds from 1601, and 11644473600000 is the number of milliseconds from
  // there to 1970. 13300000000000000 / 1000 - 11644473600000 gives 1655526400000. The added time
  // is a JSON string and the last use a JSON number; both forms must be read.
  EXPECT_EQ((*items)[0].date_added_ms, 13300000000000 - 11644473600000);
  EXPECT_EQ((*items)[0].last_used_ms, 13300000001000 - 11644473600000);
  // "0" means no date, and "1.5" on the next item is not an integer, so both end up empty rather
  // than as a date near 1601.
  EXPECT_FALSE((*items)[1].date_added_ms);
  EXPECT_FALSE((*items)[2].date_added_ms);
}

// The oracle: a python3 walk of the same file by the reading rules (roots bookmark_bar, other,
// synced first, then the rest by name; folders joined with " / "; times from 1601 microseconds).
TEST(ChromiumStoreTest, MatchesAPythonWalkOfASeededFile) {
  base::testing::TempDir dir("bookmarks-chromium-");
  // A fixed seed lets a failure be repeated, and the trace below prints it with any failed
  // expectation.
  const std::uint32_t seed = 1218;
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 gen(seed);
  // The names cover an empty one, padding that has to be trimmed (the last one ends up as "x") and
  // one holding the path separator itself, which must pass through unchanged.
  const std::vector<std::string> names = {"News",  " Work ",       "", "Caf\u00e9", "\u4e2d\u6587",
                                          "a / b", "\u00a0x\u3000"};
  // These are pieces of raw JSON, quotes included, so that one list can yield strings, integers, a
  // fraction and null.
  const std::vector<std::string> times = {
      "\"13300000000000000\"", "13300000000001234", "\"0\"", "\"12x\"", "-5", "1.5", "null",
      "\"+13300000000000000\""};
  // A std::function is used so that the lambda can call itself. A roll of 0 to 2 makes a folder, 3
  // an entry without a type that both readers must skip, and the rest a URL. From depth 5 on, a
  // folder roll falls through to the URL case, which bounds the recursion.
  std::function<std::string(int)> node = [&](int depth) -> std::string {
    const int kind = static_cast<int>(gen() % 10);
    const std::string name = names[gen() % names.size()];
    if (depth < 5 && kind < 3) {
      std::string children;
      // The child count, 0 to 5, is drawn once in the loop's initialiser; drawn in the condition,
      // it would change on each pass.
      for (int i = 0, n = static_cast<int>(gen() % 6); i < n; ++i)
        children += (i ? "," : "") + node(depth + 1);
      // Doubled braces are fmt's escape for literal ones. About one folder in five gets no name
      // key, and its children must keep the parent's path.
      return fmt::format(R"({{"type":"folder",{}"children":[{}]}})",
                         gen() % 5 ? fmt::format(R"("name":"{}",)", name) : "", children);
    }
    if (kind == 3) return R"({"name":"untyped","url":"https://u.example/"})";
    // About one URL in nine is just spaces and must be dropped. The others are padded, so an
    // untrimmed URL would show up in the comparison.
    const std::string url =
        gen() % 9 ? fmt::format(" https://h{}.example/{} ", gen() % 50, gen() % 1000) : "  ";
    return fmt::format(R"({{"type":"url","name":"{}","url":"{}","date_added":{},"date_last_used":{}}})", name,
                       url, times[gen() % times.size()], times[gen() % times.size()]);
  };
  std::string roots;
  // The roots are written out of reading order. Both walks must give bookmark_bar, other, synced,
  // alpha, zeta.
  for (auto root : {"zeta", "other", "bookmark_bar", "alpha", "synced"}) {
    std::string children;
    // Forty nodes under each of five roots make 200 starting points, enough to clear the minimum
    // of 100 items checked at the end.
    for (int i = 0; i < 40; ++i) children += (i ? "," : "") + node(0);
    roots += fmt::format(R"({}"{}":{{"type":"folder","name":"{}","children":[{}]}})",
                         roots.empty() ? "" : ",", root, root, children);
  }
  write_file(dir / "Bookmarks", "{\"roots\":{" + roots + "}}");
  write_file(dir / "walk.py", R"PY(
import json, re, sys
SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
def trim(s): return s.strip(SPACE)
def join(path, name):
    n = trim(name)
    return n if not path else (path if not n else path + " / " + n)
def ms(v):
    if isinstance(v, bool) or v is None: return ""
    if isinstance(v, str):
        if not re.fullmatch(r"[+-]?[0-9]+", v): return ""
        v = int(v)
    elif not isinstance(v, int): return ""
    if v < 1 or v >= 2**63: return ""
    return str(v // 1000 - 11644473600000)
def walk(n, path, out):
    if not isinstance(n, dict) or not isinstance(n.get("type"), str): return
    if n["type"] == "folder":
        p = join(path, n["name"] if isinstance(n.get("name"), str) else "")
        for c in n.get("children", []) if isinstance(n.get("children"), list) else []: walk(c, p, out)
    elif n["type"] == "url":
        url = trim(n["url"] if isinstance(n.get("url"), str) else "")
        if not url: return
        title = trim(n["name"] if isinstance(n.get("name"), str) else "")
        out.append("\t".join([title, url, path, ms(n.get("date_added")), ms(n.get("date_last_used"))]))
roots = json.load(open(sys.argv[1], encoding="utf-8"))["roots"]
out = []
for k in ["bookmark_bar", "other", "synced"] + sorted(k for k in roots if k not in ("bookmark_bar", "other", "synced")):
    if k in roots: walk(roots[k], "", out)
sys.stdout.write("\n".join(out) + "\n")
)PY");
  const std::string want =
      run_command("python3 '" + (dir / "walk.py").string() + "' '" + (dir / "Bookmarks").string() + "'");
  auto items = read_source_store(source_at(BrowserKind::kChrome, dir.path()), dir.path());
  ASSERT_TRUE(items) << items.error().message;
  // Builds the same five tab-separated columns as the script, with an empty column for a missing
  // time. Comparing the whole text also checks the order of the items.
  std::string got;
  for (const auto& it : *items)
    got += fmt::format("{}\t{}\t{}\t{}\t{}\n", it.title, it.url, it.folder_path,
                       it.date_added_ms ? std::to_string(*it.date_added_ms) : "",
                       it.last_used_ms ? std::to_string(*it.last_used_ms) : "");
  // Guards against the two sides agreeing on an almost empty list.
  EXPECT_GT(items->size(), 100u);
  EXPECT_EQ(got, want);
}

TEST(ChromiumStoreTest, Failures) {
  base::testing::TempDir dir("bookmarks-chromium-");
  const auto src = source_at(BrowserKind::kEdge, dir.path());
  // The profile folder exists but holds no Bookmarks file yet, so this has to run before the loop
  // below writes one.
  auto missing = read_source_store(src, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, SourceErrorCode::kNotFound);
  EXPECT_TRUE(missing.error().message.starts_with("Bookmarks: ")) << missing.error().message;

  // The cut-off object and the text after a complete value are syntax errors, for which just the
  // prefix is compared and the parser's wording stays open. The two middle cases are valid JSON of
  // the wrong shape and must name the missing roots.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"roots\":", "Bookmarks JSON: "},
      {"[1]", "Bookmarks JSON: missing roots"},
      {"{\"roots\":[]}", "Bookmarks JSON: missing roots"},
      {"{} x", "Bookmarks JSON: "}};
  for (const auto& [text, prefix] : cases) {
    write_file(dir / "Bookmarks", text);
    auto r = read_source_store(src, dir.path());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, SourceErrorCode::kParseFailed) << text;
    EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  }
  // Safari reports the same code as a missing file, so the message is what tells the two apart.
  auto safari = read_source_store(source_at(BrowserKind::kSafari, dir.path()), dir.path());
  ASSERT_FALSE(safari);
  EXPECT_EQ(safari.error().message, "Safari is only supported on macOS");
  EXPECT_EQ(safari.error().code, SourceErrorCode::kNotFound);
}

// Each case gives the raw JSON text of a time, quotes included, or nothing for an absent key.
// "+1000" is 1000 microseconds, or 1 ms after 1601, so the result is negative and still kept. The
// twenty-digit values do not fit a signed 64-bit integer, and 1.5e3 is refused although it equals
// 1500, because it is not written as an integer.
TEST(ChromiumStoreTest, Times) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> cases = {
      {std::nullopt, std::nullopt},
      {"\"13300000000000000\"", 13300000000000 - 11644473600000},
      {"\"+1000\"", 1 - 11644473600000},
      {"\"0\"", std::nullopt},
      {"\"-5\"", std::nullopt},
      {"\"12a\"", std::nullopt},
      {"\"+\"", std::nullopt},
      {"\"99999999999999999999\"", std::nullopt},
      {"13300000000000000", 13300000000000 - 11644473600000},
      {"-7", std::nullopt},
      {"1.5e3", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [raw, ms] : cases) {
    // The view points into the string held by the case, which outlives the call.
    std::optional<std::string_view> v;
    if (raw) v = *raw;
    EXPECT_EQ(chromium_time_to_ms(v), ms) << raw.value_or("(absent)");
  }
}

TEST(FirefoxStoreTest, ReadsRootsFoldersAndSkipsTagsAndPlaceUrls) {
  base::testing::TempDir home("bookmarks-ff-");
  const fs::path profile = home / "p";
  fs::create_directories(profile);
  PlacesFixture places(profile / "places.sqlite", /*wal=*/false);
  const auto news = places.folder(kToolbarId, "News");
  const auto sub = places.folder(news, " Daily ");
  const auto tag = places.folder(kTagsId, "tagged");
  // The two large numbers are microseconds from 1970, so no 1601 offset applies. They are cut to
  // milliseconds and not rounded: 1700000000999999 becomes 1700000000999.
  places.bookmark(kMenuId, "Menu item", "https://menu.example/", 1600000000123456, 1700000000999999, 42);
  places.bookmark(news, "  News item ", "https://news.example/", 0, std::nullopt, std::nullopt);
  places.bookmark(sub, "Daily", "https://daily.example/", 5, 1, 0);
  // This bookmark lies under the tags folder and the next one has a place: URL. Both must be left
  // out, which is why six are added and four expected.
  places.bookmark(tag, "Tagged", "https://tag.example/", 1, 1, 1);
  places.bookmark(kUnfiledId, "Query", "place:sort=8", 1, 1, 1);
  places.bookmark(kMobileId, "", "https://mobile.example/", 1, 1, 1);
  // The store is closed before the snapshot, so that closing it cannot change the folder between
  // the two snapshots.
  places.close();

  // The cache folder lies beside the profile and not inside it, so files the reader writes there
  // do not disturb this comparison.
  const auto before = snapshot_folder(profile);
  auto items = read_source_store(source_at(BrowserKind::kFirefox, profile), home / "cache");
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_EQ(snapshot_folder(profile), before);
  ASSERT_EQ(items->size(), 4u);
  const BookmarkItem& menu = (*items)[0];
  // For Firefox the root is held in folder_root and left out of the path. A bookmark directly in
  // the menu therefore has an empty folder_path, where a Chromium one would have the root's name.
  EXPECT_EQ(menu.folder_root, FolderRoot::kMenu);
  EXPECT_EQ(menu.folder_path, "");
  EXPECT_EQ(menu.date_added_ms, 1600000000123);
  EXPECT_EQ(menu.last_used_ms, 1700000000999);
  EXPECT_EQ(menu.frecency, 42);
  EXPECT_EQ((*items)[1].title, "News item");
  EXPECT_EQ((*items)[1].folder_root, FolderRoot::kBookmarkBar);
  EXPECT_EQ((*items)[1].folder_path, "News");
  EXPECT_FALSE((*items)[1].date_added_ms);
  EXPECT_FALSE((*items)[1].frecency);
  EXPECT_EQ((*items)[2].folder_path, "News / Daily");
  // 5 microseconds is 0 ms after division by 1000. That is a date and must not be confused with
  // the missing one of the item before, whose added time was given as 0.
  EXPECT_EQ((*items)[2].date_added_ms, 0);
  EXPECT_EQ((*items)[3].folder_root, FolderRoot::kMobile);
}

// Every state a running browser leaves: a write-ahead log beside the store, and a writer holding the
// store exclusively. Items come from the copy and the profile folder is never touched.
TEST(FirefoxStoreTest, LockedWalStoreIsReadThroughAPrivateCopy) {
  base::testing::TempDir home("bookmarks-ff-");
  const fs::path profile = home / "p";
  const fs::path cache = home / "cache";
  fs::create_directories(profile);
  PlacesFixture places(profile / "places.sqlite", /*wal=*/true);
  places.bookmark(kToolbarId, "Committed", "https://one.example/", 1, 1, 1);
  // This row is never committed, so it must not be among the items. The fixture stays open to the
  // end of the test and keeps its hold while the reader runs.
  places.hold_exclusive_with_pending_write("https://pending.example/");
  // Without the log file beside the store, the test would pass without trying the case it is meant
  // for.
  ASSERT_TRUE(fs::exists(profile / "places.sqlite-wal"));

  // The hook captures this local vector by reference. It is reset before the first ASSERT, because
  // a failed one returns from the test and would leave the hook pointing at a dead object.
  std::vector<std::string> debug_lines;
  base::set_log_hook([&](const base::LogLine& l) { debug_lines.emplace_back(l.text); },
                     base::LogLevel::debug);
  const auto before = snapshot_folder(profile);
  auto items = read_source_store(source_at(BrowserKind::kFirefox, profile), cache);
  base::reset_log_hook();
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].url, "https://one.example/");
  EXPECT_EQ(snapshot_folder(profile), before);
  // Reading a locked store is an ordinary case and must log nothing, even at debug level.
  EXPECT_TRUE(debug_lines.empty());
  // The copy folder is gone, its parent is private.
  EXPECT_TRUE(fs::is_empty(cache / ".tmp"));
  EXPECT_EQ(mode_of(cache / ".tmp"), 0700u);
}

// The same with the sqlite3 program as the running browser: it holds the store exclusively with an
// open write while the reader runs.
TEST(FirefoxStoreTest, StoreHeldByAnotherProcessIsReadThroughTheCopy) {
  base::testing::TempDir home("bookmarks-ff-");
  const fs::path profile = home / "p";
  fs::create_directories(profile);
  {
    // The inner scope ends the fixture before the other process asks for its exclusive hold on the
    // store.
    PlacesFixture places(profile / "places.sqlite", /*wal=*/true);
    places.bookmark(kToolbarId, "Committed", "https://one.example/", 1, 1, 1);
  }
  // There is no COMMIT, so the inserted rows stay pending for as long as the program runs. The
  // closing SELECT prints its word after the inserts have run, which makes it the signal that the
  // write is open.
  const std::string script =
      "PRAGMA locking_mode=EXCLUSIVE;\nBEGIN IMMEDIATE;\n"
      "INSERT INTO moz_places (url) VALUES ('https://pending.example/');\n"
      "INSERT INTO moz_bookmarks (type, fk, parent, title) VALUES (1, last_insert_rowid(), 3, 'p');\n"
      "SELECT 'held';\n";
  const fs::path marker = home / "held.txt";
  // popen gives one direction only. The pipe feeds the program's input, so its output goes to the
  // marker file. As long as the pipe stays open, the program waits for more input and keeps its
  // hold.
  FILE* holder = ::popen(
      fmt::format("sqlite3 '{}' > '{}'", (profile / "places.sqlite").string(), marker.string()).c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::fputs(script.c_str(), holder);
  // Without the flush the script could sit in the stdio buffer while the loop below waits for its
  // effect.
  std::fflush(holder);
  // Polls for at most 200 × 25 ms, about 5 seconds. The assertion after it separates a ready
  // holder from one that never got there.
  for (int i = 0; i < 200 && read_file(marker).find("held") == std::string::npos; ++i) ::usleep(25000);
  ASSERT_NE(read_file(marker).find("held"), std::string::npos);
  const auto before = snapshot_folder(profile);
  EXPECT_TRUE(before.contains("places.sqlite-wal"));
  auto items = read_source_store(source_at(BrowserKind::kFirefox, profile), home / "cache");
  // Taken before pclose, because the ending sqlite3 program may itself change or remove the log
  // file. The assertions on the result follow pclose, so a failure there does not leave the
  // program running.
  const auto after = snapshot_folder(profile);
  ::pclose(holder);
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].url, "https://one.example/");
  EXPECT_EQ(after, before);
}

TEST(FirefoxStoreTest, MatchesARecursiveQueryOverASeededStore) {
  base::testing::TempDir home("bookmarks-ff-");
  const fs::path profile = home / "p";
  fs::create_directories(profile);
  const std::uint32_t seed = 20261218;
  SCOPED_TRACE(fmt::format("seed {}", seed));
  PlacesFixture places(profile / "places.sqlite", false);
  places.seed_random(seed, 2000);
  // Closes the store before both the reader and the sqlite3 program open it.
  places.close();
  auto items = read_source_store(source_at(BrowserKind::kFirefox, profile), home / "cache");
  ASSERT_TRUE(items) << items.error().message;
  // The oracle: the sqlite3 program walks the folder tree with a recursive query.
  const std::string oracle = run_sqlite3(profile / "places.sqlite", R"SQL(
WITH RECURSIVE up(bid, fid, path, root, depth) AS (
  SELECT b.id, b.parent, '', NULL, 0 FROM moz_bookmarks b WHERE b.type = 1
  UNION ALL
  SELECT up.bid, f.parent,
         CASE WHEN f.guid IN ('root________','menu________','toolbar_____','unfiled_____','mobile______','tags________')
              THEN up.path
              WHEN trim(f.title) = '' THEN up.path
              WHEN up.path = '' THEN trim(f.title) ELSE trim(f.title) || ' / ' || up.path END,
         CASE f.guid WHEN 'menu________' THEN 'menu' WHEN 'toolbar_____' THEN 'bookmark_bar'
              WHEN 'unfiled_____' THEN 'other' WHEN 'mobile______' THEN 'mobile' WHEN 'tags________' THEN 'TAGS'
              WHEN 'root________' THEN 'none' END,
         depth + 1
  FROM up JOIN moz_bookmarks f ON f.id = up.fid AND f.type = 2 WHERE up.root IS NULL)
SELECT p.url || '|' || IFNULL(up.root, 'none') || '|' || up.path || '|' || IFNULL(b.dateAdded / 1000, '') || '|' ||
       IFNULL(p.last_visit_date / 1000, '')
FROM up JOIN moz_bookmarks b ON b.id = up.bid JOIN moz_places p ON p.id = b.fk
WHERE (up.root IS NOT NULL OR NOT EXISTS (SELECT 1 FROM moz_bookmarks f WHERE f.id = up.fid AND f.type = 2))
  AND IFNULL(up.root, '') <> 'TAGS' AND p.url NOT LIKE 'place:%' AND p.url <> ''
ORDER BY 1;)SQL");
  // A multiset keeps repeated rows but ignores order, so this test says nothing about the order of
  // the items.
  std::multiset<std::string> want;
  std::istringstream lines(oracle);
  for (std::string line; std::getline(lines, line);) want.insert(line);
  std::multiset<std::string> got;
  for (const auto& it : *items) {
    // An item without a root is written as "none", the word the query uses for the top folder and
    // for bookmarks whose parent folder does not exist.
    const std::string root =
        it.folder_root ? std::string(records::folder_root_name(*it.folder_root)) : "none";
    got.insert(fmt::format("{}|{}|{}|{}|{}", it.url, root, it.folder_path,
                           it.date_added_ms ? std::to_string(*it.date_added_ms) : "",
                           it.last_used_ms ? std::to_string(*it.last_used_ms) : ""));
  }
  // The fixture's own count of skipped rows is a third opinion, in case the reader and the query
  // both lose the same ones.
  EXPECT_EQ(got.size(), 2000u - places.skipped());
  EXPECT_EQ(got, want);
}

TEST(SourceCacheTest, FingerprintEntriesAndFailures) {
  base::testing::TempDir dir("bookmarks-fp-");
  auto ff = source_at(BrowserKind::kFirefox, dir.path());
  write_file(dir / "places.sqlite", "12345");
  auto fp = fingerprint_source_files(ff);
  ASSERT_TRUE(fp);
  // The absent log still gets an entry, with exists false and zeros. Its later appearance
  // therefore changes the fingerprint even when the main file stays the same.
  ASSERT_EQ(fp->size(), 2u);
  EXPECT_TRUE((*fp)[0].exists);
  EXPECT_EQ((*fp)[0].size, 5u);
  EXPECT_GT((*fp)[0].mtime_ns, 0);
  EXPECT_EQ((*fp)[1], (records::FingerprintEntry{(dir / "places.sqlite-wal").string(), 0, 0, false}));
  write_file(dir / "places.sqlite-wal", "x");
  EXPECT_NE(*fingerprint_source_files(ff), *fp);

  auto chrome = source_at(BrowserKind::kChrome, dir.path());
  // A missing main file is an error, unlike a missing log, which is recorded as an entry.
  auto missing = fingerprint_source_files(chrome);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, SourceErrorCode::kNotFound);
  EXPECT_EQ(missing.error().message, "Bookmarks: No such file or directory");
}

TEST(SourceCacheTest, BuildWritesAPrivateCacheThatReadsBack) {
  base::testing::TempDir home("bookmarks-cache-");
  const fs::path profile = home / "p";
  write_file(profile / "Bookmarks",
             R"({"roots":{"bookmark_bar":{"type":"folder","name":"Bar","children":[
                 {"type":"url","name":"中文 News","url":"https://n.example/"}]}}})");
  auto src = source_at(BrowserKind::kChrome, profile);
  src.browser_label = "Chrome";
  const fs::path cache = home / "state" / "bookmarks";
  auto fp = fingerprint_source_files(src);
  ASSERT_TRUE(fp);
  auto built = load_bookmark_source(src, *fp, cache);
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_EQ(built->items.size(), 1u);
  // Chinese characters become their syllables, or the first letter of each in the initials. Latin
  // words are just lower-cased, and the space stays in both.
  EXPECT_EQ(built->items[0].title_pinyin, "zhongwen news");
  EXPECT_EQ(built->items[0].title_initials, "zw news");
  // The folder and the file are open to the owner alone, since the cache repeats the user's
  // bookmarks.
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_EQ(mode_of(cache / (src.id + ".json")), 0600u);
  const auto back = read_cache_file(cache, src.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *built);
  const std::string text = read_file(cache / (src.id + ".json"));
  // This prefix also fixes the schema digit at offset 10. The loop below relies on that when it
  // replaces one character to get schema 2.
  EXPECT_TRUE(text.starts_with(R"({"schema":3,"source":{"id":")")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);

  // Another schema, a cut-short file and a missing file all read as no cache.
  for (const std::string& bad : {std::string(text).replace(10, 1, "2"), text.substr(0, text.size() / 2)}) {
    write_file(cache / (src.id + ".json"), bad);
    EXPECT_FALSE(read_cache_file(cache, src.id));
  }
  EXPECT_FALSE(read_cache_file(cache, "0000000000000000"));
}

TEST(SourceCacheTest, FailedWriteIsLoggedAndLeavesNoTemporaryFile) {
  base::testing::TempDir home("bookmarks-cache-");
  const fs::path profile = home / "p";
  // Empty roots are valid and give a source without items, so nothing but the cache write can go
  // wrong here.
  write_file(profile / "Bookmarks", R"({"roots":{}})");
  auto src = source_at(BrowserKind::kChrome, profile);
  // The final name is taken by a folder, so the rename fails (a read-only folder stops nobody when
  // the tests run as root).
  const fs::path cache = home / "cache";
  // The folder at the final name is not empty either, so no rename can replace it.
  fs::create_directories(cache / (src.id + ".json") / "x");
  std::vector<std::string> lines;
  base::set_log_hook([&](const base::LogLine& l) { lines.emplace_back(l.text); }, base::LogLevel::debug);
  auto built = load_bookmark_source(src, *fingerprint_source_files(src), cache);
  base::reset_log_hook();
  // Failing to write the cache does not fail the load: the caller still gets the source, and the
  // error goes to the log as a single line.
  ASSERT_TRUE(built);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("bookmarks: failed to write cache for " + src.id + ": ")) << lines[0];
  for (const auto& e : fs::directory_iterator(cache))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST(SourceCacheTest, PruneKeepsDiscoveredAndFreshFiles) {
  base::testing::TempDir dir("bookmarks-prune-");
  const fs::path d = dir.path();
  for (auto name :
       {"A.json", "B.json", "C.json", "A.json.tmp.123deadbeef", "B.json.tmp.1deadbeef", "notes.txt"})
    write_file(d / name, "x");
  fs::create_directories(d / ".tmp/ff-1-old");
  fs::create_directories(d / ".tmp/ff-1-new");
  // One second past an hour is old enough to be removed, although its id A is still known. The
  // temporary file for B was just written and stays, as it may belong to a write in progress.
  age_file(d / "A.json.tmp.123deadbeef", std::chrono::seconds(3601));
  age_file(d / ".tmp/ff-1-old", std::chrono::seconds(7200));
  prune_bookmark_cache(d, {"A", "B"});
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(d)) left.insert(fs::relative(e.path(), d).string());
  // C.json goes because its id is not in the set. The .tmp folder itself and the unrelated
  // notes.txt stay.
  EXPECT_EQ(left, (std::set<std::string>{"A.json", "B.json", "B.json.tmp.1deadbeef", "notes.txt", ".tmp",
                                         ".tmp/ff-1-new"}));
  // An empty set means that no source is known any more, so the remaining cache files go as well.
  prune_bookmark_cache(d, {});
  EXPECT_FALSE(fs::exists(d / "A.json"));
  EXPECT_TRUE(fs::exists(d / "notes.txt"));
}

}  // namespace
}  // namespace vandrelle::com::bookmarks
