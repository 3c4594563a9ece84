// Queries that match terms by a test on their bytes (fuzzy, regex, term set, term range), run on
// a real multi-segment index and checked against a brute-force scan of the same words: edit
// distances computed directly, RE2 full matches, set membership and key ranges.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "textrix/src/query/automaton_weight.hpp"
#include "textrix/src/query/fuzzy_term_query.hpp"
#include "textrix/src/query/regex_query.hpp"
#include "textrix/src/query/term_set_query.hpp"
#include "textrix/src/search/tests/search_fixture.hpp"

namespace textrix {
namespace {

// Runs queries over a seeded random corpus and compares the stored ids they match with the ids
// whose words pass a plain predicate. TermMatchTest writes the words to an index and keeps a copy
// in docs_; run takes a query through its weight and the scorer of each segment, while expected
// applies the predicate to the copy. Both must see the same corpus, so the reader is opened only
// after the last commit. For fuzzy queries the predicate rests on the UTF-8 decoder and edit
// distance below, which count characters and not bytes: "é" is one edit, though it takes two
// bytes.
std::u32string code_points(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, and the loop below reads that many bytes without a
    // bounds check, so the input must be well-formed UTF-8.
    const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The shift leaves the payload bits of the lead byte. For "é" (C3 A9) len is 2 and the mask
    // 0x1F, so c starts as 3; the next byte adds 0x29, giving 0xE9.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += c;
    i += len;
  }
  return out;
}

// Edit distance in characters; with `transposition` an exchange of neighbours costs one.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b, bool transposition) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row and
  // column 0 are pure deletions and insertions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Looks two rows and columns back, hence the i > 1 and j > 1 guards. "ab" to "ba" costs 1
      // this way and 2 without it.
      if (transposition && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// `text` is the query's word and `key` the indexed one. With `prefix` the key matches if some
// prefix of it is near enough to the whole text, so the order of the two matters.
bool fuzzy_match(const std::string& text, const std::string& key, std::size_t distance, bool transposition,
                 bool prefix) {
  const auto t = code_points(text), k = code_points(key);
  if (!prefix) return edit_distance(t, k, transposition) <= distance;
  // Starts at the empty prefix, whose distance is the length of the text: "b" at distance 1
  // therefore matches every key.
  for (std::size_t len = 0; len <= k.size(); ++len) {
    if (edit_distance(t, k.substr(0, len), transposition) <= distance) return true;
  }
  return false;
}

class TermMatchTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kSeed = 30;

  // Commits after ids 96, 193, 290 and 387 and once more for the last 12 documents, so a query has
  // to work across several segment dictionaries.
  void SetUp() override {
    std::mt19937 rng(kSeed);
    // A small alphabet makes near misses and repeated words common. "é" tests character against
    // byte counting, and "ab" with "ba" yields exchanged neighbours.
    static const std::vector<std::string> letters = {"a", "b", "c", "d", "é", "ab", "ba"};
    index_.emplace(*Index::create(std::make_unique<RamDirectory>(), test::test_schema(), {}));
    auto writer = IndexWriter::create(*index_, test::small_options(1), HeldLock());
    ASSERT_TRUE(writer.has_value());
    for (std::uint64_t id = 0; id < 400; ++id) {
      std::vector<std::string> words;
      for (std::size_t w = 0, n = 1 + rng() % 3; w < n; ++w) {
        std::string word;
        for (std::size_t k = 0, len = 1 + rng() % 4; k < len; ++k) word += letters[rng() % letters.size()];
        words.push_back(word);
      }
      ASSERT_TRUE((*writer)->add_document(test::make_doc(id, test::join_words(words), "t")));
      docs_.push_back(std::move(words));
      if (id % 97 == 96) {
        ASSERT_TRUE((*writer)->commit());
      }
    }
    ASSERT_TRUE((*writer)->commit());
    reader_.emplace(test::manual_reader(*index_));
  }

  // The stored ids of the documents `query` matches, every match scored with the boost.
  std::set<std::uint64_t> run(const Query& query, Score boost = 1.0f) {
    const Searcher s = reader_->searcher();
    // Scoring is disabled, so a match carries a constant score, which the loop below expects to be
    // exactly the boost.
    auto weight = query.weight(ScoringMode::disabled(s.schema(), &s));
    EXPECT_TRUE(weight.has_value()) << (weight ? "" : weight.error().display());
    std::set<std::uint64_t> ids;
    if (!weight) return ids;
    for (std::uint32_t ord = 0; ord < s.segment_readers().size(); ++ord) {
      auto scorer = (*weight)->scorer(*s.segment_readers()[ord], boost);
      EXPECT_TRUE(scorer.has_value());
      if (!scorer) continue;
      // A new scorer already stands on its first match, so the loop reads doc() before it
      // advances. Nothing is deleted in this corpus, so no check for live documents is needed.
      for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance()) {
        EXPECT_EQ((*scorer)->score(), boost);
        // A failed insert means that one document was reported twice, which the returned set alone
        // would hide.
        EXPECT_TRUE(ids.insert(test::stored_id(s, {ord, d})).second);
      }
    }
    return ids;
  }

