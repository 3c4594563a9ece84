/*
 * Checks which dictionary keys a fuzzy term automaton accepts, which terms it cannot be built
 * from, and that its builders are shared. A term, a distance and two flags go into the factory,
 * which yields either an automaton or an error. Keys are then run through the automaton whole, or
 * byte by byte through a state that the caller holds.
 */
#include "textrix/src/schema/fuzzy_term.hpp"

#include <gtest/gtest.h>

namespace textrix {
namespace {

// Views the characters without copying them, so the string behind s must outlive the span. The
// keys in the table below do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(FuzzyTermTest, AcceptsKeysWithinTheDistance) {
  struct Case {
    std::string text;
    std::uint8_t distance;
    bool transposition;
    bool prefix;
    std::string key;
    bool accepted;
  };
  const Case cases[] = {
      {"hello", 0, false, false, "hello", true},
      {"hello", 0, false, false, "hellp", false},
      {"hello", 1, false, false, "hellp", true},
      {"hello", 1, false, false, "helo", true},
      {"hello", 1, false, false, "helloo", true},
      {"hello", 1, false, false, "ehllo", false},  // a swap is two edits without transpositions
      {"hello", 1, true, false, "ehllo", true},
      {"hello", 2, false, false, "ehllo", true},
      {"hello", 1, false, true, "hellish", true},  // the prefix "hell" is one edit away
      {"hello", 1, false, false, "hellish", false},
      {"hello", 0, false, true, "hello world", true},
      {"", 1, false, false, "a", true},
      {"", 0, false, true, "anything", true},
      // Characters, not bytes: é against e is one edit although it is two bytes.
      {"café", 1, false, false, "cafe", true},
      {"北京", 1, false, false, "北束", true},
      {"北京", 0, false, false, "北束", false},
      {"abc", 1, false, false, "ab\xff", true},
      {"abc", 0, false, false, "ab\xff", false},
  };
  for (const auto& c : cases) {
    const auto a =
        fuzzy_term_automaton(c.distance, c.transposition, c.prefix, Term::from_text(Field{0}, c.text));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->accepts(bytes(c.key)), c.accepted)
        << c.text << " ~" << int(c.distance) << (c.transposition ? "t" : "") << (c.prefix ? "p" : "") << " "
        << c.key;
  }
  // A walk can give up early.
  const auto a = fuzzy_term_automaton(1, false, false, Term::from_text(Field{0}, "abc"));
  // After "xy" the nearest prefix of "abc" is already two edits away and one is allowed, so no
  // further byte can lead to a match.
  auto state = a->start();
  for (char ch : std::string("xyz")) a->step(state, static_cast<std::uint8_t>(ch));
  EXPECT_FALSE(a->can_match(state));
}

TEST(FuzzyTermTest, JsonTermsMatchOverTheWholeKey) {
  // The automaton works on the key after the leading 'j': path, 0 end marker, value type code and
  // text. Changing the final 'b' to 'c' is therefore one edit, while the bare text "ab" lacks
  // three bytes and is refused.
  const Term json = Term::from_raw(Field{0}, {'j', 'k', 0, 's', 'a', 'b'});
  const auto a = fuzzy_term_automaton(1, false, false, json);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->accepts(std::vector<std::uint8_t>{'k', 0, 's', 'a', 'c'}));
  EXPECT_FALSE(a->accepts(std::vector<std::uint8_t>{'a', 'b'}));
}

TEST(FuzzyTermTest, RefusesWhatItCannotMatch) {
  struct Case {
    std::uint8_t distance;
    Term term;
    std::string text;
  };
  // The byte 0xff cannot occur in UTF-8. In the last row it sits in the path, not in the text "a",
  // which shows that the conversion covers the path as well.
  const Case cases[] = {
      {3, Term::from_text(Field{0}, "x"),
       "Levenshtein distance of 3 is not allowed. Choose a value less than 3"},
      {1, Term::from_u64(Field{0}, 1), "The fuzzy term query requires a string term."},
      {1, Term::from_raw(Field{0}, {'s', 0xff}), "The fuzzy term query requires a string term."},
      {1, Term::from_raw(Field{0}, {'j', 'k', 0, 'u', 0, 0, 0, 0, 0, 0, 0, 1}),
       "The fuzzy term query requires a string path type for a json term. Found U64"},
      {1, Term::from_raw(Field{0}, {'j', 0xff, 0, 's', 'a'}),
       "Failed to convert json term value bytes to utf8 string."},
  };
  for (const auto& c : cases) {
    const auto a = fuzzy_term_automaton(c.distance, false, false, c.term);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().kind(), TextrixError::Kind::InvalidArgument);
    EXPECT_EQ(a.error().text(), c.text);
  }
}

TEST(FuzzyTermTest, BuildersAreCachedPerDistanceAndTransposition) {
  // The limit is exclusive, which matches the refusal of distance 3 above. Comparing addresses
  // proves that equal arguments return the same object rather than an equal copy.
  for (std::uint8_t d = 0; d < kMaxFuzzyDistance; ++d) {
    EXPECT_EQ(&LevenshteinBuilder::cached(d, false), &LevenshteinBuilder::cached(d, false));
    EXPECT_NE(&LevenshteinBuilder::cached(d, false), &LevenshteinBuilder::cached(d, true));
  }
}

}  // namespace
}  // namespace textrix
