/*
 * Exercises the key-to-u64 map by comparing it with std::map, whose string order is also unsigned
 * byte order. build() turns sorted entries into serialized bytes, FstMap::open reads them back,
 * and collect() drains a stream into a vector that can be compared in one assertion. Randomized
 * tests use fixed seeds, so a failure repeats on the next run. The remaining tests pin down edge
 * cases: bounds that are prefixes of keys, automaton filters, very wide nodes, refused inserts,
 * header checks and damaged data.
 */
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/fst/fst_builder.hpp"
#include "textrix/fst/fst_map.hpp"

namespace textrix::fst {
namespace {

using Entries = std::map<std::string, std::uint64_t>;

// Iterating a std::map yields strictly ascending keys, which the builder insists on. The check is
// EXPECT because gtest's ASSERT macros return void and cannot be used in a function that returns a
// value.
std::vector<std::uint8_t> build(const Entries& entries) {
  FstBuilder builder;
  for (const auto& [k, v] : entries) EXPECT_TRUE(builder.insert(k, v).has_value()) << k;
  return builder.finish();
}

// Drains the stream by calling next() before each read of key() and output(). The result of next()
// has three outcomes: an error, which is recorded as a failure and ends the loop, false at the end
// of the stream, and true when an entry is ready.
std::vector<std::pair<std::string, std::uint64_t>> collect(FstStream stream) {
  std::vector<std::pair<std::string, std::uint64_t>> items;
  while (true) {
    auto has = stream.next();
    EXPECT_TRUE(has.has_value()) << (has ? "" : has.error().message());
    if (!has || !*has) break;
    // Each key becomes a string of its own, so the collected items do not depend on the stream
    // once it moves on.
    items.emplace_back(std::string(stream.key()), stream.output());
  }
  return items;
}

// Keys with a small alphabet so that prefixes and suffixes are widely shared; includes the
// empty key, 0x00 and 0xFF bytes.
Entries random_entries(std::mt19937_64& rng, std::size_t n, bool ordinals) {
  // The literal is split after \x01 because a hex escape takes as many hex digits as follow it,
  // and "abc" would be swallowed. The explicit length 10 is needed because the text begins with a
  // NUL byte, where the plain constructor would stop.
  const std::string alphabet(
      "\x00\x01"
      "abcz\x7f\x80\xfe\xff",
      10);
  std::set<std::string> keys{""};
  // Looping on the set's size rather than a counter makes up for duplicates, which are frequent
  // with short keys of 0 to 8 bytes over ten byte values.
  while (keys.size() < n) {
    std::string k;
    const std::size_t len = rng() % 9;
    for (std::size_t i = 0; i < len; ++i) k.push_back(alphabet[rng() % alphabet.size()]);
    keys.insert(k);
  }
  Entries entries;
  std::uint64_t ord = 0;
  // Ordinals rise with the keys from 0. Otherwise the random shift spreads values over all widths:
  // a shift of 0 keeps up to 64 bits, while a shift of 63 leaves only 0 or 1.
  for (const auto& k : keys) entries[k] = ordinals ? ord++ : (rng() >> (rng() % 64));
  return entries;
}

TEST(FstTest, LookupsMatchAnOrderedMap) {
  for (const bool ordinals : {true, false}) {
    // The bool adds 0 or 1, so the ordinal pass runs with seed 8 and the random-value pass with
    // seed 7.
    const unsigned seed = 7 + ordinals;
    std::mt19937_64 rng(seed);
    const Entries entries = random_entries(rng, 3000, ordinals);
    const auto bytes = build(entries);
    auto map = FstMap::open(bytes, nullptr);
    ASSERT_TRUE(map.has_value()) << map.error().message();
    EXPECT_EQ(map->len(), entries.size());
    for (const auto& [k, v] : entries) ASSERT_EQ(map->get(k).value(), v) << "seed " << seed;
    // Probes of 0 to 9 bytes may be longer than the longest key (8 bytes), and mix hits with
    // misses. Both get() and lower_bound() have to agree with the ordered map, including the case
    // where no key is at or above the probe.
    for (int i = 0; i < 2000; ++i) {
      std::string probe;
      for (std::size_t j = 0, len = rng() % 10; j < len; ++j) probe.push_back("abz\xff\x00"[rng() % 5]);
      const auto it = entries.find(probe);
      const auto got = map->get(probe).value();
      ASSERT_EQ(got.has_value(), it != entries.end()) << "seed " << seed;
      const auto lb = entries.lower_bound(probe);
      const auto got_lb = map->lower_bound(probe).value();
      ASSERT_EQ(got_lb.has_value(), lb != entries.end());
      if (got_lb) {
        EXPECT_EQ(got_lb->first, lb->first);
        EXPECT_EQ(got_lb->second, lb->second);
      }
    }
  }
}

TEST(FstTest, RangeStreamsHonourBounds) {
  const unsigned seed = 11;
  std::mt19937_64 rng(seed);
  const Entries entries = random_entries(rng, 800, true);
  const auto bytes = build(entries);
  const FstMap map = FstMap::open(bytes, nullptr).value();
  EXPECT_EQ(collect(map.range()),
            (std::vector<std::pair<std::string, std::uint64_t>>(entries.begin(), entries.end())));

  // Reference answer for a range: a linear scan that drops entries outside either bound. An
  // unbounded end matches none of the tests and so drops nothing, and crossed bounds simply leave
  // the result empty.
  auto expected_range = [&](const KeyBound& lo, const KeyBound& hi) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& e : entries) {
      const std::string& k = e.first;
      if (lo.kind == KeyBound::Kind::kIncluded && k < lo.key) continue;
      if (lo.kind == KeyBound::Kind::kExcluded && k <= lo.key) continue;
      if (hi.kind == KeyBound::Kind::kIncluded && k > hi.key) continue;
      if (hi.kind == KeyBound::Kind::kExcluded && k >= hi.key) continue;
      out.push_back(e);
    }
    return out;
  };
  // About one key in eight becomes a probe, so bounds often hit a stored key exactly, where
  // included and excluded differ. The 40 extra probes repeat one byte 1 to 4 times and need not be
  // keys.
  std::vector<std::string> probes;
  for (const auto& e : entries) {
    if (rng() % 8 == 0) probes.push_back(e.first);
  }
  for (int i = 0; i < 40; ++i) probes.push_back(std::string(1 + rng() % 4, "ab\xff"[rng() % 3]));
  for (const auto& a : probes) {
    // The upper key is drawn independently of the lower one, so it may sort below it; such crossed
    // ranges must produce an empty stream. The loops below try all nine pairings of bound kinds.
    const auto& b = probes[rng() % probes.size()];
    for (const KeyBound& lo : {KeyBound::included(a), KeyBound::excluded(a), KeyBound::unbounded()}) {
      for (const KeyBound& hi : {KeyBound::included(b), KeyBound::excluded(b), KeyBound::unbounded()}) {
        ASSERT_EQ(collect(map.range(lo, hi)), expected_range(lo, hi))
            << "lo " << a << " hi " << b << " seed " << seed;
      }
    }
  }
}

