/*
 * Checks the regex automaton against RE2 as a reference: both answer the same full-match question
 * on generated keys, for written patterns and for random ones. Further tests cover patterns that
 * must be refused, the size limit, and the dead states that let a walk stop early. Seeds are
 * fixed, so a failing pattern and key come back on the next run.
 */
#include "textrix/src/query/regex_automaton.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace textrix {
namespace {

// Returns count + 1 keys, the empty key first; duplicates may occur. A key is built from 0 to 6
// whole alphabet entries, not bytes, so every key stays valid UTF-8 even where one entry takes
// four bytes.
std::vector<std::string> dictionary(std::uint32_t seed, std::size_t count) {
  // Short keys over a small alphabet (so patterns hit often), with some multi-byte characters,
  // digits, blanks and punctuation.
  static const std::vector<std::string> alphabet = {"a", "b", "c", "d", "0",  "7", "_",    " ", "\n",
                                                    "-", ".", "é", "ß", "中", "😀", "\x7f", "Z"};
  std::mt19937 rng(seed);
  std::vector<std::string> keys = {""};
  for (std::size_t i = 0; i < count; ++i) {
    std::string key;
    const std::size_t len = rng() % 7;
    for (std::size_t j = 0; j < len; ++j) key += alphabet[rng() % alphabet.size()];
    keys.push_back(std::move(key));
  }
  return keys;
}

// Our automaton must agree with RE2's full match on every key.
void expect_same_as_oracle(const std::string& pattern, const std::vector<std::string>& keys,
                           std::uint32_t seed) {
  // The ASSERT macros return from this helper only, so a pattern stops at its first differing key
  // while the caller's loop goes on to the next pattern.
  RE2 oracle(pattern);
  ASSERT_TRUE(oracle.ok()) << pattern;
  auto compiled = RegexAutomaton::compile(pattern);
  ASSERT_TRUE(compiled) << pattern << ": " << compiled.error().text();
  for (const auto& key : keys) {
    ASSERT_EQ((*compiled)->matches(key), RE2::FullMatch(key, oracle))
        << "pattern /" << pattern << "/ key \"" << key << "\" seed " << seed;
  }
}

TEST(RegexAutomatonTest, AgreesWithOracleOnWrittenPatterns) {
  // Several entries sit on edges of the syntax: an empty alternative, `]` first in a class, a
  // brace that is no complete repeat count, and a class that excludes every code point.
  const std::string patterns[] = {
      "a",
      "ab|cd",
      "a*",
      "a+b?",
      "(ab)*",
      "a{2}",
      "a{1,3}",
      "a{2,}",
      "[a-c]+",
      "[^a]",
      "[^a-c0-9]*",
      ".",
      ".*",
      "a.c",
      "\\d+",
      "\\w*",
      "\\s",
      "\\D\\W\\S",
      "[\\d_]+",
      "é+",
      "[à-ÿ]",
      "[中-龥]",
      "\\x{1F600}",
      "\\x61b",
      "(a|)b",
      "(?:ab|c)+d*",
      "a|b|c|",
      "[]a]",
      "[a-]",
      "\\.\\-\\*",
      "^ab$",
      "a{0}",
      "(a*)*",
      "(a|b)*a(a|b)",
      "[^\\n]*",
      "a{,2}",
      "x{",
      "[\\x00-\\x{10FFFF}]",
      "[^\\x00-\\x{10FFFF}]",
      ".{3}",
      "\\x7f",
      "z*",
  };
  std::uint32_t seed = 20261218;
  const auto keys = dictionary(seed, 4000);
  for (const auto& pattern : patterns) expect_same_as_oracle(pattern, keys, seed);
}

// Random patterns from a small grammar of pieces.
TEST(RegexAutomatonTest, AgreesWithOracleOnRandomPatterns) {
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    static const std::vector<std::string> atoms = {"a",   "b",   "c", ".",      "[ab]", "[^b]",
                                                   "\\d", "\\w", "é", "[a-dé]", "0"};
    static const std::vector<std::string> ops = {"", "", "*", "+", "?", "{1,2}", "{2}"};
    std::string pattern;
    const std::size_t pieces = 1 + rng() % 5;
    for (std::size_t i = 0; i < pieces; ++i) {
      std::string piece = atoms[rng() % atoms.size()];
      if (rng() % 4 == 0) piece = "(" + piece + "|" + atoms[rng() % atoms.size()] + ")";
      // A piece gets at most one operator, so a doubled repeat such as a**, which compile refuses,
      // cannot arise here.
      pattern += piece + ops[rng() % ops.size()];
      // A bar after the last piece leaves an empty alternative: "a|" also matches the empty key.
      if (rng() % 6 == 0) pattern += "|";
    }
    expect_same_as_oracle(pattern, dictionary(seed, 600), seed);
  }
}

TEST(RegexAutomatonTest, RefusesBadPatternsWithAMessage) {
  // RE2 accepts some of these, such as (?i)a, \p{L} and a^b, so the comparison with it cannot
  // cover them; refusal is the expected answer here.
  const std::string bad[] = {"(a",    "a)",     "[a",  "*a",  "a**", "a{3,2}", "a{1001}", "\\1",
                             "(?i)a", "\\p{L}", "a^b", "a$b", "\\",  "\\q",    "[z-a]",   "\xff"};
  for (const auto& pattern : bad) {
    auto compiled = RegexAutomaton::compile(pattern);
    EXPECT_FALSE(compiled) << pattern;
    if (!compiled) {
      EXPECT_EQ(compiled.error().kind(), TextrixError::Kind::InvalidArgument) << pattern;
      EXPECT_FALSE(compiled.error().text().empty());
    }
  }
}

// The limit holds for the whole automaton: a pattern whose state table would outgrow it is
// refused at compile time, and an accepted one never needs more.
TEST(RegexAutomatonTest, SizeLimitBoundsTheAutomaton) {
  // A deterministic matcher has to remember which of the last 21 characters were `a`, 2^21 or
  // about two million cases. The {8} pattern below needs 2^9 = 512.
  auto huge = RegexAutomaton::compile("(a|b)*a(a|b){20}");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "Compiled regex exceeds size limit of 10485760 bytes.");
  // No single count is large here; the nested product is 100^4 = 100 million copies of `a`.
  EXPECT_FALSE(RegexAutomaton::compile("((((a{100}){100}){100}){100})"));
  auto small = RegexAutomaton::compile("(a|b)*a(a|b){8}");
  ASSERT_TRUE(small);
  EXPECT_LE((*small)->memory_bytes(), kRegexSizeLimitBytes);
  EXPECT_FALSE(RegexAutomaton::compile("[a-z]{50}", 4096));
  // Nesting deep enough to exhaust a recursive compiler is refused too.
  EXPECT_FALSE(RegexAutomaton::compile(std::string(5000, '(') + "a" + std::string(5000, ')')));
}

TEST(RegexAutomatonTest, DeadStatesPruneTheWalk) {
  auto compiled = RegexAutomaton::compile("ab.*");
  ASSERT_TRUE(compiled);
  const auto& a = **compiled;
  // No key that begins with `x` can match, so the state is dead. After `a` the key does not match
  // yet, but a continuation can.
  EXPECT_FALSE(a.can_match(a.accept(a.start(), 'x')));
  EXPECT_TRUE(a.can_match(a.accept(a.start(), 'a')));
  auto never = RegexAutomaton::compile("[^\\x00-\\x{10FFFF}]");
  ASSERT_TRUE(never);
  EXPECT_FALSE((*never)->can_match((*never)->start()));
}

}  // namespace
}  // namespace textrix