  // A document counts if at least one of its words satisfies `pred`, as a query needs only one
  // matching term.
  template <class Pred>
  std::set<std::uint64_t> expected(Pred pred) const {
    std::set<std::uint64_t> ids;
    for (std::uint64_t id = 0; id < docs_.size(); ++id) {
      if (std::any_of(docs_[id].begin(), docs_[id].end(), pred)) ids.insert(id);
    }
    return ids;
  }

  std::optional<Index> index_;
  std::optional<IndexReader> reader_;
  // The words of document id are at index id: SetUp adds ids from 0 upwards and appends here in
  // the same order.
  std::vector<std::vector<std::string>> docs_;
};

TEST_F(TermMatchTest, FuzzyEqualsEditDistanceScan) {
  const std::string texts[] = {"ab", "abc", "éa", "dcba", "b", "abab"};
  for (const auto& text : texts) {
    for (std::uint8_t distance = 0; distance <= 2; ++distance) {
      for (bool transposition : {false, true}) {
        for (bool prefix : {false, true}) {
          // The distance is cast because a std::uint8_t would be streamed as a character.
          SCOPED_TRACE(::testing::Message() << text << " d=" << int(distance) << " t=" << transposition
                                            << " p=" << prefix << " seed " << kSeed);
          FuzzyTermQuery q(test::body_term(text), distance, transposition, prefix);
          EXPECT_EQ(run(q), expected([&](const std::string& w) {
                      return fuzzy_match(text, w, distance, transposition, prefix);
                    }));
        }
      }
    }
  }
}

// Both refusals come from weight(), not from the constructor: a distance above 2, and a term that
// holds a number.
TEST_F(TermMatchTest, FuzzyRefusesWhatItCannotMatch) {
  const Searcher s = reader_->searcher();
  auto far = FuzzyTermQuery(test::body_term("ab"), 3, false).weight(ScoringMode::disabled(s.schema()));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().display(),
            "An invalid argument was passed: 'Levenshtein distance of 3 is not allowed. Choose a value less "
            "than 3'");
  auto number =
      FuzzyTermQuery(Term::from_u64(Field{2}, 7), 1, false).weight(ScoringMode::disabled(s.schema()));
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().display().find("The fuzzy term query requires a string term."), std::string::npos);
}

TEST_F(TermMatchTest, RegexEqualsOracleFullMatches) {
  // Words have at least one character, so the empty pattern must match nothing. "é." and "." check
  // that a dot takes a whole character.
  const std::string patterns[] = {"a.*", "ab|ba", "[ab]+", "é.", ".*a", "(ab)+c?", "[^a]*", "d{2,}", ".", ""};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern);
    auto q = RegexQuery::from_pattern(pattern, 0);
    ASSERT_TRUE(q.has_value());
    RE2 oracle(pattern);
    EXPECT_EQ(run(*q, 2.5f), expected([&](const std::string& w) { return RE2::FullMatch(w, oracle); }));
  }
  auto bad = RegexQuery::from_pattern("(a", 0);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("RegexQueryError: "), std::string::npos);
  // A deterministic automaton must remember which of the last 21 characters were "a", which takes
  // 2^21 states, so this short pattern runs into the size limit.
  auto huge = RegexQuery::from_pattern("(a|b)*a(a|b){20}", 0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display(),
            "An invalid argument was passed: 'RegexQueryError: Compiled regex exceeds size limit "
            "of 10485760 bytes.'");
}

TEST_F(TermMatchTest, TermSetEqualsMembership) {
  // Six terms with "ab" three times leave four distinct ones. "zz" cannot occur in the corpus, so
  // it also covers a key that no segment holds.
  const std::vector<Term> terms = {test::body_term("ab"), test::body_term("zz"), test::body_term("ab"),
                                   test::body_term("c"),  test::body_term("ab"), test::body_term("dé")};
  TermSetQuery q(terms);
  ASSERT_EQ(q.terms_map().at(0).size(), 4u);
  std::size_t reported = 0;
  q.query_terms([&](const Term&, bool) { ++reported; });
  EXPECT_EQ(reported, 4u);
  const std::set<std::string> wanted = {"ab", "c", "dé", "zz"};
  EXPECT_EQ(run(q), expected([&](const std::string& w) { return wanted.contains(w); }));
  EXPECT_TRUE(run(TermSetQuery(std::vector<Term>{})).empty());
}