TEST(FstTest, UpperBoundThatPrefixesKeys) {
  const auto bytes = build({{"a", 0}, {"ab", 1}, {"abc", 2}, {"abd", 3}, {"b", 4}});
  const FstMap map = FstMap::open(bytes, nullptr).value();
  using Items = std::vector<std::pair<std::string, std::uint64_t>>;
  // "ab" is both a key and a prefix of "abc" and "abd". An included upper bound must emit "ab"
  // itself and then stop before its extensions.
  EXPECT_EQ(collect(map.range(KeyBound::included("ab"), KeyBound::included("ab"))), (Items{{"ab", 1}}));
  EXPECT_EQ(collect(map.range(KeyBound::included("ab"), KeyBound::excluded("ab"))), Items{});
  EXPECT_EQ(collect(map.range(KeyBound::excluded("a"), KeyBound::excluded("abd"))),
            (Items{{"ab", 1}, {"abc", 2}}));
  // "abz" is not a key and sorts after all keys starting with "ab", so the stream has to leave
  // that subtree and resume at "b".
  EXPECT_EQ(collect(map.range(KeyBound::included("abz"))), (Items{{"b", 4}}));
  EXPECT_EQ(collect(map.range(KeyBound::included("c"))), Items{});
}

// Keys that start with a prefix; prunes every subtree that leaves the prefix.
class PrefixAutomaton final : public Automaton {
 public:
  explicit PrefixAutomaton(std::string prefix) : prefix_(std::move(prefix)) {}
  // State: number of prefix bytes matched, or kDead.
  State start() const override { return 0; }
  // Both the dead state and the full match absorb further bytes. With prefix "ab", reading "abz"
  // goes 0, 1, 2, 2, while "ac" goes 0, 1, kDead. Testing these states first also keeps prefix_[s]
  // in range. The cast matters for bytes from 0x80 up, which would be negative where char is
  // signed.
  State accept(State s, std::uint8_t b) const override {
    if (s == kDead || s == prefix_.size()) return s;
    return static_cast<std::uint8_t>(prefix_[s]) == b ? s + 1 : kDead;
  }
  bool can_match(State s) const override { return s != kDead; }
  bool is_match(State s) const override { return s == prefix_.size(); }

