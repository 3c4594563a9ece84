/*
 * Runs search requests through the highlighter and compares the flat start/end lists it returns
 * with lists worked out by hand. Most tests build a request, let it be decoded and built into a
 * highlighter, make a scratch from that same highlighter and then mark one text or a batch of
 * rows. Others call the inner steps directly: the mapped text transforms, the merging of spans and
 * the regex cache. The last test uses the name scanner as the reference instead of fixed answers.
 */
#include "core/search/highlight/highlighter.hpp"

#include <random>

#include <gtest/gtest.h>

#include "core/records/search_request.hpp"
#include "core/search/matcher/name_scanner.hpp"

namespace vandrelle::search::highlight {
namespace {

using List = std::vector<std::uint32_t>;

// Searches by name unless the test changes the returned struct, so by default the query's ranges
// fall on the name.
records::SearchReqJson request(std::string query, std::string mode = "wildcard") {
  records::SearchReqJson r;
  r.mode = std::move(mode);
  r.search_content = std::move(query);
  r.search_by = "name";
  return r;
}

// An empty list means either that no highlighter was built or that it found nothing; tests that
// must tell the two apart check the optional themselves.
List name_ranges(const records::SearchReqJson& r, std::string_view name,
                 HighlightMode range = HighlightMode::match) {
  auto h = build_request_highlighter(decode_search_query(r), range, false);
  if (!h) return {};
  auto scratch = make_highlight_scratch(*h);
  return highlight_result_text(*h, name, false, scratch);
}

TEST(HighlighterTest, RangesTable) {
  // The flags are given by position: prefix, suffix, whole word and ignored accents are the first
  // four, ignored whitespace the last. Reordering the fields of the struct would silently change
  // what the rows below test.
  const records::WildcardParam word{false, false, true, false, false, false};
  const records::WildcardParam prefix{true, false, false, false, false, false};
  const records::WildcardParam suffix{false, true, false, false, false, false};
  const records::WildcardParam ws{false, false, false, false, false, true};
  const records::WildcardParam marks{false, false, false, true, false, false};
  struct Case {
    std::string query;
    std::string mode;
    std::optional<records::WildcardParam> options;
    bool case_sensitive;
    HighlightMode range;
    std::string name;
    List expect;
  };
  // In "my report.txt" the term "rep*t" starts at 3 and the star stops at the nearest "t", so
  // match mode gives 3 to 9, while literal mode leaves out the "or" under the star and gives 3 to
  // 6 and 8 to 9. For whole words, "_" and a digit count as boundaries but a letter does not:
  // "file" is marked in "my_file2" and not in "profile". With whitespace ignored, the range still
  // spans the skipped space.
  const Case cases[] = {
      {"rep*t", "wildcard", {}, false, HighlightMode::match, "my report.txt", {3, 9}},
      {"rep*t", "wildcard", {}, false, HighlightMode::literal, "my report.txt", {3, 6, 8, 9}},
      {"r?p", "wildcard", {}, false, HighlightMode::literal, "rep", {0, 1, 2, 3}},
      {"<not>tmp<and>log", "wildcard", {}, false, HighlightMode::match, "tmp.log", {4, 7}},
      {"RE", "wildcard", {}, false, HighlightMode::match, "Readme", {0, 2}},
      {"RE", "wildcard", {}, true, HighlightMode::match, "Readme", {}},
      {"re", "wildcard", {}, false, HighlightMode::match, "\U0001F600Readme", {2, 4}},  // outside the BMP
                                                                                        // counts 2
      {"ab<and>bc", "wildcard", {}, false, HighlightMode::match, "abc", {0, 3}},
      {"a<or>b", "wildcard", {}, false, HighlightMode::match, "ab", {0, 2}},  // touching ranges merge
      {"o", "wildcard", {}, false, HighlightMode::match, "foo boo", {1, 3, 5, 7}},
      {"a+", "regex", {}, false, HighlightMode::match, "baaa", {1, 4}},
      {"[", "regex", {}, false, HighlightMode::match, "[", {}},  // does not compile: no ranges
      {"file", "wildcard", word, false, HighlightMode::match, "profile my_file2", {11, 15}},
      {"re", "wildcard", prefix, false, HighlightMode::match, "re re", {0, 2}},
      {"re", "wildcard", suffix, false, HighlightMode::match, "re re", {3, 5}},
      {"myfile", "wildcard", ws, false, HighlightMode::match, "my file.txt", {0, 7}},
      {"e", "wildcard", {}, false, HighlightMode::match, "e\u0301x", {0, 2}},  // extends over the mark
      {"**", "wildcard", {}, false, HighlightMode::match, "abc", {}},
      {"é", "wildcard", {}, false, HighlightMode::match, "CAFÉ", {3, 4}},
      // Ignoring accents, the typed marks go as the name's do.
      {"résumé", "wildcard", marks, false, HighlightMode::match, "my resume.pdf", {3, 9}},
      {"cafe", "wildcard", marks, false, HighlightMode::match, "Café.txt", {0, 4}},
      {"Größe", "wildcard", marks, false, HighlightMode::match, "Größenübersicht", {0, 5}},
      {"rés", "regex", marks, false, HighlightMode::match, "Résumé", {0, 3}},
  };
  for (const Case& c : cases) {
    auto r = request(c.query, c.mode);
    r.wildcard_param = c.options;
    r.case_sensitive = c.case_sensitive;
    EXPECT_EQ(name_ranges(r, c.name, c.range), c.expect) << c.query << " ~ " << c.name;
  }
}

TEST(HighlighterTest, TargetsAndApplication) {
  // The match covers eight letters of the pinyin rendering, but the list counts the two characters
  // they came from.
  auto pinyin = request("zhongwen");
  pinyin.content_plugin = std::vector<std::string>{"pinyin"};
  EXPECT_EQ(name_ranges(pinyin, "a中文b.txt"), (List{1, 3}));
  // The initials of the two characters are "zw", so "w" marks the second one only.
  auto initials = request("w");
  initials.content_plugin = std::vector<std::string>{"pinyin_first_letter"};
  EXPECT_EQ(name_ranges(initials, "中文"), (List{1, 2}));

  // Query and path filter both mark the path: "home" at 1 to 5 and "docs" at 6 to 10. The
  // separator at 5 keeps them two ranges.
  auto by_path = request("docs");
  by_path.search_by = "full_path";
  by_path.path = "home";
  auto h = build_request_highlighter(decode_search_query(by_path), HighlightMode::match, false);
  ASSERT_TRUE(h.has_value());
  // The first row's name equals the query, so its empty name list below shows that names were left
  // out, not that nothing matched.
  const RowTexts rows[] = {{"docs", "/home/docs"}, {"zzz", "/zzz"}};
  auto out = highlight_result_rows(*h, rows);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[0].has_value());
  EXPECT_TRUE(out[0]->name.empty());  // a full-path search marks only the path
  EXPECT_EQ(out[0]->full_path, (List{1, 5, 6, 10}));
  EXPECT_FALSE(out[1].has_value());  // nothing matched: no highlight at all

