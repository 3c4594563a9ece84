/*
 * Pins how bookmarks from several sources become one ranked list of hits. A query text is compiled
 * first, then matched against the items of each source; items with the same address key merge into
 * one hit, whose score combines match quality with boosts. The tests call this chain through
 * rank(), and call the address, label and comparison functions directly where a rule can be shown
 * alone. Expected scores are written as formulas so that each factor stays visible.
 */
#include "core/com/bookmarks/ranking.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vandrelle::com::bookmarks {
namespace {

using records::BookmarkItem;
using records::BookmarkSortBy;
using records::BrowserKind;
using records::FolderRoot;

// The profile name is the same for each source, so tests tell sources apart by id and browser.
records::BookmarkSource source(std::string id, BrowserKind kind = BrowserKind::kChrome,
                               bool last_used = false) {
  records::BookmarkSource s;
  s.id = std::move(id);
  s.browser = kind;
  s.browser_label = kind == BrowserKind::kFirefox ? "Firefox" : "Chrome";
  s.profile_name = "P";
  s.is_last_used_profile = last_used;
  return s;
}
// Both dates default to absent, which lets a test leave the recency boost out of a score.
BookmarkItem item(std::string title, std::string url, std::optional<std::int64_t> added = {},
                  std::optional<std::int64_t> used = {}) {
  BookmarkItem i;
  i.title = std::move(title);
  i.url = std::move(url);
  i.date_added_ms = added;
  i.last_used_ms = used;
  return i;
}
// Compiles and ranks in one step. A query that cannot be used does not fail here; it shows as an
// empty result.
std::vector<BookmarkHit> rank(const std::vector<RankEntry>& entries, std::string_view query,
                              RankParams params = {}, QueryOptions options = {}) {
  return rank_bookmarks(entries, compile_bookmark_query(query, options), params);
}

// The score is a position factor times (0.7 + 0.3 * coverage), where coverage is the term's length
// over the title's. The factor is 1.0 at the start of the title, 0.85 at the start of a later word
// and 0.6 inside a word. For "ex" this gives about 0.786, 0.646 and 0.492.
TEST(BookmarkRankingTest, WorkedExampleScores) {
  // One source, no last use, a three-letter domain the term does not match, search_by all.
  const std::vector<RankEntry> entries = {
      {source("s"),
       {item("Example", "https://abc/1"), item("An example", "https://abc/2"),
        item("Index", "https://abc/3")}}};
  const auto hits = rank(entries, "ex");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].title, "Example");
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0 * (0.7 + 0.3 * 2.0 / 7));
  EXPECT_EQ(hits[1].title, "An example");
  EXPECT_DOUBLE_EQ(hits[1].score, 0.85 * (0.7 + 0.3 * 2.0 / 10));
  EXPECT_EQ(hits[2].title, "Index");
  EXPECT_DOUBLE_EQ(hits[2].score, 0.6 * (0.7 + 0.3 * 2.0 / 5));
}

TEST(BookmarkRankingTest, GroupsByAddressKeyAndBoostsSharedAndRecentHits) {
  const std::int64_t now = 1'800'000'000'000;
  const std::vector<RankEntry> entries = {
      {source("a"),
       {item("News", "https://www.News.example:443/x/#top", 10, now), item("Other", "http://x.example/p")}},
      {source("b", BrowserKind::kFirefox),
       {item("News site", "HTTP://user@www.news.example/x//", 5, now - 30 * 86400000LL)}}};
  RankParams params;
  params.now_ms = now;
  const auto hits = rank(entries, "news", params);
  ASSERT_EQ(hits.size(), 1u);
  const auto& h = hits[0];
  EXPECT_EQ(h.source_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.occurrences.size(), 2u);
  EXPECT_EQ(h.title, "News site");                          // the longest title
  EXPECT_EQ(h.url, "https://www.News.example:443/x/#top");  // the most recently used
  EXPECT_EQ(h.preferred_source_id, "a");
  EXPECT_EQ(h.domain, "news.example");
  // The earlier of the two added dates, 10 and 5, while the last use below is the later of its
  // two.
  EXPECT_EQ(h.date_added_ms, 5);
  EXPECT_EQ(h.last_used_ms, now);
  // Title and domain both match at their start; coverage 4 / max(9, 12).
  const double relevance = 1.0 * (0.7 + 0.3 * 4.0 / 12);
  // Relevance is 0.7 + 0.1 = 0.8. Two sources share the address, which adds 0.15 * ln 2, about
  // 0.104, and a last use at now adds the full 0.25. The result is about 0.8 * 1.354 = 1.083.
  EXPECT_DOUBLE_EQ(h.score, relevance * (1 + 0.15 * std::log(2.0) + 0.25));
}

