/*
 * Checks how a hit list is cut into pages, which request fields change the cache key, and when a
 * SearchResultCache answers or misses. The cache holds one entry, and a store must carry the
 * generation read before the work began, so that a clear in between makes the late store a no-op.
 * A lookup must match on key, request text and index stamp together. Refinement goes another way:
 * it asks for the latest entry and lets a predicate accept or reject it.
 */
#include "core/com/search/search_cache.hpp"

#include <gtest/gtest.h>

namespace vandrelle::com::search {
namespace {

// Slots count up from 100, so the first slot of a page shows where the page was cut: a page
// starting at 50 begins with slot 150.
HitList hits_of(std::uint32_t n) {
  HitList hits;
  for (std::uint32_t i = 0; i < n; ++i) hits.push_back({0, 100 + i});
  return hits;
}

TEST(CutResultPageTest, ClampsToTheList) {
  struct Case {
    std::uint32_t n;
    std::uint64_t start, end;
    std::uint64_t want_start, want_end;
    std::size_t want_rows;
  };
  // Both bounds are inclusive: 50 to 99 gives 50 rows, and 5 to 5 gives one. A start past the end
  // is pulled back to n with no rows, so 500 to 549 over 120 hits becomes 120 to 120.
  const Case cases[] = {
      {3, 0, 9, 0, 2, 3},   // end beyond the list stops at the last hit
      {3, 7, 9, 3, 3, 0},   // start beyond the list: empty page at n
      {0, 0, 49, 0, 0, 0},  // no hits at all
      {120, 500, 549, 120, 120, 0}, {120, 50, 99, 50, 99, 50},
      {10, 5, 5, 5, 5, 1},          {10, 9, ~0ull, 9, 9, 1},  // the largest end does not overflow
  };
  for (const Case& c : cases) {
    const HitList hits = hits_of(c.n);
    const ResultPageCut page = cut_result_page(hits, c.start, c.end);
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " start=" << c.start << " end=" << c.end);
    EXPECT_EQ(page.total, c.n);
    EXPECT_EQ(page.start, c.want_start);
    EXPECT_EQ(page.end, c.want_end);
    // Stops the test here on a mismatch, because front() on an empty page below would be
    // undefined.
    ASSERT_EQ(page.pairs.size(), c.want_rows);
    if (c.want_rows > 0) {
      EXPECT_EQ(page.pairs.front().slot, 100 + c.start);
    }
  }
}

TEST(CacheKeyTest, IgnoresOnlyPagingIconsAndHighlight) {
  records::SearchReqJson base;
  base.mode = "wildcard";
  base.search_content = "report";
  base.search_by = "name";
  base.sort_by = "name";
  const std::uint64_t key = cache_key(base);

  records::SearchReqJson page = base;
  page.start = 50;
  page.end = 99;
  page.inline_icon = records::InlineIconRequest{64};
  page.highlight = records::HighlightMode::kLiteral;
  EXPECT_EQ(cache_key(page), key);

  records::SearchReqJson text = base;
  text.search_content = "repor";
  EXPECT_NE(cache_key(text), key);
  records::SearchReqJson order = base;
  order.sort_asc = true;
  EXPECT_NE(cache_key(order), key);
  // A present but empty scope selects nothing, so it must not share a key with a request that has
  // no scope.
  records::SearchReqJson scope = base;
  scope.drive_scope = records::DriveScopeJson{};
  EXPECT_NE(cache_key(scope), key);
}

TEST(SearchResultCacheTest, HoldsOneEntryAndDropsStoresAcrossAClear) {
  SearchResultCache cache;
  const std::uint64_t g0 = cache.generation();
  cache.store(g0, 1, {std::nullopt, std::make_shared<const HitList>(hits_of(120)), "", 0});
  // Asking for 100 to 200 of 120 hits gives an end of 119, the last valid index.
  auto page = cache.lookup_page(1, "", 0, 100, 200);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 120u);
  EXPECT_EQ(page->end, 119u);
  EXPECT_FALSE(cache.lookup_page(2, "", 0, 0, 9));

