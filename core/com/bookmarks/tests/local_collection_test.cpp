/*
 * Searches the bookmarks of a made-up home with one Chrome and one Firefox profile, keeping the
 * cache in a temporary directory. Most tests go through Fixture::search, which fills a shard
 * request and hands it to search_local_bookmarks; those about a vanished or slow store also call
 * load_source_through_cache beneath it. Searches within a test share the cache files on disk, so
 * an earlier search often sets up what a later one must find, and the order of steps matters. The
 * last test covers the JSON form of the request alone.
 */
#include "core/com/bookmarks/local_collection.hpp"

#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/bookmarks/discovery.hpp"
#include "core/com/bookmarks/tests/fixtures.hpp"

namespace vandrelle::com::bookmarks {
namespace {

namespace fs = std::filesystem;
using records::SourceErrorCode;
using namespace testing_fixtures;

// dir comes first because home and env are built from its path, and members are initialised in the
// order they are declared. It is also destroyed last.
struct Fixture {
  base::testing::TempDir dir{"bookmarks-local-"};
  FixtureHome home = make_fixture_home(dir / "home");
  LocalEnvironment env = [this] {
    LocalEnvironment e;
    // The second value says whether a home was found. With true, an empty list means that the
    // profiles are gone and their cache files are pruned; with false the files stay, as
    // NoHomeFoundKeepsTheCache checks.
    e.discover = [h = dir / "home"] { return std::make_pair(discover_browser_profiles(h), true); };
    e.cache_dir = dir / "work" / "bookmarks";
    e.default_browser = [] { return std::optional(records::BrowserKind::kFirefox); };
    return e;
  }();

  // No value for sources searches each profile, while an empty list selects none of them.
  ShardAnswer search(std::string query, std::uint64_t limit = 100, bool refresh = false,
                     std::optional<std::vector<std::string>> sources = std::nullopt) {
    BookmarkShardRequest r;
    r.query.query = std::move(query);
    r.limit = limit;
    r.refresh = refresh;
    r.sources = std::move(sources);
    // The same fixed time goes into each search, so hits compared between two searches cannot
    // differ through the request's clock.
    r.now_ms = 1'750'000'000'000;
    return search_local_bookmarks(r, "here", env);
  }
};

std::vector<std::string> urls(const ShardAnswer& a) {
  std::vector<std::string> out;
  for (const auto& h : a.hits) out.push_back(h.url);
  return out;
}

TEST(LocalCollectionTest, SearchesEveryProfileAndServesRepeatsFromTheCache) {
  Fixture f;
  const auto first = f.search("news");
  // error_code is for a request refused as a whole, such as a bad pattern. errors holds failures
  // of single sources and can come together with hits.
  ASSERT_TRUE(first.error_code.empty());
  EXPECT_TRUE(first.errors.empty());
  ASSERT_EQ(first.sources.size(), 2u);
  ASSERT_EQ(first.hits.size(), 1u);  // one address in both profiles
  EXPECT_EQ(first.total, 1u);
  const auto& hit = first.hits[0];
  EXPECT_EQ(hit.server_name, "here");
  EXPECT_EQ(hit.source_ids.size(), 2u);
  EXPECT_EQ(hit.url, "http://news.example");  // the only one with a last use
  EXPECT_EQ(hit.folder_text, "Bookmarks Bar / Reading");
  EXPECT_TRUE(hit.in_default_browser);

  // The second search must not open a store: garbage of the same size and time changes nothing.
  const fs::path places = f.home.firefox_profile / "places.sqlite";
  // Size and times must be read before the overwrite, which changes the times.
  struct stat st {};
  ASSERT_EQ(::stat(places.c_str(), &st), 0);
  write_file(places, std::string(static_cast<std::size_t>(st.st_size), 'x'));
  // utimensat takes the access time first and the modification time second, both with nanoseconds.
  // The inode change time cannot be put back this way, so the test also needs a cache check that
  // does not depend on it.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, places.c_str(), times, 0), 0);
  const auto second = f.search("news");
  // Had the garbage been read, an error would be listed here, as the refresh below shows. Equal
  // hits alone would not tell the two cases apart.
  EXPECT_TRUE(second.errors.empty());
  EXPECT_EQ(second.hits, first.hits);

  // A refresh reads the broken store, keeps the old items and says why.
  const auto refreshed = f.search("news", 100, /*refresh=*/true);
  // One error for two sources: only the Firefox store is broken, and Chrome's is read again
  // without trouble.
  ASSERT_EQ(refreshed.errors.size(), 1u);
  EXPECT_EQ(refreshed.errors[0].code, SourceErrorCode::kParseFailed);
  EXPECT_TRUE(refreshed.errors[0].message.starts_with("query places copy: ")) << refreshed.errors[0].message;
  EXPECT_TRUE(refreshed.errors[0].used_stale_cache);
  EXPECT_EQ(refreshed.hits, first.hits);
}

TEST(LocalCollectionTest, DeletedStoreKeepsItsCachedItems) {
  Fixture f;
  ASSERT_EQ(f.search("").total, 4u);  // five bookmarks, one address shared
  // Takes away Chrome's three bookmarks. The address shared with Firefox survives through the
  // Firefox copy, so the total falls from 4 to 2 and not to 1.
  fs::remove(f.home.chrome_profile / "Bookmarks");
  // Discovery no longer lists the profile: its cache file is pruned and its items are gone.
  EXPECT_EQ(f.search("").total, 2u);
  // A source that is still discovered but whose store vanished keeps its items.
  write_file(f.home.chrome_profile / "Bookmarks",
             R"({"roots":{"other":{"type":"folder","name":"O","children":[
    {"type":"url","name":"Kept","url":"https://kept.example/"}]}}})");
  // This search also writes the one-item cache that the direct load below falls back to.
  ASSERT_EQ(f.search("kept").total, 1u);
  // The source must be taken while its store exists, since discovery drops a profile without one.
  // Index 0 relies on Chrome being listed before Firefox.
  auto sources = discover_browser_profiles(f.dir / "home");
  const auto chrome = sources[0];
  fs::remove(f.home.chrome_profile / "Bookmarks");
  // Goes straight to the loader: a search would run discovery again, miss the profile and prune
  // the very cache under test.
  const auto load = load_source_through_cache(chrome, f.env.cache_dir, std::chrono::seconds(2), false);
  ASSERT_TRUE(load.cache);
  EXPECT_EQ(load.cache->items.size(), 1u);
  ASSERT_TRUE(load.error);
  EXPECT_EQ(load.error->code, SourceErrorCode::kNotFound);
  EXPECT_TRUE(load.error->used_stale_cache);
  EXPECT_EQ(load.error->message, "Bookmarks: No such file or directory");
}