// Keys decide which bookmarks merge, so they may drop only what does not change the page meant. A
// port goes when it is the default of the scheme as written: 443 with https, 80 with http, 21 with
// ftp. Port 80 on https stays, and so does the bare colon of an empty port.
TEST(BookmarkRankingTest, AddressKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Example.COM:443/a/", "http://example.com/a"},
      {"http://example.com:80/a#frag", "http://example.com/a"},
      {"https://example.com:80/a", "http://example.com:80/a"},
      {"FTP://u:p@Host:21/", "ftp://host"},
      {"  http://[::1]:8080/x  ", "http://[::1]:8080/x"},
      {"about:blank#x/", "about:blank"},
      {"no-scheme///", "no-scheme"},
      {"http://host:/p", "http://host:/p"},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(url_key(url), key) << url;
  const std::vector<std::pair<std::string, std::string>> domains = {
      {"https://WWW.Example.com/x", "example.com"},
      {"https://www./", ""},
      {"https://u@www.x.org:8/", "x.org"},
      {"http://[::1]:80/", "[::1]"},
      {"example.com/x", ""},
      {"https://www/", "www"}};
  for (const auto& [url, d] : domains) EXPECT_EQ(bookmark_domain(url), d) << url;
}

// A compiled query has one of several outcomes: no query for blank text, unusable for more than 64
// terms, an error for a bad regex, or terms. Callers must tell them apart, because the unusable
// kind matches nothing.
TEST(BookmarkRankingTest, QueryCompileOutcomes) {
  EXPECT_TRUE(std::holds_alternative<NoQuery>(compile_bookmark_query("  \t", {})));
  std::string many;
  // Joins t0 to t64, which is 65 terms and one over the limit.
  for (int i = 0; i < 65; ++i) many += fmt::format("{}t{}", i ? "<or>" : "", i);
  EXPECT_TRUE(std::holds_alternative<UnusableQuery>(compile_bookmark_query(many, {})));
  // Cutting at the last separator leaves t0 to t63, exactly 64 terms.
  const std::string sixty_four = many.substr(0, many.rfind("<or>"));
  ASSERT_TRUE(has_terms(compile_bookmark_query(sixty_four, {})));
  QueryOptions regex;
  regex.mode = records::BookmarkMatchMode::kRegex;
  const auto bad = compile_bookmark_query("(unclosed", regex);
  ASSERT_TRUE(std::holds_alternative<QueryCompileError>(bad));
  EXPECT_FALSE(std::get<QueryCompileError>(bad).message.empty());
  // Runs of '*' are one '*'; a term of stars alone matches everything.
  for (auto q : {"*", "**", "***", "a**b", "**x**"})
    EXPECT_TRUE(has_terms(compile_bookmark_query(q, {}))) << q;
  const std::vector<RankEntry> entries = {{source("s"), {item("alpha beta", "https://q.example/")}}};
  EXPECT_EQ(rank(entries, "**").size(), 1u);
  EXPECT_EQ(rank(entries, "a**b").size(), 1u);
  EXPECT_EQ(rank(entries, many).size(), 0u);
  // This one compiles, but none of its terms occurs in the item, so the result is empty for
  // another reason than the line above.
  EXPECT_EQ(rank(entries, sixty_four).size(), 0u);
  const std::string sixty_three = sixty_four.substr(0, sixty_four.rfind("<or>"));
  // 63 terms and "alpha" make 64, and the last term matches. With 64 before it, "alpha" is the
  // 65th, and the whole query matches nothing although that term alone would.
  EXPECT_EQ(rank(entries, sixty_three + "<or>alpha").size(), 1u);
  EXPECT_EQ(rank(entries, sixty_four + "<or>alpha").size(), 0u);
}

