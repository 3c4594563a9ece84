/*
 * Checks how a query is turned into a scanner and what that scanner then matches. Compilation
 * picks a form: a plain byte search for simple words, an ASCII caseless search, a pattern database
 * for the rest, or one that matches nothing. The scanner is shared and unchanging to its callers,
 * while the scratch made from it carries the state of one user, including the fallback that the
 * ASCII caseless form makes when a text needs it. Form and answers are tested apart, because a
 * wrong choice of form could still give right answers.
 */
#include "core/search/matcher/name_scanner.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vandrelle::search::matcher {
namespace {

const WildcardOptions kNone{};

// Keeps a scanner together with a scratch made from it, so that what one match leaves in the
// scratch is there for the next; the fallback test reads it between calls.
struct Compiled {
  NameScanner scanner;
  ScannerScratch scratch;
  bool match(std::string_view text) {
    auto m = scanner.is_match(scratch, text);
    EXPECT_TRUE(m.has_value());
    return m.value_or(false);
  }
};

// Only for queries that must compile, as the result is dereferenced after a mere EXPECT; tests of
// failures call compile_name_scanner directly. The scratch is made before the scanner is moved
// out, so it has to remain usable with the moved scanner.
Compiled compile(std::string_view query, bool case_sensitive = false, QueryMode mode = QueryMode::wildcard,
                 WildcardOptions options = kNone) {
  auto s = compile_name_scanner(query, mode, options, case_sensitive);
  EXPECT_TRUE(s.has_value()) << query << ": " << (s ? "" : s.error().message());
  auto scratch = s->make_scratch();
  EXPECT_TRUE(scratch.has_value());
  return {std::move(*s), std::move(*scratch)};
}

TEST(NameScannerTest, ChoosesTheCheapestFormAtItsBoundaries) {
  const WildcardOptions prefix{true, false, false, false, false, false};
  const WildcardOptions diacritics{false, false, false, true, false, false};
  struct Case {
    std::string query;
    bool case_sensitive;
    WildcardOptions options;
    ScannerForm expect;
  };
  // The word forms take one bare word of up to 256 bytes, and 257 bytes go to the database even
  // when case sensitive. A wildcard, an option or an operator also rules them out. An empty query
  // and an unclosed group are not errors: they compile to a scanner that finds nothing.
  const Case cases[] = {
      {"report", true, kNone, ScannerForm::kLiteral},
      {"report", false, kNone, ScannerForm::kAsciiCaseless},
      {"2024", false, kNone, ScannerForm::kLiteral},  // no letter: folding changes nothing
      {"Überblick", true, kNone, ScannerForm::kLiteral},
      {"Überblick", false, kNone, ScannerForm::kDatabase},  // caseless non-ASCII
      {std::string(256, 'a'), false, kNone, ScannerForm::kAsciiCaseless},
      {std::string(257, 'a'), false, kNone, ScannerForm::kDatabase},
      {std::string(257, 'a'), true, kNone, ScannerForm::kDatabase},
      {"rep*", true, kNone, ScannerForm::kDatabase},
      {"re?", false, kNone, ScannerForm::kDatabase},
      {"report", false, prefix, ScannerForm::kDatabase},
      {"report", false, diacritics, ScannerForm::kDatabase},
      {"a<and>b", true, kNone, ScannerForm::kDatabase},
      {"a<or>a", true, kNone, ScannerForm::kDatabase},  // one term, but not the whole query
      {"", false, kNone, ScannerForm::kMatchNothing},
      {"<left>a", false, kNone, ScannerForm::kMatchNothing},
  };
  for (const Case& c : cases) {
    auto s = compile_name_scanner(c.query, QueryMode::wildcard, c.options, c.case_sensitive);
    ASSERT_TRUE(s.has_value()) << c.query;
    EXPECT_EQ(s->form(), c.expect) << c.query.substr(0, 20) << " cs=" << c.case_sensitive;
  }
  // In wildcard mode this same word would get the ASCII caseless form; regex mode sends it to the
  // database without looking for a plain word.
  auto regex = compile_name_scanner("abc", QueryMode::regex, kNone, false);
  ASSERT_TRUE(regex.has_value());
  EXPECT_EQ(regex->form(), ScannerForm::kDatabase);
}

TEST(NameScannerTest, MatchesTable) {
  struct Case {
    std::string_view query;
    bool case_sensitive;
    QueryMode mode;
    std::string_view text;
    bool expect;
  };
  // Operators group from left to right, with no precedence: "a<or>b<and>c" means (a or b) and c,
  // so "a only" fails for want of a "c", and "a<and>b<or>c" accepts "only c". A lone "*" needs at
  // least one character, hence no match on the empty text. Caseless matching pairs single
  // characters, so "ß" does not equal "SS", yet the Kelvin sign equals "k".
  const Case cases[] = {
      {"report", false, QueryMode::wildcard, "Annual REPORT.pdf", true},
      {"report", false, QueryMode::wildcard, "repor", false},
      {"report", true, QueryMode::wildcard, "Annual REPORT.pdf", false},
      {"2024", false, QueryMode::wildcard, "x2024y", true},
      {"a", false, QueryMode::wildcard, "Alpha", true},
      {"a", true, QueryMode::wildcard, "Alpha", true},
      {"A", true, QueryMode::wildcard, "data", false},
      {"*", false, QueryMode::wildcard, "x", true},
      {"*", false, QueryMode::wildcard, "", false},
      {"re*rt", false, QueryMode::wildcard, "my REPO-rt.txt", true},
      {"re?rt", false, QueryMode::wildcard, "my report.txt", false},
      {"überblick", false, QueryMode::wildcard, "ÜBERBLICK.txt", true},
      {"a<and>b<or>c", false, QueryMode::wildcard, "only c", true},
      {"a<or>b<and>c", false, QueryMode::wildcard, "a only", false},
      {"tmp<and><not>log", false, QueryMode::wildcard, "tmp.txt", true},
      {"tmp<and><not>log", false, QueryMode::wildcard, "tmp.log", false},
      {"^abc", false, QueryMode::regex, "ABCdef", true},
      {"^abc", true, QueryMode::regex, "ABCdef", false},
      {"^abc", false, QueryMode::regex, "xabc", false},
      // ASCII word with a non-ASCII text: the candidate search alone decides when it finds one
      {"straße", false, QueryMode::wildcard, "STRASSE", false},
      {"k", false, QueryMode::wildcard, "\u212A", true},  // Kelvin sign, found by the fallback
  };
  for (const Case& c : cases) {
    Compiled s = compile(c.query, c.case_sensitive, c.mode);
    EXPECT_EQ(s.match(c.text), c.expect) << c.query << " ~ " << c.text;
  }
}

TEST(NameScannerTest, AsciiCaselessFallsBackOnlyForNonAsciiTexts) {
  Compiled s = compile("report");
  // The scratch checks below make sense only for this form, so another one ends the test here.
  ASSERT_EQ(s.scanner.form(), ScannerForm::kAsciiCaseless);
  EXPECT_TRUE(s.match("Über REPORT.txt"));  // an ASCII candidate decides alone
  EXPECT_FALSE(s.scratch.fallback.has_value());
  // No "report" in ASCII, but the "Ü" means a non-ASCII character might still fold to one of its
  // letters, so the fallback has to be asked before answering no.
  EXPECT_FALSE(s.match("Überblick.txt"));
  EXPECT_TRUE(s.scratch.fallback.has_value());  // made on first need
  EXPECT_FALSE(s.scanner.fallback_error().has_value());

  Compiled ascii = compile("blick");
  EXPECT_TRUE(ascii.match("BLICK"));
  // A miss on a purely ASCII text is final, because there is no character left that only the
  // fallback could fold.
  EXPECT_FALSE(ascii.match("blic"));
  EXPECT_FALSE(ascii.scratch.fallback.has_value());  // ASCII texts never need it
}

TEST(NameScannerTest, FallbackIsSharedByThreads) {
  auto s = compile_name_scanner("blick", QueryMode::wildcard, kNone, false);
  ASSERT_TRUE(s.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread makes its own scratch, since matching writes to it; only the scanner is
      // shared.
      auto scratch = s->make_scratch();
      for (int j = 0; j < 200; ++j) {
        if (s->is_match(*scratch, "Überblick").value_or(false)) ++hits;
      }
    });
  }
  // The threads hold references to the scanner and the counter, so they must end before either is
  // read or destroyed. The count is exact: one lost match among the 1600 fails the test.
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 8 * 200);
}

