#include "core/search/matcher/name_filter.hpp"

#include <gtest/gtest.h>

#include "core/records/search_request.hpp"

namespace vandrelle::search::matcher {
namespace {

records::SearchReqJson request(std::string query) {
  records::SearchReqJson r;
  r.mode = "wildcard";
  r.search_content = std::move(query);
  r.search_by = "name";
  return r;
}

EntryView file(std::string_view name, std::uint64_t size = 0, std::uint64_t modified = 0,
               std::uint8_t drive = 0) {
  return {drive, name, false, size, modified};
}
EntryView folder(std::string_view name) { return {0, name, true, 0, 0}; }

// Runs the filter the way the index scan does: main form, or the one-character form.
class Filter {
 public:
  explicit Filter(const records::SearchReqJson& r, bool single = false) {
    if (single) {
      filter_ = NameFilter::compile_single_char(decode_search_query(r));
    } else {
      auto f = NameFilter::compile(decode_search_query(r));
      EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
      if (f) filter_ = std::move(*f);
    }
    if (filter_) scratch_.emplace(filter_->make_scratch().value());
  }
  bool empty_result() const { return !filter_; }
  bool operator()(const EntryView& e, std::string_view path = "/x") {
    if (!filter_) return false;
    auto m = entry_matches(*filter_, *scratch_, e, [&] { return path; });
    EXPECT_TRUE(m.has_value());
    return m.value_or(false);
  }