// Shows which texts a term is tried against. The search field picks the title, address or folder,
// and the romanised forms of a title count only when the plugin list names them.
TEST(BookmarkRankingTest, FieldChoiceExpressionsAndPinyin) {
  BookmarkItem zh = item("中文网站", "https://zh.example/");
  zh.title_pinyin = "zhongwenwangzhan";
  zh.title_initials = "zwwz";
  BookmarkItem folder = item("Plain", "https://p.example/path-term");
  folder.folder_root = FolderRoot::kBookmarkBar;
  folder.folder_path = "Work";
  const std::vector<RankEntry> entries = {{source("s"), {zh, folder}}};
  // Returns the titles of the hits in rank order. Leaving out the plugin list passes an empty
  // optional to match_sets_of, which is the case without romanised matching.
  auto titles = [&](std::string_view q, records::BookmarkSearchBy by,
                    std::optional<std::vector<std::string>> plugin = {}) {
    RankParams p;
    p.match_sets = match_sets_of(plugin);
    QueryOptions o;
    o.search_by = by;
    std::vector<std::string> out;
    for (const auto& h : rank(entries, q, p, o)) out.push_back(h.title);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(titles("zwwz", records::BookmarkSearchBy::kAll), V{});
  EXPECT_EQ(titles("zwwz", records::BookmarkSearchBy::kAll, V{"pinyin_first_letter"}), V{"中文网站"});
  EXPECT_EQ(titles("zhongwen", records::BookmarkSearchBy::kTitle, V{"pinyin"}), V{"中文网站"});
  // Romanised forms belong to the title, so an address search does not see them even when pinyin
  // is on.
  EXPECT_EQ(titles("zhongwen", records::BookmarkSearchBy::kUrl, V{"pinyin"}), V{});
  // The folder text starts with the label of the root folder, so "bookmarks bar" matches although
  // the item's own path is just "Work".
  EXPECT_EQ(titles("bookmarks bar", records::BookmarkSearchBy::kFolder), V{"Plain"});
  EXPECT_EQ(titles("work", records::BookmarkSearchBy::kTitle), V{});
  EXPECT_EQ(titles("path-term", records::BookmarkSearchBy::kUrl), V{"Plain"});
  // The title matches "plain", but the excluded "work" is found in the folder, since the search
  // covers every field.
  EXPECT_EQ(titles("plain<and><not>work", records::BookmarkSearchBy::kAll), V{});
  EXPECT_EQ(titles("plain<or>zh.example", records::BookmarkSearchBy::kAll).size(), 2u);
}

TEST(BookmarkRankingTest, SortOrders) {
  // Derives the domain and id from the address, so the blank-titled row still has a domain to be
  // sorted by.
  auto hit = [](std::string title, std::string url, double score, std::optional<std::int64_t> added,
                std::optional<std::int64_t> used, std::string folder = "", std::string sources = "") {
    BookmarkHit h;
    h.title = std::move(title);
    h.url = std::move(url);
    h.domain = bookmark_domain(h.url);
    h.id = url_key(h.url);
    h.score = score;
    h.date_added_ms = added;
    h.last_used_ms = used;
    h.folder_text = std::move(folder);
    h.sources_key = std::move(sources);
    return h;
  };
  const std::vector<BookmarkHit> hits = {
      hit("Beta", "https://b.example/", 0.5, 30, std::nullopt, "F2", "Chrome P"),
      hit("alpha", "https://a.example/", 0.9, 10, 50, "F1", "Firefox P"),
      hit("  ", "https://c.example/", 0.5, std::nullopt, std::nullopt, "F3", "Chrome P"),
      hit("Gamma long", "https://g.example/", 0.5, 20, std::nullopt, "F0", "Chrome Q"),
  };
  struct Case {
    BookmarkSortBy by;
    bool asc;
    bool terms;
    std::vector<std::string> urls;
  };
  // With terms, ascending relevance turns round just the score: the three hits at 0.5 stay in the
  // order c, b, g, shortest title first. Without terms relevance gives the same orders as time,
  // where a hit with no date comes last descending and first ascending. Titles compare without
  // regard to case, and the blank title lands between "Beta" and "Gamma long", where its domain
  // c.example belongs.
  const std::vector<Case> cases = {
      {BookmarkSortBy::kRelevance,
       false,
       true,
       {"https://a.example/", "https://c.example/", "https://b.example/", "https://g.example/"}},
      {BookmarkSortBy::kRelevance,
       true,
       true,
       {"https://c.example/", "https://b.example/", "https://g.example/", "https://a.example/"}},
      {BookmarkSortBy::kRelevance,
       false,
       false,
       {"https://a.example/", "https://b.example/", "https://g.example/", "https://c.example/"}},
      {BookmarkSortBy::kRelevance,
       true,
       false,
       {"https://c.example/", "https://g.example/", "https://b.example/", "https://a.example/"}},
      {BookmarkSortBy::kTitle,
       true,
       true,
       {"https://a.example/", "https://b.example/", "https://c.example/", "https://g.example/"}},
      {BookmarkSortBy::kUrl,
       false,
       true,
       {"https://g.example/", "https://c.example/", "https://b.example/", "https://a.example/"}},
      {BookmarkSortBy::kFolder,
       true,
       true,
       {"https://g.example/", "https://a.example/", "https://b.example/", "https://c.example/"}},
      {BookmarkSortBy::kSources,
       true,
       true,
       {"https://b.example/", "https://c.example/", "https://g.example/", "https://a.example/"}},
      {BookmarkSortBy::kTime,
       false,
       true,
       {"https://a.example/", "https://b.example/", "https://g.example/", "https://c.example/"}},
      {BookmarkSortBy::kTime,
       true,
       true,
       {"https://c.example/", "https://g.example/", "https://b.example/", "https://a.example/"}},
  };
  for (const auto& c : cases) {
    auto sorted = hits;
    // A stable sort keeps the input order where the comparison returns 0, which keeps the expected
    // lists fixed.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
      return compare_bookmark_hits(a, b, c.by, c.asc, c.terms) < 0;
    });
    std::vector<std::string> urls;
    for (const auto& h : sorted) urls.push_back(h.url);
    EXPECT_EQ(urls, c.urls) << static_cast<int>(c.by) << " asc " << c.asc << " terms " << c.terms;
  }
  // Equal scores: shorter title, then the default browser, then the later added; "a" before "ab".
  auto x = hit("abc", "https://x/", 1, 1, {}), y = hit("abcd", "https://y/", 1, 9, {});
  EXPECT_LT(compare_bookmark_hits(x, y, BookmarkSortBy::kRelevance, false, true), 0);
  // Makes both titles three characters long, so that the tie passes on to the default browser and,
  // once that is cleared, to the added date of 9 against 1.
  y.title = "abd";
  y.in_default_browser = true;
  EXPECT_GT(compare_bookmark_hits(x, y, BookmarkSortBy::kRelevance, false, true), 0);
  y.in_default_browser = false;
  EXPECT_GT(compare_bookmark_hits(x, y, BookmarkSortBy::kRelevance, false, true), 0);
  // Address and remaining fields are equal, so the id alone decides; a prefix sorts before the
  // longer text.
  auto p = hit("t", "u", 1, {}, {}), q = hit("t", "u", 1, {}, {});
  p.id = "a";
  q.id = "ab";
  EXPECT_LT(compare_hits_by_url_and_id(p, q), 0);
}