// Terms of one field with different type codes but equal remaining bytes give one key; the set
// must still be built (keys are sorted and de-duplicated as the dictionary sees them).
TEST_F(TermMatchTest, TermSetKeysAreDeduplicatedAsDictionaryKeys) {
  // The first byte stands in the type code's place and "ab" remains as the key, so the three terms
  // give two keys, "ab" and "ba".
  std::vector<std::uint8_t> raw = {'b', 'a', 'b'};
  const std::vector<Term> terms = {test::body_term("ab"), Term::from_raw(Field{0}, raw),
                                   test::body_term("ba")};
  EXPECT_EQ(run(TermSetQuery(terms)), expected([](const std::string& w) { return w == "ab" || w == "ba"; }));
}

TEST_F(TermMatchTest, TermSetRefusesFieldsThatAreNotIndexed) {
  SchemaBuilder b;
  TextOptions stored_only;
  stored_only.stored = true;
  b.add_field(FieldEntry::new_text("note", stored_only));
  TermSetQuery q(std::vector<Term>{Term::from_text(Field{0}, "x")});
  auto weight = q.weight(ScoringMode::disabled(std::move(b).build()));
  ASSERT_FALSE(weight);
  EXPECT_EQ(weight.error().display(), "Schema error: 'Field \"note\" is not indexed.'");
}

TEST_F(TermMatchTest, TermRangeTakesTheFirstKeysUpToItsLimit) {
  // Wraps TermRangeWeight in a query so that run can drive it; the scoring mode is ignored.
  struct RangeQueryOf final : public Query {
    fst::KeyBound lower, upper;
    std::optional<std::uint64_t> limit;
    RangeQueryOf(fst::KeyBound l, fst::KeyBound u, std::optional<std::uint64_t> n)
        : lower(l), upper(u), limit(n) {}
    QueryPtr box_clone() const override { return std::make_unique<RangeQueryOf>(*this); }
    std::string debug() const override { return "RangeQueryOf"; }
    TextrixResult<WeightPtr> weight(const ScoringMode&) const override {
      return WeightPtr(std::make_unique<TermRangeWeight>(0, lower, upper, limit));
    }
  };
  // Every key from "b" (included) to "c" (excluded): the words that begin with b.
  EXPECT_EQ(run(RangeQueryOf(fst::KeyBound::included("b"), fst::KeyBound::excluded("c"), std::nullopt)),
            expected([](const std::string& w) { return w.starts_with("b"); }));
  // A limit of 0 takes no key at all, unlike nullopt, which sets no limit.
  EXPECT_TRUE(run(RangeQueryOf(fst::KeyBound::included("b"), fst::KeyBound::excluded("c"), 0)).empty());
  // With a limit of 2, per segment only the two smallest keys of that segment count.
  const Searcher s = reader_->searcher();
  TermRangeWeight limited(0, fst::KeyBound::included("b"), fst::KeyBound::unbounded(), 2);
  // Segments have their own dictionaries, so the two smallest keys may differ between them and the
  // expected documents are worked out segment by segment.
  for (const auto& segment : s.segment_readers()) {
    auto index = segment->inverted_index(0);
    ASSERT_TRUE(index);
    auto stream = (*index)->terms().range(fst::KeyBound::included("b"));
    std::set<DocId> want;
    // Testing k first keeps the stream from moving past the second key. A document holding both
    // keys enters the set once.
    for (int k = 0; k < 2 && *stream.next(); ++k) {
      auto postings = (*index)->read_postings(stream.key(), RecordOption::Basic);
      ASSERT_TRUE(postings && *postings);
      for (DocId d = (*postings)->doc(); d != TERMINATED; d = (*postings)->advance()) want.insert(d);
    }
    auto scorer = limited.scorer(*segment, 1.0f);
    ASSERT_TRUE(scorer);
    std::set<DocId> got;
    for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance()) got.insert(d);
    EXPECT_EQ(got, want);
  }
}

// The result is the exclusive upper bound for keys with the given prefix. Trailing FF bytes cannot
// be raised, so they are dropped first; with no byte left to raise there is no bound.
TEST(PrefixEndTest, RaisesTheLastByteBelowTrailingFfs) {
  EXPECT_EQ(prefix_end("ab"), "ac");
  EXPECT_EQ(prefix_end(std::string("a\xff\xff", 3)), "b");
  EXPECT_EQ(prefix_end(std::string("\xff", 1)), std::nullopt);
  EXPECT_EQ(prefix_end(""), std::nullopt);
}

}  // namespace
}  // namespace textrix