  auto forced =
      build_request_highlighter(decode_search_query(by_path), HighlightMode::match, /*force_name=*/true);
  auto forced_out = highlight_result_rows(*forced, rows);
  EXPECT_EQ(forced_out[0]->name, (List{0, 4}));
  // An empty query, or one of wildcards only, gives no highlighter at all, so callers must test
  // the optional before using it.
  EXPECT_FALSE(
      build_request_highlighter(decode_search_query(request("")), HighlightMode::match, false).has_value());
  EXPECT_FALSE(build_request_highlighter(decode_search_query(request("*?*")), HighlightMode::match, false)
                   .has_value());
}

TEST(HighlighterTest, SizeLimitsAndManyRows) {
  auto h = build_request_highlighter(decode_search_query(request("a")), HighlightMode::match, false);
  ASSERT_TRUE(h.has_value());
  auto scratch = make_highlight_scratch(*h);
  // Each of these characters takes three bytes but one UTF-16 unit. The longer text below has 8193
  // units and 24577 bytes, so it passes both limits; the ASCII texts after it cross the UTF-16
  // limit alone.
  std::string han;
  for (int i = 0; i < 8191; ++i) han += "中";
  EXPECT_EQ(highlight_result_text(*h, han + "a", false, scratch), (List{8191, 8192}));  // 8192 units
  EXPECT_TRUE(highlight_result_text(*h, han + "中a", false, scratch).empty());          // 8193 units
  EXPECT_FALSE(highlight_result_text(*h, std::string(8192, 'a'), false, scratch).empty());
  EXPECT_TRUE(highlight_result_text(*h, std::string(8193, 'a'), false, scratch).empty());
  EXPECT_EQ(highlight_result_text(*h, std::string(600, 'a'), false, scratch).size(), 2u);  // merged into one

  // The rows hold views into these strings, so the vector gets its full size first: growing it
  // later could move the strings and leave the views dangling.
  std::vector<std::string> names(250);
  std::vector<RowTexts> rows;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The offset changes from row to row, so most results stored under a wrong index show up: row
    // 13 expects 6 to 7, row 14 expects 0 to 1.
    names[i] = std::string(i % 7, 'x') + "a";
    rows.push_back({names[i], ""});
  }
  auto out = highlight_result_rows(*h, rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(out[i].has_value());
    EXPECT_EQ(out[i]->name, (List{static_cast<std::uint32_t>(i % 7), static_cast<std::uint32_t>(i % 7 + 1)}));
  }
}

TEST(HighlighterTest, RangesAreCappedAndMerged) {
  std::vector<Span> spans;
  // A gap of one unit between spans keeps all 300 from merging, so the cap of 256 ranges decides
  // the size: 512 numbers.
  for (std::uint32_t i = 0; i < 600; i += 2) spans.push_back({i, i + 1});
  List out = merge_highlight_spans(std::string(600, 'x'), spans);
  EXPECT_EQ(out.size(), 512u);
  // The input is unsorted on purpose. 0 to 1 and 1 to 2 touch and become 0 to 2, the empty span at
  // 2 adds nothing, and 3 to 5 overlaps 4 to 6.
  EXPECT_EQ(merge_highlight_spans("abcdef", {{3, 5}, {0, 1}, {1, 2}, {4, 6}, {2, 2}}), (List{0, 2, 3, 6}));
}