// A label is looked up first under the browser and root together, then under the root alone, and a
// blank label counts as missing. So Chrome falls through "   " to the built-in "Bookmarks Bar",
// while Edge finds its own entry.
TEST(BookmarkRankingTest, RootLabels) {
  const std::map<std::string, std::string> labels = {
      {"edge:bookmark_bar", "Favorites"}, {"bookmark_bar", "   "}, {"menu", "Menu!"}};
  EXPECT_EQ(root_label(labels, FolderRoot::kBookmarkBar, BrowserKind::kEdge), "Favorites");
  EXPECT_EQ(root_label(labels, FolderRoot::kBookmarkBar, BrowserKind::kChrome), "Bookmarks Bar");
  EXPECT_EQ(root_label(labels, FolderRoot::kMenu, BrowserKind::kFirefox), "Menu!");
  EXPECT_EQ(root_label({}, FolderRoot::kOther, BrowserKind::kFirefox), "Other Bookmarks");
  EXPECT_EQ(make_folder_text({}, FolderRoot::kMobile, "", BrowserKind::kFirefox), "Mobile Bookmarks");
  // Root label and path are joined with " / ". If one of them is missing, the other stands alone,
  // without a separator.
  EXPECT_EQ(make_folder_text({}, FolderRoot::kMenu, "A / B", BrowserKind::kFirefox),
            "Bookmarks Menu / A / B");
  EXPECT_EQ(make_folder_text({}, std::nullopt, "Bar / X", BrowserKind::kChrome), "Bar / X");
}

}  // namespace
}  // namespace vandrelle::com::bookmarks