 private:
  std::optional<NameFilter> filter_;
  std::optional<MatchScratch> scratch_;
};

TEST(NameFilterTest, KindExtensionSizeAndDateBounds) {
  auto r = request("*");
  r.ext = std::vector<std::string>{"PDF"};
  Filter kind0(r);
  EXPECT_TRUE(kind0(file("a.txt")));
  EXPECT_TRUE(kind0(folder("dir")));
  r.kind = 2;
  Filter kind2(r);
  EXPECT_TRUE(kind2(file("Report.PDF")));
  EXPECT_TRUE(kind2(file("x.pdf")));
  EXPECT_FALSE(kind2(file("x.pdf.txt")));
  EXPECT_FALSE(kind2(folder("dir.pdf")));
  r.kind = 1;
  Filter kind1(r);
  EXPECT_TRUE(kind1(folder("dir")));
  EXPECT_FALSE(kind1(file("a.pdf")));
  r.kind = 7;  // unknown kinds count as 0
  Filter kind7(r);
  EXPECT_TRUE(kind7(file("a.txt")));

  auto b = request("*");
  b.size_left = 10;
  b.size_right = 10;
  b.modified_left = 100;
  b.modified_right = 200;
  Filter bounds(b);
  EXPECT_TRUE(bounds(file("a", 10, 100)));
  EXPECT_TRUE(bounds(file("a", 10, 200)));
  EXPECT_FALSE(bounds(file("a", 9, 150)));
  EXPECT_FALSE(bounds(file("a", 11, 150)));
  EXPECT_FALSE(bounds(file("a", 10, 99)));
  EXPECT_FALSE(bounds(file("a", 10, 201)));
}

TEST(NameFilterTest, ExtensionInSet) {
  const std::unordered_set<std::string> set{"pdf", "gz", "", "ü"};
  struct Case {
    std::string_view name;
    bool expect;
  };
  const Case cases[] = {{"Report.PDF", true}, {"archive.tar.gz", true}, {".bashrc", true}, {"Makefile", true},
                        {"..", true},         {"a.txt", false},         {"x.Ü", true},     {"a.", true}};
  for (const Case& c : cases) EXPECT_EQ(extension_in_set(c.name, set), c.expect) << c.name;
  EXPECT_FALSE(extension_in_set("Makefile", {"pdf"}));
}

TEST(NameFilterTest, DrivesAndTargets) {
  auto r = request("a");
  r.drive_scope = records::DriveScopeJson{{}, false};
  EXPECT_TRUE(Filter(r).empty_result());
  EXPECT_TRUE(Filter(r, /*single=*/true).empty_result());
  r.drive_scope = records::DriveScopeJson{{2}, false};
  Filter drive2(r);
  EXPECT_TRUE(drive2(file("abc", 0, 0, 2)));
  EXPECT_FALSE(drive2(file("abc", 0, 0, 1)));

  auto t = request("zhong");
  t.content_plugin = std::vector<std::string>{};
  EXPECT_FALSE(Filter(t)(file("zhong")));  // an empty list: no target
  t.content_plugin = std::vector<std::string>{"pinyin"};
  Filter pinyin(t);
  EXPECT_TRUE(pinyin(file("中文.txt")));
  EXPECT_FALSE(pinyin(file("文.txt")));
  auto i = request("zw");
  i.content_plugin = std::vector<std::string>{"pinyin_first_letter", "unknown"};
  Filter initials(i);
  EXPECT_TRUE(initials(file("中文.txt")));
  EXPECT_TRUE(initials(file("zw")));  // the initials of an ASCII name are the name itself

  auto other = request("a");
  other.search_by = "size";
  EXPECT_FALSE(Filter(other)(file("abc")));
  auto full = request("docs");
  full.search_by = "full_path";
  Filter by_path(full);
  EXPECT_TRUE(by_path(file("x.txt"), "/home/docs/x.txt"));
  EXPECT_FALSE(by_path(file("docs"), "/home/x"));
}

TEST(NameFilterTest, TextOptionsRewriteTheEntryText) {
  struct Case {
    records::WildcardParam options;
    std::string_view query;
    std::string_view name;
    bool expect;
  };
  const records::WildcardParam ws{false, false, false, false, false, true};
  const records::WildcardParam punct{false, false, false, false, true, false};
  const records::WildcardParam marks{false, false, false, true, false, false};
  const records::WildcardParam none{};
  const Case cases[] = {
      {ws, "myfile", "my file.txt", true},
      {none, "myfile", "my file.txt", false},
      {punct, "myfile", "my-file.txt", true},
      {punct, "my$file", "my$file", true},  // symbols stay
      {punct, "myfile", "my$file", false},
      {marks, "cafe", "Café.txt", true},
      {none, "cafe", "Café.txt", false},
      {ws, "ab", "a\u3000b", true},
      // Both sides decompose: the syllable typed is the name's first syllable.
      {marks, "한", "한글", true},
  };
  for (const Case& c : cases) {
    auto r = request(std::string(c.query));
    r.wildcard_param = c.options;
    EXPECT_EQ(Filter(r)(file(c.name)), c.expect) << c.query << " ~ " << c.name;
  }
  std::string buffer;
  const std::string_view plain = "plain.txt";
  const WildcardOptions spaces{false, false, false, false, false, true};
  EXPECT_EQ(normalize_for_match(plain, spaces, buffer).data(), plain.data());  // unchanged, no copy
}

// "Ignore accents" folds what is typed as it folds the names: accented names typed with or
// without their marks, precomposed or with combining marks, in either case, with the option on;
// with it off only the spelling as written (up to case) matches.
TEST(NameFilterTest, IgnoreAccentsFoldsTheTypedTextToo) {
  const std::string_view names[] = {"Résumé 2024.pdf",     "resume.txt",         "Système.conf",
                                    "Größenübersicht.ods", "Cafe\u0301 noir.md", "Straße.txt"};
  struct Case {
    std::string_view query;
    bool ignore_accents;
    std::vector<std::string_view> found;
  };
  const Case cases[] = {
      {"résumé", true, {"Résumé 2024.pdf", "resume.txt"}},
      {"RÉSUMÉ", true, {"Résumé 2024.pdf", "resume.txt"}},
      {"resume", true, {"Résumé 2024.pdf", "resume.txt"}},
      {"re\u0301sume\u0301", true, {"Résumé 2024.pdf", "resume.txt"}},
      {"Système", true, {"Système.conf"}},
      {"systeme", true, {"Système.conf"}},
      {"Größenübersicht", true, {"Größenübersicht.ods"}},
      {"grossenubersicht", true, {}},  // "ß" is a letter of its own, not a "s" with a mark
      {"café", true, {"Cafe\u0301 noir.md"}},
      {"Straße", true, {"Straße.txt"}},
      {"résumé<and>pdf", true, {"Résumé 2024.pdf"}},
      {"r?sum?", true, {"Résumé 2024.pdf", "resume.txt"}},
      {"résumé", false, {"Résumé 2024.pdf"}},
      {"resume", false, {"resume.txt"}},
      {"Système", false, {"Système.conf"}},
      {"Größenübersicht", false, {"Größenübersicht.ods"}},
      {"café", false, {}},  // the name's "e" and combining acute are not the typed "é"
  };
  for (const Case& c : cases) {
    auto r = request(std::string(c.query));
    r.wildcard_param = records::WildcardParam{false, false, false, c.ignore_accents, false, false};
    Filter match(r);
    std::vector<std::string_view> found;
    for (std::string_view name : names)
      if (match(file(name))) found.push_back(name);
    EXPECT_EQ(found, c.found) << c.query << (c.ignore_accents ? " ignoring accents" : "");
  }
  // The regular-expression form folds its pattern the same way.
  auto regex = request("^rés");
  regex.mode = "regex";
  regex.wildcard_param = records::WildcardParam{false, false, false, true, false, false};
  Filter pattern(regex);
  EXPECT_TRUE(pattern(file("resume.txt")));
  EXPECT_TRUE(pattern(file("Résumé 2024.pdf")));
}

TEST(NameFilterTest, PathFilter) {
  auto r = request("*");
  r.path = "<not>tmp";
  Filter not_tmp(r);
  EXPECT_TRUE(not_tmp(file("a"), "/home/a"));
  EXPECT_FALSE(not_tmp(file("a"), "/home/TMP/a"));

  r.path = "home<and>docs";
  Filter both(r);
  EXPECT_TRUE(both(file("a"), "/home/docs/a"));
  EXPECT_FALSE(both(file("a"), "/home/a"));

  r.path = "^/ho.e/[a-d]";
  r.path_mode = "regex";
  Filter regex(r);
  EXPECT_TRUE(regex(file("a"), "/HOME/b"));
  EXPECT_FALSE(regex(file("a"), "/x/home/b"));

  std::string many;
  for (int i = 0; i < 65; ++i) many += (i ? "<and>" : "") + std::string("p") + std::to_string(i) + "q";
  auto m = request("*");
  m.path = many;
  EXPECT_TRUE(Filter(m)(file("a"), "/nothing"));  // more than 64 terms: filter dropped
  EXPECT_TRUE(Filter(m, true)(file("a"), "/nothing"));

  auto bad = request("ab");
  bad.path = "*";
  auto f = NameFilter::compile(decode_search_query(bad));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message().rfind("Pattern comilation failed, ", 0), 0u);
  auto single = request("a");
  single.path = "*";
  EXPECT_FALSE(Filter(single, true)(file("a"), "/a"));  // tolerated: no term found
  single.path = "<not>*";
  EXPECT_TRUE(Filter(single, true)(file("a"), "/a"));