TEST(LocalCollectionTest, SelectionLimitAndInvalidQuery) {
  Fixture f;
  // total counts the matches before the cut, so a limit of 2 gives two hits and still a total of
  // 4.
  const auto all = f.search("", 2);
  EXPECT_EQ(all.total, 4u);
  ASSERT_EQ(all.hits.size(), 2u);
  // The cut keeps the head of the full order.
  const auto full = f.search("", 100);
  ASSERT_EQ(full.hits.size(), 4u);
  EXPECT_EQ(all.hits[0], full.hits[0]);
  EXPECT_EQ(all.hits[1], full.hits[1]);
  // Selecting nothing empties the hits but not the source list, which still names both profiles.
  // The next search takes Firefox's id from it.
  const auto none = f.search("", 100, false, std::vector<std::string>{});
  EXPECT_EQ(none.total, 0u);
  EXPECT_EQ(none.sources.size(), 2u);
  // An id that matches no profile is passed over without spoiling the rest of the selection.
  const auto firefox_only = f.search("", 100, false, std::vector<std::string>{none.sources[1].id, "unknown"});
  EXPECT_EQ(urls(firefox_only),
            (std::vector<std::string>{"http://news.example", "https://weather.example/today"}));

  BookmarkShardRequest bad;
  bad.query.query = "(";
  bad.query.mode = records::BookmarkMatchMode::kRegex;
  bad.limit = 10;
  // Needs its own fixture: the searches above have already created the cache directory of f, so
  // its absence could not be checked there.
  Fixture fresh;
  const auto answer = search_local_bookmarks(bad, "here", fresh.env);
  EXPECT_EQ(answer.error_code, "invalid_regex");
  EXPECT_FALSE(answer.error_message.empty());
  EXPECT_TRUE(answer.sources.empty());
  EXPECT_FALSE(fs::exists(fresh.env.cache_dir));  // nothing was listed or loaded
}