TEST(NameScannerTest, ReportsCompileFailures) {
  struct Case {
    std::string query;
    QueryMode mode;
    Error::Code code;
    std::string_view message_part;
  };
  // "**" fails because it can match empty text, while a lone "*" compiles. The lengths 3 and 8 are
  // spelled out because a string built from the bare literal would stop at the NUL and test just
  // "a". In the "a*" case the message must also name the position of the failing pattern.
  const Case cases[] = {
      {"**", QueryMode::wildcard, Error::Code::kCompileFailed,
       "Pattern comilation failed, Pattern matches empty buffer"},
      {"", QueryMode::regex, Error::Code::kCompileFailed, "Pattern comilation failed, "},
      {"a*", QueryMode::regex, Error::Code::kCompileFailed, " at 0"},
      {std::string("a\0b", 3), QueryMode::regex, Error::Code::kPatternHasNul,
       "Pattern expression contains NUL byte"},
      {std::string("a\0b<or>c", 8), QueryMode::wildcard, Error::Code::kPatternHasNul, "NUL byte"},
      {"abc", QueryMode::unsupported, Error::Code::kUnsupportedMode, "unsupported search mode"},
  };
  for (const Case& c : cases) {
    auto s = compile_name_scanner(c.query, c.mode, kNone, false);
    ASSERT_FALSE(s.has_value()) << c.query;
    EXPECT_EQ(s.error().code(), c.code) << c.query;
    EXPECT_NE(s.error().message().find(c.message_part), std::string::npos) << s.error().message();
  }
}