  auto no_atoms = request("a");
  no_atoms.path = "<left><right>";
  auto empty = NameFilter::compile(decode_search_query(no_atoms));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());                      // main path: empty result
  EXPECT_TRUE(Filter(no_atoms, true)(file("a"), "/a"));  // one-character path: no filter
}

// The words a full-path search looks for in the names before it composes any path: one per term
// every match needs, each the term's longest piece that cannot cross a name's edge. A term that
// is not needed (an or, a not) or a piece that caseless matching may reach through a non-ASCII
// character must give no word, or a path would be missed.
TEST(NameFilterTest, PathWordsAreNeededInsideOneName) {
  struct Case {
    const char* query;
    bool case_sensitive;
    const char* by;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"meeting-1/<and>budget", true, "full_path", {"budget", "meeting-1"}},
      {"a/bcd", true, "full_path", {"bcd"}},
      {"x:\\docs\\rep", false, "full_path", {"docs"}},
      {"rep*ort?s/x", true, "full_path", {"rep"}},
      {"<left>ab/c<and>de<right><and>fgh", true, "full_path", {"ab", "de", "fgh"}},
      {"same/<and>same/", true, "full_path", {"same"}},
      {"\xC3\xA9t\xC3\xA9/report", false, "full_path", {"report"}},
      {"\xC3\xA9t\xC3\xA9/ab", true, "full_path", {"\xC3\xA9t\xC3\xA9"}},
      {"x<or>y/z", true, "full_path", {}},
      {"<not>ab/c", true, "full_path", {}},
      {"ab/c<and><not>de", true, "full_path", {}},
      {"ab/<and>", true, "full_path", {}},
      {"*/*", true, "full_path", {}},
      {"report", true, "full_path", {}},  // one word without separator: answered per name
      {"a/b<and>cd", true, "name", {}},
  };
  for (const Case& c : cases) {
    auto r = request(c.query);
    r.case_sensitive = c.case_sensitive;
    r.search_by = c.by;
    auto f = NameFilter::compile(decode_search_query(r));
    ASSERT_TRUE(f && *f) << c.query;
    const NameFilter::PathWords got = (**f).path_words();
    EXPECT_EQ(got.words, c.words) << c.query;
    if (!got.words.empty()) {
      EXPECT_EQ(got.caseless, !c.case_sensitive) << c.query;
    }
  }
  // Text that rewrites the path or pinyin renderings: the words would not be the tested text.
  auto r = request("ab/cd");
  r.search_by = "full_path";
  r.content_plugin = std::vector<std::string>{"", "pinyin"};
  auto f = NameFilter::compile(decode_search_query(r));
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE((**f).path_words().words.empty());
}