  cache.store(g0, 2, {std::nullopt, std::make_shared<const HitList>(hits_of(3)), "", 0});
  EXPECT_FALSE(cache.lookup_page(1, "", 0, 0, 9)) << "capacity one: the newer key evicts the older";
  ASSERT_TRUE(cache.lookup_page(2, "", 0, 0, 9));

  // A search that started before a clear finishes but leaves the cache empty.
  const std::uint64_t before = cache.generation();
  cache.clear_results();
  EXPECT_FALSE(cache.lookup_page(2, "", 0, 0, 9));
  // The generation was read before clear_results, so this store is dropped. The same key stored
  // below with the current generation is kept, which shows that the generation alone made the
  // difference.
  cache.store(before, 3, {std::nullopt, std::make_shared<const HitList>(hits_of(3)), "", 0});
  EXPECT_FALSE(cache.lookup_page(3, "", 0, 0, 9));
  cache.store(cache.generation(), 3, {std::nullopt, std::make_shared<const HitList>(hits_of(3)), "", 0});
  EXPECT_TRUE(cache.lookup_page(3, "", 0, 0, 9));
}

// A hit must be the same search on the same index: two requests whose keys collide, or a lookup
// after the index changed (a cached slot may be free or reused now), miss.
TEST(SearchResultCacheTest, HitNeedsTheSameRequestTextAndIndexState) {
  SearchResultCache cache;
  cache.store(cache.generation(), 7,
              {std::nullopt, std::make_shared<const HitList>(hits_of(5)), "{\"search_content\":\"a\"}", 41});
  EXPECT_TRUE(cache.lookup_page(7, "{\"search_content\":\"a\"}", 41, 0, 9));
  EXPECT_FALSE(cache.lookup_page(7, "{\"search_content\":\"b\"}", 41, 0, 9)) << "same key, other request";
  EXPECT_FALSE(cache.lookup_page(7, "{\"search_content\":\"a\"}", 42, 0, 9)) << "the index changed since";
  EXPECT_FALSE(cache.lookup_hits(7, "{\"search_content\":\"a\"}", 42));
  EXPECT_TRUE(cache.lookup_hits(7, "{\"search_content\":\"a\"}", 41));
}

TEST(SearchResultCacheTest, RefinementSeesOnlyEntriesWithRefineInfoThatPassTheCheck) {
  SearchResultCache cache;
  // The literal 0 works because a fresh cache starts at generation 0. This entry has no refine
  // info, so even a predicate that accepts everything finds nothing.
  cache.store(0, 1, {std::nullopt, std::make_shared<const HitList>(hits_of(3)), "", 0});
  EXPECT_FALSE(cache.latest_for_refinement([](const RefineInfo&, std::size_t) { return true; }));
  RefineInfo info;
  info.search_text = "re";
  cache.store(0, 2, {info, std::make_shared<const HitList>(hits_of(3)), "", 0});
  EXPECT_FALSE(cache.latest_for_refinement([](const RefineInfo&, std::size_t n) { return n > 3; }));
  auto hits = cache.latest_for_refinement(
      [](const RefineInfo& r, std::size_t n) { return r.search_text == "re" && n == 3; });
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 3u);
}

TEST(CacheForTest, KnowsTwoScopes) {
  EXPECT_NE(cache_for("search"), nullptr);
  EXPECT_NE(cache_for("quick_launcher"), nullptr);
  EXPECT_NE(cache_for("search"), cache_for("quick_launcher"));
  // Repeated calls return the same cache object, so its contents carry over between callers in the
  // process.
  EXPECT_EQ(cache_for("search"), cache_for("search"));
  EXPECT_EQ(cache_for("content_search"), nullptr);
}

}  // namespace
}  // namespace vandrelle::com::search