 private:
  // All bits set, a value that no count of matched prefix bytes reaches.
  static constexpr State kDead = ~State{0};
  std::string prefix_;
};

// Keys of even length: never prunes, so it exercises is_match alone.
class EvenLength final : public Automaton {
 public:
  State start() const override { return 0; }
  // Flips between 0 and 1 on each byte, so the state is the parity of the length read so far.
  State accept(State s, std::uint8_t) const override { return s ^ 1; }
  bool can_match(State) const override { return true; }
  bool is_match(State s) const override { return s == 0; }
};

TEST(FstTest, AutomatonFiltersCombineWithBounds) {
  const unsigned seed = 5;
  std::mt19937_64 rng(seed);
  const Entries entries = random_entries(rng, 1500, true);
  const auto bytes = build(entries);
  const FstMap map = FstMap::open(bytes, nullptr).value();
  const PrefixAutomaton prefix("ab");
  const EvenLength even;
  std::vector<std::pair<std::string, std::uint64_t>> want_prefix, want_even_bounded;
  for (const auto& e : entries) {
    if (e.first.starts_with("ab")) want_prefix.push_back(e);
    if (e.first.size() % 2 == 0 && e.first >= "b" && e.first < "c") want_even_bounded.push_back(e);
  }
  EXPECT_EQ(collect(map.range({}, {}, &prefix)), want_prefix) << "seed " << seed;
  EXPECT_EQ(collect(map.range(KeyBound::included("b"), KeyBound::excluded("c"), &even)), want_even_bounded)
      << "seed " << seed;
  // A lower bound whose path the automaton prunes part way.
  std::vector<std::pair<std::string, std::uint64_t>> want_prefix_from;
  // Filters the list that already has the prefix, so the expected result needs both the bound and
  // the automaton to hold.
  for (const auto& e : want_prefix) {
    if (e.first >= "ab\x7f") want_prefix_from.push_back(e);
  }
  EXPECT_EQ(collect(map.range(KeyBound::included("ab\x7f"), {}, &prefix)), want_prefix_from);
  // The automaton dies on the "c" of the bound's own path, and all keys starting with "ab" sort
  // below "ac", so nothing may come out.
  EXPECT_TRUE(collect(map.range(KeyBound::included("ac"), {}, &prefix)).empty());
}

// A node with a transition on every byte value, and outputs that need all eight bytes.
TEST(FstTest, NodeWithEveryByteAndWideOutputs) {
  Entries entries;
  for (unsigned b = 0; b < 256; ++b) {
    // Values run from 2^64 - 1 down to 2^64 - 256, so they fall as the keys rise; the map must not
    // depend on outputs growing with the keys.
    entries[std::string(1, static_cast<char>(b)) + "k"] = ~std::uint64_t{0} - b;
  }
  const auto bytes = build(entries);
  const FstMap map = FstMap::open(bytes, nullptr).value();
  for (const auto& [k, v] : entries) ASSERT_EQ(map.get(k).value(), v);
  EXPECT_EQ(collect(map.range()),
            (std::vector<std::pair<std::string, std::uint64_t>>(entries.begin(), entries.end())));
}

TEST(FstTest, EmptyMapAndEmptyKey) {
  const auto empty = FstBuilder().finish();
  EXPECT_EQ(empty.size(), 32u);
  const FstMap map = FstMap::open(empty, nullptr).value();
  EXPECT_EQ(map.len(), 0u);
  EXPECT_EQ(map.get("").value(), std::nullopt);
  EXPECT_TRUE(collect(map.range()).empty());

  const auto one = build({{"", 42}});
  const FstMap only_empty_key = FstMap::open(one, nullptr).value();
  EXPECT_EQ(only_empty_key.get("").value(), 42u);
  EXPECT_EQ(only_empty_key.get("a").value(), std::nullopt);
}