// The terms whose names alone decide a full-path search: plain words of printable ASCII, alone or
// followed by one separator, joined by and, case sensitive and without options. Anything else (a
// separator inside, a wildcard, caseless matching, an or or a not, a non-ASCII byte, an option)
// must give none, or the chains would answer what only the composed path can.
TEST(NameFilterTest, ExactPathTermsAreTheWholeCondition) {
  using Terms = std::vector<std::pair<std::string, char>>;
  struct Case {
    const char* query;
    bool case_sensitive;
    Terms terms;
  };
  const Case cases[] = {
      {"meeting-1/<and>budget", true, {{"budget", 0}, {"meeting-1", '/'}}},
      {"box\\", true, {{"box", '\\'}}},
      {"same/<and>same/", true, {{"same", '/'}}},
      {"<left>ab/<and>cd<right><and>ef", true, {{"ab", '/'}, {"cd", 0}, {"ef", 0}}},
      {"a.b$(/<and>x", true, {{"a.b$(", '/'}, {"x", 0}}},
      {"meeting-1/<and>budget", false, {}},
      {"a/bcd", true, {}},
      {"ab//", true, {}},
      {"/", true, {}},
      {"rep*/", true, {}},
      {"re?/<and>x", true, {}},
      {"x<or>y/", true, {}},
      {"<not>ab/", true, {}},
      {"ab/<and><not>cd", true, {}},
      {"\xC3\xA9t\xC3\xA9/", true, {}},
      {"report", true, {}},  // one word without separator: the per-component form answers it
  };
  for (const Case& c : cases) {
    auto r = request(c.query);
    r.case_sensitive = c.case_sensitive;
    r.search_by = "full_path";
    auto f = NameFilter::compile(decode_search_query(r));
    ASSERT_TRUE(f && *f) << c.query;
    Terms got;
    for (const NameFilter::PathTerm& t : (**f).exact_path_terms()) got.emplace_back(t.word, t.sep);
    EXPECT_EQ(got, c.terms) << c.query;
  }
  // Searched by name, or with an option that changes what a term matches: none.
  auto by_name = request("ab/<and>cd");
  by_name.case_sensitive = true;
  auto f = NameFilter::compile(decode_search_query(by_name));
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE((**f).exact_path_terms().empty());
  for (int option = 0; option < 2; ++option) {
    auto r = request("ab/<and>cd");
    r.case_sensitive = true;
    r.search_by = "full_path";
    records::WildcardParam p;
    (option == 0 ? p.match_whole_word : p.match_prefix) = true;
    r.wildcard_param = p;
    auto g = NameFilter::compile(decode_search_query(r));
    ASSERT_TRUE(g && *g);
    EXPECT_TRUE((**g).exact_path_terms().empty()) << option;
  }
}

TEST(NameFilterTest, SingleCharacterForm) {
  auto r = request("a");
  Filter caseless(r, true);
  EXPECT_TRUE(caseless(file("Alpha")));
  EXPECT_TRUE(caseless(file("data")));
  EXPECT_FALSE(caseless(file("xyz")));
  r.case_sensitive = true;
  Filter exact(r, true);
  EXPECT_FALSE(exact(file("ALPHA")));
  EXPECT_TRUE(exact(file("data")));
  for (std::string q : {"*", "?"}) {
    Filter any(request(q), true);
    EXPECT_TRUE(any(file("xyz")));
  }
  auto other = request("a");
  other.search_by = "nonsense";
  other.content_plugin = std::vector<std::string>{};
  EXPECT_TRUE(Filter(other, true)(file("abc")));  // any other target: the name alone
}

TEST(NameFilterTest, CompileErrorsAndModes) {
  auto r = request("abc");
  r.mode = "Wildcard";
  auto f = NameFilter::compile(decode_search_query(r));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "unsupported search mode");
  r.path = "*";  // the path filter compiles first, so its error wins
  f = NameFilter::compile(decode_search_query(r));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().code(), Error::Code::kCompileFailed);
  auto nothing = NameFilter::compile(decode_search_query(request("<left>a")));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

}  // namespace
}  // namespace vandrelle::search::matcher
