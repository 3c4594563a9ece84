// termdict_bench [--sizes N,N,...] [--lookups N] [--seed S]
// For each size and each term family, prints lines "<family> <size> <figure> <value>":
// build time, dictionary bytes per key (FST plus term-info store) and FST bytes per key,
// exact lookups per second of present keys and of absent keys, and the same lookup rates and
// memory per key of a sorted std::vector<std::string> with std::lower_bound, in the same run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/src/termdict/term_dictionary.hpp"
#include "textrix/src/termdict/term_dictionary_builder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// English-like words: syllables weighted towards common onsets and codas.
std::string english_word(std::mt19937_64& rng) {
  static const char* const kOnsets[] = {"",   "b",  "c",  "d",  "f",  "g",  "h",   "l",  "m",  "n",  "p",
                                        "r",  "s",  "t",  "w",  "br", "ch", "cl",  "cr", "dr", "fl", "gr",
                                        "pl", "pr", "sh", "sl", "sp", "st", "str", "th", "tr", "wh"};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "ai", "ee", "oo", "y", "ie"};
  static const char* const kCodas[] = {"",   "",   "",   "n",  "r",  "s",  "t",  "l",  "m", "nd",
                                       "ng", "nt", "st", "ck", "rd", "ll", "ss", "th", "x"};
  static const char* const kSuffixes[] = {"",   "",   "",     "",     "s",    "ed",   "ing",
                                          "er", "ly", "tion", "ment", "ness", "able", "est"};
  std::string w;
  // One to four syllables, each with a vowel, so a word is not empty. For example "str" + "ea" +
  // "m" with the suffix "ing" gives "streaming".
  const int syllables = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < syllables; ++s) {
    w += kOnsets[rng() % std::size(kOnsets)];
    w += kVowels[rng() % std::size(kVowels)];
    w += kCodas[rng() % std::size(kCodas)];
  }
  w += kSuffixes[rng() % std::size(kSuffixes)];
  return w;
}

// Tokens as a file-name tokenizer emits them: words, numbers, camera and scan names, dates,
// version strings and hexadecimal hashes.
std::string filename_token(std::mt19937_64& rng) {
  char buf[64];
  // Ten equal outcomes: 0 to 3 give a word (40%), 4 to 7 give one numeric or named form each (10%
  // apiece), and 8 and 9 fall to the hash in the default branch (20%).
  switch (rng() % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
      return english_word(rng);
    case 4:
      std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(rng() % 100000000));
      return buf;
    case 5: {
      static const char* const kPrefixes[] = {"img",  "dsc", "dscn",  "pxl",
                                              "scan", "vid", "mvimg", "screenshot"};
      // Zero-padded to five digits, so 42 after "img" becomes "img00042".
      std::snprintf(buf, sizeof buf, "%s%05llu", kPrefixes[rng() % std::size(kPrefixes)],
                    static_cast<unsigned long long>(rng() % 100000));
      return buf;
    }
    case 6:
      // Days stop at 28 so that each month gets a valid date. Remainders 5, 2 and 6 give
      // "20050307".
      std::snprintf(buf, sizeof buf, "20%02llu%02llu%02llu", static_cast<unsigned long long>(rng() % 30),
                    static_cast<unsigned long long>(1 + rng() % 12),
                    static_cast<unsigned long long>(1 + rng() % 28));
      return buf;
    case 7:
      std::snprintf(buf, sizeof buf, "v%llu.%llu.%llu", static_cast<unsigned long long>(rng() % 20),
                    static_cast<unsigned long long>(rng() % 50),
                    static_cast<unsigned long long>(rng() % 200));
      return buf;
    default: {
      std::string h;
      // The length is drawn once, in the loop's initializer, and lies between 8 and 16 digits.
      for (std::size_t i = 0, n = 8 + rng() % 9; i < n; ++i) h.push_back("0123456789abcdef"[rng() % 16]);
      return h;
    }
  }
}