TEST(FstTest, BuilderRefusesKeysOutOfOrder) {
  FstBuilder builder;
  ASSERT_TRUE(builder.insert("b", 1));
  // A refused insert must leave the builder usable: the later "\xff" still succeeds, and len()
  // ends at 2, counting only the accepted keys.
  const auto dup = builder.insert("b", 2);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), FstError::Code::kDuplicateKey);
  const auto back = builder.insert("a", 2);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().code(), FstError::Code::kOutOfOrder);
  // 0xFF sorts after ASCII: bytes compare unsigned.
  ASSERT_TRUE(builder.insert("\xff", 3));
  EXPECT_EQ(builder.len(), 2u);
}

TEST(FstTest, SharedSuffixesAreStoredOnce) {
  Entries entries;
  std::uint64_t ord = 0;
  for (int i = 0; i < 2000; ++i) entries[std::to_string(100000 + i) + "-common-suffix-text"] = 0;
  // Numbering happens after all keys are in, following sorted order. The numbers all have six
  // digits, so text order equals numeric order and 101999 gets ordinal 1999.
  for (auto& e : entries) e.second = ord++;
  std::size_t key_bytes = 0;
  for (const auto& e : entries) key_bytes += e.first.size();
  const auto bytes = build(entries);
  // Without suffix sharing the map would cost more than a byte per key byte.
  EXPECT_LT(bytes.size(), key_bytes / 4);
  const FstMap map = FstMap::open(bytes, nullptr).value();
  EXPECT_EQ(map.get("101999-common-suffix-text").value(), 1999u);
}

TEST(FstTest, EnvelopeChecks) {
  auto bytes = build({{"abc", 1}, {"abd", 2}});
  struct Case {
    std::vector<std::uint8_t> data;
    FstError::Code code;
    std::string debug;
  };
  auto with_version = bytes;
  with_version[0] = 9;
  auto zero_root = bytes;
  std::fill(zero_root.end() - 8, zero_root.end(), 0);
  auto far_root = bytes;
  far_root[far_root.size() - 8] = 0xF0;
  // One byte short of the 32-byte empty map must be kTooShort, and a first byte of 9 must be
  // reported as the version. Altering the last eight bytes, by zeroing them or by putting 0xF0 in
  // the first of them, must give kFormat.
  const Case cases[] = {
      {std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 31), FstError::Code::kTooShort,
       "Fst(Format { size: 31 })"},
      {with_version, FstError::Code::kVersion, "Fst(Version { expected: 2, got: 9 })"},
      {zero_root, FstError::Code::kFormat, ""},
      {far_root, FstError::Code::kFormat, ""},
  };
  for (const auto& c : cases) {
    const auto map = FstMap::open(c.data, nullptr);
    ASSERT_FALSE(map.has_value());
    EXPECT_EQ(map.error().code(), c.code);
    if (!c.debug.empty()) {
      EXPECT_EQ(map.error().debug(), c.debug);
    }
  }
  bytes[0] = 1;  // version 1 is accepted too
  EXPECT_TRUE(FstMap::open(bytes, nullptr).has_value());
}

// Damaged node bytes must give values or errors, never reads outside the data.
TEST(FstTest, CorruptNodesNeverCrash) {
  const unsigned seed = 3;
  std::mt19937_64 rng(seed);
  const Entries entries = random_entries(rng, 300, true);
  const auto good = build(entries);
  for (int round = 0; round < 300; ++round) {
    auto bad = good;
    for (int flips = 1 + rng() % 4; flips > 0; --flips) {
      // Overwrites one to four positions with random bytes, sparing the first and last 16 bytes of
      // the data, so that the damage falls between them.
      bad[16 + rng() % (bad.size() - 32)] = static_cast<std::uint8_t>(rng());
    }
    auto map = FstMap::open(bad, nullptr);
    // Refusing the data at open is an acceptable outcome. If it opens, lookups may return
    // anything, and their results are discarded.
    if (!map) continue;
    for (const auto& e : entries) (void)map->get(e.first);
    FstStream stream = map->range(KeyBound::included("a"));
    // The step limit ends the loop even if damaged nodes make the stream yield far more than the
    // 300 original entries.
    for (int steps = 0; steps < 5000; ++steps) {
      auto has = stream.next();
      if (!has || !*has) break;
    }
  }
}

}  // namespace
}  // namespace textrix::fst