TEST(HighlighterTest, MappedTransformsKeepOrigins) {
  // One input character becomes two code points here, and both point back to index 0, so a hit on
  // either marks the whole character.
  MappedText m = lowercase_mapped(mapped_identity("İA"));
  EXPECT_EQ(m.cps, (std::vector<char32_t>{U'i', 0x0307, U'a'}));
  EXPECT_EQ(m.map, (std::vector<std::uint32_t>{0, 0, 1}));
  // The dropped "-" and space leave gaps in the map (0, 2, 4), which is how later ranges still
  // land on the right characters.
  MappedText n = normalize_mapped(mapped_identity("é-x y"), {false, false, false, true, true, true});
  EXPECT_EQ(n.cps, (std::vector<char32_t>{U'e', U'x', U'y'}));
  EXPECT_EQ(n.map, (std::vector<std::uint32_t>{0, 2, 4}));
}

TEST(HighlighterTest, RegexCacheKeepsDatabasesAlive) {
  auto first = build_regex_highlighter("x+y", false);
  ASSERT_TRUE(first.has_value());
  // Twenty other patterns are more than the cache's 8 places, so "x+y" is pushed out.
  for (int i = 0; i < 20; ++i) build_regex_highlighter("p" + std::to_string(i), false);
  // The entry was dropped from the cache, but the highlighter still owns its database.
  auto scratch = first->regex->make_scratch("scratch");
  ASSERT_TRUE(scratch.has_value());
  std::vector<Span> spans;
  highlight_text_spans(*first, mapped_identity("axxy"), HighlightMode::match, TermFilter::kAll, &*scratch,
                       spans);
  EXPECT_EQ(merge_highlight_spans("axxy", spans), (List{1, 4}));
  EXPECT_FALSE(build_regex_highlighter("(", false).has_value());
  EXPECT_FALSE(build_regex_highlighter("(", false).has_value());  // the failure is cached too
}

}  // namespace
}  // namespace vandrelle::search::highlight

namespace vandrelle::search::highlight {
namespace {

// A text is marked exactly when the name matcher accepts it: random single terms with random
// wildcard options and case, compared with the scanner over the same names.
TEST(HighlighterTest, MarksExactlyWhatTheMatcherAccepts) {
  constexpr std::uint32_t kSeed = 7331;
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  std::mt19937 rng(kSeed);
  // The two wildcards must stay last: text() leaves them out of names by cutting two from the
  // size.
  const std::vector<std::string> alphabet = {"a", "b", "A", "B", "x",  "1", " ",
                                             ".", "_", "é", "É", "中", "?", "*"};
  // A plain remainder instead of a standard distribution, whose results differ between library
  // implementations; the same seed thus gives the same terms and names everywhere.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto text = [&](std::size_t len, bool wild) {
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s += alphabet[pick(wild ? alphabet.size() : alphabet.size() - 2)];
    return s;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back(text(1 + pick(10), false));
  int compared = 0;
  for (int q = 0; q < 600; ++q) {
    const std::string term = text(1 + pick(4), true);
    // Such a term gives no highlighter, although the matcher may accept names with it, so the two
    // cannot be compared.
    if (term.find_first_not_of("*?") == std::string::npos) continue;
    WildcardOptions options{pick(3) == 0, pick(3) == 0, pick(3) == 0, false, false, false};
    const bool case_sensitive = pick(2) == 0;
    auto scanner = search::matcher::compile_name_scanner(term, QueryMode::wildcard, options, case_sensitive);
    if (!scanner) continue;  // patterns matching the empty text
    auto scratch = scanner->make_scratch().value();
    auto h = build_term_highlighter(term, case_sensitive, options, false);
    ASSERT_TRUE(h.has_value()) << term;
    for (const std::string& name : names) {
      const bool matched = scanner->is_match(scratch, name).value();
      std::vector<Span> spans;
      // The name goes in unchanged, so case has to be handled by the highlighter itself. A term
      // highlighter runs no regex and needs no scratch. Only whether a span comes out is compared,
      // not where it lies.
      highlight_text_spans(*h, mapped_identity(name), HighlightMode::match, TermFilter::kAll, nullptr, spans);
      ASSERT_EQ(!spans.empty(), matched)
          << "term \"" << term << "\" name \"" << name << "\" cs=" << case_sensitive
          << " prefix=" << options.match_prefix << " suffix=" << options.match_suffix
          << " word=" << options.match_whole_word;
      ++compared;
    }
  }
  // Guards against the skips above quietly emptying the test; without any skip there would be
  // 120000 comparisons.
  EXPECT_GT(compared, 50000);
}

}  // namespace
}  // namespace vandrelle::search::highlight
