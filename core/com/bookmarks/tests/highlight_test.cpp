#include <gtest/gtest.h>

#include "core/com/bookmarks/bookmark_highlight.hpp"

namespace vandrelle::com::bookmarks {
namespace {

using records::BookmarkSearchBy;
using V = std::vector<std::uint32_t>;

BookmarkHit hit(std::string title, std::string url) {
  BookmarkHit h;
  h.server_name = "here";
  h.title = std::move(title);
  h.url = std::move(url);
  h.domain = bookmark_domain(h.url);
  h.preferred_source_id = "s";
  h.occurrences.push_back({"s", h.title, h.url, records::FolderRoot::kBookmarkBar, "News / Daily", {}, {}});
  return h;
}

std::optional<BookmarkHighlight> one(const BookmarkHit& h, std::string_view query,
                                     BookmarkSearchBy by = BookmarkSearchBy::kAll,
                                     std::optional<std::vector<std::string>> plugin = {},
                                     bool case_sensitive = false, bool with_sources = true) {
  QueryOptions o;
  o.search_by = by;
  o.case_sensitive = case_sensitive;
  auto built = build_bookmark_highlighter(query, o, plugin, true);
  EXPECT_TRUE(built);
  records::BookmarkSource src;
  src.id = "s";
  src.browser = records::BrowserKind::kEdge;
  std::map<std::string, std::vector<records::BookmarkSource>> by_server;
  if (with_sources) by_server["here"] = {src};
  return highlight_bookmarks({h}, *built, by_server, {{"edge:bookmark_bar", "Favorites"}})[0];
}

TEST(BookmarkHighlightTest, AddressPiecesTitleDomainAndFolder) {
  const auto h = hit("Daily news", "https://www.news.example/news/today");
  const auto r = one(h, "news");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, (V{6, 10}));
  // The host after "www." (moved to its place in the address) and the path's word.
  EXPECT_EQ(r->url, (V{12, 16, 25, 29}));
  EXPECT_EQ(r->domain, (V{0, 4}));
  EXPECT_EQ(r->folder_text, "Favorites / News / Daily");
  EXPECT_EQ(r->folder, (V{12, 16}));

  // A wildcard term is found in the whole address only; with the flag on only its literal parts
  // are marked.
  const auto w = one(h, "exa*e/n");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url, (V{17, 20, 23, 26}));
  EXPECT_TRUE(w->title.empty());
}

TEST(BookmarkHighlightTest, FieldChoiceAndLimits) {
  const auto h = hit("Daily news", "https://news.example/");
  const auto t = one(h, "news", BookmarkSearchBy::kTitle);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->url.empty() && t->domain.empty() && t->folder.empty());
  const auto u = one(h, "news", BookmarkSearchBy::kUrl);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->title.empty() && u->folder.empty());
  EXPECT_EQ(u->domain, (V{0, 4}));
  const auto f = one(h, "daily", BookmarkSearchBy::kFolder, {}, false, /*with_sources=*/false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->folder_text, "News / Daily");  // no source list for the server: the raw path
  EXPECT_FALSE(one(h, "nowhere"));

  // Upper case with a case-sensitive search never marks the domain (always folded).
  const auto cs = one(h, "NEWS", BookmarkSearchBy::kAll, {}, /*case_sensitive=*/true);
  EXPECT_FALSE(cs);

  // Characters outside the BMP count two units; texts over the limits get nothing.
  const auto emoji = one(hit("\xF0\x9F\x98\x80news", "x"), "news", BookmarkSearchBy::kTitle);
  ASSERT_TRUE(emoji);
  EXPECT_EQ(emoji->title, (V{2, 6}));
  EXPECT_FALSE(one(hit(std::string(24573, 'a') + "news", "x"), "news", BookmarkSearchBy::kTitle));
  EXPECT_TRUE(one(hit(std::string(8188, 'a') + "news", "x"), "news", BookmarkSearchBy::kTitle));
  EXPECT_FALSE(one(hit(std::string(8189, 'a') + "news", "x"), "news", BookmarkSearchBy::kTitle));
}

TEST(BookmarkHighlightTest, PinyinOnlyMarksTitles) {
  auto h = hit("中文 news", "https://zh.example/news");
  const auto r = one(h, "zhongwen", BookmarkSearchBy::kAll, std::vector<std::string>{"pinyin"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, (V{0, 2}));
  EXPECT_TRUE(r->url.empty() && r->domain.empty() && r->folder.empty());
  // The pinyin form keeps the ASCII run, so the title's word is still found; the address is not.
  const auto ascii = one(h, "news", BookmarkSearchBy::kAll, std::vector<std::string>{"pinyin"});
  ASSERT_TRUE(ascii);
  EXPECT_EQ(ascii->title, (V{3, 7}));
  EXPECT_TRUE(ascii->url.empty());
}

}  // namespace
}  // namespace vandrelle::com::bookmarks