TEST(LocalCollectionTest, SlowRebuildUsesTheOldCacheAndWritesTheNewOneLater) {
  Fixture f;
  auto chrome = discover_browser_profiles(f.dir / "home")[0];
  // Fills the cache with Chrome's three items, the old state that the timed-out load must return.
  ASSERT_TRUE(load_source_through_cache(chrome, f.env.cache_dir, std::chrono::seconds(2), false).cache);
  // A store that blocks its reader until the test writes: a named pipe in place of the file.
  const fs::path store = f.home.chrome_profile / "Bookmarks";
  fs::remove(store);
  // Opening a pipe for reading blocks until a writer opens it, so the rebuild hangs without using
  // the processor and the deadline is sure to pass.
  ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
  const auto load =
      load_source_through_cache(chrome, f.env.cache_dir, rebuild_deadline(chrome.browser), false);
  ASSERT_TRUE(load.error);
  EXPECT_EQ(load.error->message, "rebuild exceeded 2000 ms");
  EXPECT_EQ(load.error->code, SourceErrorCode::kTimeout);
  EXPECT_TRUE(load.error->used_stale_cache);
  ASSERT_TRUE(load.cache);
  // Three items means the old cache; the late rebuild will leave one. The polling loop below tells
  // them apart by this count.
  EXPECT_EQ(load.cache->items.size(), 3u);
  EXPECT_EQ(rebuild_deadline(records::BrowserKind::kFirefox), std::chrono::milliseconds(3000));

  // Release the reader: the late rebuild still writes its cache file.
  {
    // This open waits for a reader in turn, and the stuck rebuild is that reader. Closing the
    // descriptor afterwards gives it the end of file it needs to finish.
    const int fd = ::open(store.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string body = R"({"roots":{"other":{"type":"folder","name":"O","children":[
      {"type":"url","name":"Late","url":"https://late.example/"}]}}})";
    // A blocking write of so few bytes into an empty pipe goes through whole, so one call is
    // enough.
    ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(fd);
  }
  // Waits up to 200 × 50 ms = 10 s, since nothing signals the end of the late rebuild. Returning
  // only once the new file is seen also keeps the temporary directory in place until then.
  for (int i = 0; i < 200; ++i) {
    const auto cached = read_cache_file(f.env.cache_dir, chrome.id);
    if (cached && cached->items.size() == 1) {
      EXPECT_EQ(cached->items[0].title, "Late");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the late rebuild wrote no cache file";
}

TEST(LocalCollectionTest, NoHomeFoundKeepsTheCache) {
  Fixture f;
  ASSERT_EQ(f.search("").total, 4u);  // five bookmarks, one address shared
  const auto files_before = std::distance(fs::directory_iterator(f.env.cache_dir), fs::directory_iterator());
  // Same empty list as the last step, but with no home found: the search has no hits, yet the
  // cache files must stay.
  f.env.discover = [] { return std::make_pair(std::vector<records::BookmarkSource>{}, false); };
  EXPECT_EQ(f.search("").total, 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(f.env.cache_dir), fs::directory_iterator()), files_before);
  f.env.discover = [] { return std::make_pair(std::vector<records::BookmarkSource>{}, true); };
  f.search("");
  EXPECT_TRUE(fs::is_empty(f.env.cache_dir));
}

TEST(LocalCollectionTest, ShardRequestReadsAndWrites) {
  // The query's fields and the shard's own sit side by side in one flat object. The unknown key is
  // ignored and a negative now_ms is accepted.
  const std::string text =
      R"({"query":"a","sort_by":"time","limit":5,"now_ms":-3,"sources":["x"],"refresh":true,"other":1})";
  auto r = json::parse<BookmarkShardRequest>(text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->query.query, "a");
  EXPECT_EQ(r->query.sort_by, records::BookmarkSortBy::kTime);
  EXPECT_EQ(r->limit, 5u);
  EXPECT_EQ(r->now_ms, -3);
  EXPECT_EQ(r->sources, std::vector<std::string>{"x"});
  EXPECT_TRUE(r->refresh);
  // Writing spells out the defaults too, so the output has more keys than the input, and the
  // unknown key is gone.
  json::Writer w;
  write_json(w, *r);
  EXPECT_EQ(
      w.str(),
      R"({"query":"a","content_plugin":null,"root_labels":{},"sort_by":"time","sort_asc":false,"mode":"wildcard",)"
      R"("search_by":"all","case_sensitive":false,"wildcard_param":null,"sources":["x"],"refresh":true,"limit":5,"now_ms":-3})");
  // In turn: no limit, no now_ms, a negative limit, a fractional one, then a repeated key among
  // the shard's fields and one among the query's.
  for (auto bad :
       {R"({"now_ms":1})", R"({"limit":1})", R"({"limit":-1,"now_ms":1})", R"({"limit":1.5,"now_ms":1})",
        R"({"limit":1,"limit":2,"now_ms":1})", R"({"limit":1,"now_ms":1,"query":"a","query":"b"})"})
    EXPECT_FALSE(json::parse<BookmarkShardRequest>(bad)) << bad;
}

}  // namespace
}  // namespace vandrelle::com::bookmarks