// Returns exactly n different keys in ascending order. The generator must be able to produce at
// least n distinct strings, since the loop runs until it has them.
std::vector<std::string> distinct_sorted(std::mt19937_64& rng, std::size_t n,
                                         std::string (*make)(std::mt19937_64&)) {
  std::vector<std::string> keys;
  keys.reserve(n + n / 4);
  while (keys.size() < n) {
    // Overshoots to leave room for duplicates: for n = 1000 it fills up to 1000 + 125 + 16 = 1141
    // keys before removing repeats. If fewer than n remain, the next round tops them up again.
    for (std::size_t i = keys.size(); i < n + n / 8 + 16; ++i) keys.push_back(make(rng));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  // The keys are sorted at this point, so cutting them straight away would drop only the last ones
  // in the alphabet. Shuffling first makes the cut random, and the second sort restores the order
  // that the dictionary builder and the binary search rely on.
  std::shuffle(keys.begin(), keys.end(), rng);
  keys.resize(n);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::uint64_t vector_bytes(const std::vector<std::string>& keys) {
  // Counts capacity, not size, because unused slots of the vector take memory too.
  std::uint64_t total = keys.capacity() * sizeof(std::string);
  for (const auto& k : keys) {
    // 15 characters is the inline capacity of libstdc++'s std::string. A capacity of 30 adds 31
    // bytes, with the terminator; one of 15 adds nothing.
    if (k.capacity() > 15) total += k.capacity() + 1;  // heap block beyond the inline buffer
  }
  return total;
}

void run(const char* family, std::size_t n, std::size_t lookups, std::uint64_t seed,
         std::string (*make)(std::mt19937_64&)) {
  // The same generator makes the keys, then the term infos, then the probes, so an extra draw
  // anywhere changes all that follows it.
  std::mt19937_64 rng(seed);
  const auto keys = distinct_sorted(rng, n, make);
  auto t = Clock::now();
  textrix::TermDictionaryBuilder builder;
  std::uint64_t postings = 0, positions = 0;
  for (const auto& k : keys) {
    // The ranges of successive terms join without gaps: each starts where the previous one ended.
    // With lengths 10 and 7 the postings ranges are 0 to 10 and 10 to 17. A postings range has at
    // least one unit, while a positions range may be empty.
    const std::uint64_t pl = 1 + rng() % 64, ql = rng() % 256;
    builder.insert(
        k, {static_cast<std::uint32_t>(1 + rng() % 32), postings, postings + pl, positions, positions + ql});
    postings += pl;
    positions += ql;
  }
  const auto bytes = builder.finish();
  // Covers the inserts, the random numbers drawn for them and finish(), but not the making of the
  // keys.
  const double build_s = seconds_since(t);
  const auto dict = textrix::TermDictionary::open(textrix::FileSlice(textrix::OwnedBytes(bytes))).value();

  std::vector<std::string> present, absent;
  for (std::size_t i = 0; i < lookups; ++i) {
    present.push_back(keys[rng() % keys.size()]);
    // No generator emits "#", so these probes cannot be found. Each shares a whole real key as its
    // prefix, so a lookup can tell it is absent only after matching all of that key.
    absent.push_back(keys[rng() % keys.size()] + "#");
  }
  std::uint64_t found = 0;
  // Adds to the shared found counter, which gives the lookups a used result and feeds the check at
  // the end of run.
  auto rate = [&](auto&& lookup, const std::vector<std::string>& probes) {
    const auto start = Clock::now();
    for (const auto& p : probes) found += lookup(p);
    return static_cast<double>(probes.size()) / seconds_since(start);
  };
  // value() unwraps the outcome of the lookup itself; has_value() then says whether the term
  // exists.
  auto fst_lookup = [&](const std::string& k) { return dict.term_ord(k).value().has_value() ? 1 : 0; };
  auto vec_lookup = [&](const std::string& k) {
    // lower_bound gives the first key not less than the probe, which may be the end or a different
    // key, so both have to be ruled out.
    const auto it = std::lower_bound(keys.begin(), keys.end(), k);
    return it != keys.end() && *it == k ? 1 : 0;
  };
  const double fst_hit = rate(fst_lookup, present), fst_miss = rate(fst_lookup, absent);
  const double vec_hit = rate(vec_lookup, present), vec_miss = rate(vec_lookup, absent);
  const auto nk = static_cast<double>(n);
  std::printf("%s %zu build_seconds %.2f\n", family, n, build_s);
  std::printf("%s %zu termdict_bytes_per_key %.2f\n", family, n, static_cast<double>(bytes.size()) / nk);
  std::printf("%s %zu fst_bytes_per_key %.2f\n", family, n,
              static_cast<double>(dict.fst().size_bytes()) / nk);
  std::printf("%s %zu sorted_vector_bytes_per_key %.2f\n", family, n,
              static_cast<double>(vector_bytes(keys)) / nk);
  std::printf("%s %zu termdict_hit_lookups_per_second %.0f\n", family, n, fst_hit);
  std::printf("%s %zu termdict_miss_lookups_per_second %.0f\n", family, n, fst_miss);
  std::printf("%s %zu sorted_vector_hit_lookups_per_second %.0f\n", family, n, vec_hit);
  std::printf("%s %zu sorted_vector_miss_lookups_per_second %.0f\n", family, n, vec_miss);
  // The present probes should be found once in the dictionary and once in the vector, and the
  // absent ones in neither: 1,000,000 lookups must give 2,000,000 finds.
  if (found != 2 * lookups)
    std::printf("%s %zu error lookups_found %llu\n", family, n, static_cast<unsigned long long>(found));
  // Large sizes take long, so finished figures are pushed out before the next run starts, even
  // into a pipe.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{1000000, 10000000};
  std::size_t lookups = 1000000;
  std::uint64_t seed = 42;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--lookups")
      lookups = std::stoull(argv[i + 1]);
    else if (arg == "--seed")
      seed = std::stoull(argv[i + 1]);
    else if (arg == "--sizes") {
      // A given list replaces the default sizes instead of adding to them.
      sizes.clear();
      std::string list = argv[i + 1];
      for (std::size_t at = 0; at <= list.size();) {
        // Without a further comma, find returns npos and min turns it into the end of the list.
        // For "10,20" the steps are 0 to 2, then 3 to 5; after that the position is 6, past the
        // length 5, and the loop ends.
        const std::size_t comma = std::min(list.find(',', at), list.size());
        sizes.push_back(std::stoull(list.substr(at, comma - at)));
        at = comma + 1;
      }
    }
  }
  for (const std::size_t n : sizes) {
    run("english", n, lookups, seed, english_word);
    // The second family gets its own seed, and each size starts again from the same two seeds.
    run("filename", n, lookups, seed + 1, filename_token);
  }
  return 0;
}