TEST(NameScannerTest, SixtyFourTermsWorkAndSixtyFiveMatchNothing) {
  std::string q64, q65;
  for (int i = 0; i < 65; ++i) {
    // The closing "x" keeps terms from matching inside one another: without it "t6" would be found
    // in "t63", and the check for the last term would prove nothing.
    std::string term = "t" + std::to_string(i) + "x";
    if (i < 64) q64 += (i ? "<or>" : "") + term;
    q65 += (i ? "<or>" : "") + term;
  }
  Compiled s64 = compile(q64);
  EXPECT_EQ(s64.scanner.form(), ScannerForm::kDatabase);
  // Only the 64th term, "t63x", can match here, which shows that the last place within the limit
  // is really evaluated.
  EXPECT_TRUE(s64.match("a t63x b"));
  EXPECT_TRUE(s64.match("t0x"));
  // One term too many is not a compile error: the query is accepted and finds nothing.
  auto s65 = compile_name_scanner(q65, QueryMode::wildcard, kNone, false);
  ASSERT_TRUE(s65.has_value());
  EXPECT_EQ(s65->form(), ScannerForm::kMatchNothing);
}

TEST(NameScannerTest, LongSingleWordGivesTheSameAnswersInDatabaseForm) {
  // 250 letters and the 7 bytes of "Needle!" make 257, one more than the word forms take.
  const std::string word257 = std::string(250, 'a') + "Needle!";
  Compiled s = compile(word257);
  ASSERT_EQ(s.scanner.form(), ScannerForm::kDatabase);
  std::string upper = std::string(250, 'A') + "NEEDLE!";
  EXPECT_TRUE(s.match("x" + upper + "y"));
  // Dropping one "A" leaves 256 bytes, so the word no longer fits, though all the rest of it is
  // there.
  EXPECT_FALSE(s.match(upper.substr(1)));
}

// Patterns the scanner library only takes in its approximate form must not report texts that
// do not match: every report is confirmed before it counts.
TEST(NameScannerTest, ApproximateReportsAreConfirmed) {
  struct Case {
    std::string_view regex;
    std::string_view text;
    bool expect;
  };
  // Back references and lookbehinds depend on what surrounds or precedes a match. "abxab" holds
  // "ab" twice but not side by side, and "aabc" has nothing after the "b" that repeats the "a", so
  // a report based on the looser pattern has to be thrown out.
  const Case cases[] = {
      {"(ab)\\1", "xxababyy", true}, {"(ab)\\1", "abxab", false}, {"(ab)\\1", "abab", true},
      {"(a+)b\\1", "aabaa", true},   {"(a+)b\\1", "aabc", false}, {"(?<=x)foo", "xfoo", true},
      {"(?<=x)foo", "yfoo", false},
  };
  for (const Case& c : cases) {
    auto s = compile_name_scanner(c.regex, QueryMode::regex, kNone, false);
    ASSERT_TRUE(s.has_value()) << c.regex << ": " << s.error().message();
    auto scratch = s->make_scratch();
    ASSERT_TRUE(scratch.has_value());
    // A failed match counts as the opposite of the expected answer, so an error cannot pass for a
    // correct "no".
    EXPECT_EQ(s->is_match(*scratch, c.text).value_or(!c.expect), c.expect) << c.regex << " ~ " << c.text;
  }
  std::string backref = "(ab)\\1";
  // Confirming costs a second check, so it is tied to the pattern: the back reference asks for it,
  // while "a.*b" is taken exactly and its reports stand as they are.
  auto set = PatternSet::compile(std::span<const std::string>(&backref, 1), kNameFlagsCaseless);
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->confirms_reports());
  std::string plain = "a.*b";
  auto exact = PatternSet::compile(std::span<const std::string>(&plain, 1), kNameFlagsCaseless);
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->confirms_reports());
}

}  // namespace
}  // namespace vandrelle::search::matcher
