// Term dictionary subcommands of the textrix tool.
//   textrix termdict roundtrip --keys N --seed S
//       builds a dictionary of N random keys with made-up term infos, reopens it and checks
//       every ordinal, term info and a sample of lookups and ranges; prints size and timings.
#ifdef TEXTRIX_HAS_SRC_TERMDICT

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/src/termdict/term_dictionary.hpp"
#include "textrix/src/termdict/term_dictionary_builder.hpp"
#include "tools/textrix/command.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds. The steady clock does not jump when the system time is changed.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "textrix termdict: %s\n", message.c_str());
  return 1;
}

// Returns exactly `n` distinct keys of 1 to 12 letters a-z, in ascending order. All randomness
// comes from `rng`, so a seed that showed an error can be run again.
std::vector<std::string> random_keys(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::string> keys;
  while (keys.size() < n) {
    // Draws more than needed, since duplicates are dropped below: for n = 1000 it fills up to
    // 1141. If fewer than `n` survive, the outer loop tops the list up again.
    for (std::size_t j = keys.size(); j < n + n / 8 + 16; ++j) {
      std::string k;
      for (std::size_t i = 0, len = 1 + rng() % 12; i < len; ++i)
        k.push_back(static_cast<char>('a' + rng() % 26));
      keys.push_back(std::move(k));
    }
    // `unique` drops only equal neighbours, so the sort has to come first.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  // The surplus is cut from a shuffled list; cutting the sorted one would always lose the largest
  // keys. The second sort restores the order in which the keys are inserted and later compared.
  std::shuffle(keys.begin(), keys.end(), rng);
  keys.resize(n);
  std::sort(keys.begin(), keys.end());
  return keys;
}

int roundtrip(const std::vector<std::string>& args) {
  std::uint64_t num_keys = 100000, seed = 1;
  // Reads option and value in pairs. A last word without a partner is not reached here and is
  // caught by the parity test below.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    // stoull throws both for text that is no number and for one too large; either becomes an
    // ordinary failure.
    try {
      if (args[i] == "--keys")
        num_keys = std::stoull(args[i + 1]);
      else if (args[i] == "--seed")
        seed = std::stoull(args[i + 1]);
      else
        return fail("unknown option " + args[i]);
    } catch (const std::exception&) {
      return fail("bad number for " + args[i]);
    }
  }
  if (args.size() % 2 != 0) {
    std::fprintf(stderr, "usage: textrix termdict roundtrip --keys N --seed S\n");
    return 2;
  }
  std::mt19937_64 rng(seed);
  const auto keys = random_keys(rng, num_keys);
  std::vector<textrix::TermInfo> infos;
  // Running ends of two made-up ranges. Each term starts where the one before it ended: lengths
  // 150 and 20 give 0-150 and 150-170. Lengths may be 0, so empty ranges are tried as well.
  std::uint64_t p = 0, q = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t pl = rng() % 200, ql = rng() % 500;
    infos.push_back({static_cast<std::uint32_t>(1 + rng() % 50), p, p + pl, q, q + ql});
    p += pl;
    q += ql;
  }
  // The build time covers the inserts and `finish`, but not the making of keys and infos.
  auto t = Clock::now();
  textrix::TermDictionaryBuilder builder;
  for (std::size_t i = 0; i < keys.size(); ++i) builder.insert(keys[i], infos[i]);
  const auto bytes = builder.finish();
  const double build_ms = ms_since(t);
  const std::size_t size = bytes.size();
  t = Clock::now();
  auto dict = textrix::TermDictionary::open(textrix::FileSlice(textrix::OwnedBytes(bytes)));
  if (!dict) return fail(dict.error().display());
  // Compared first, since the loop below walks only the expected keys and would not notice extra
  // terms at the end.
  if (dict->num_terms() != keys.size()) return fail("term count differs");
  auto stream = dict->range();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto has = stream.next();
    // Tells three things apart in order: a read error, a stream that ended early, and a wrong
    // entry. The ordinal must equal the key's rank in the sorted list.
    if (!has || !*has || stream.key() != keys[i] || stream.output() != i) {
      return fail(fmt::format("stream differs at ordinal {} (seed {})", i, seed));
    }
    if (dict->term_info_from_ord(i) != infos[i]) return fail(fmt::format("term info differs at {}", i));
  }
  // Samples about a thousand keys: 100000 keys give a step of 101 and 991 lookups, while fewer
  // than 1000 keys are all tried.
  for (std::size_t i = 0; i < keys.size(); i += 1 + keys.size() / 1000) {
    const auto got = dict->get(keys[i]);
    if (!got || *got != infos[i]) return fail(fmt::format("lookup of ordinal {} differs (seed {})", i, seed));
    // The keys hold only letters, so one ending in "0" cannot be present. The lookup must succeed
    // and yield no ordinal.
    const auto absent = dict->term_ord(keys[i] + "0");
    if (!absent || absent->has_value()) return fail("an absent key was found");
  }
  const double verify_ms = ms_since(t);
  // With `--keys 0` the size per key prints as 0.00 instead of dividing by zero.
  std::printf("keys %zu\nbytes %zu\nbytes_per_key %.2f\nbuild_ms %.1f\nverify_ms %.1f\nok\n", keys.size(),
              size, keys.empty() ? 0.0 : static_cast<double>(size) / static_cast<double>(keys.size()),
              build_ms, verify_ms);
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "roundtrip") {
    std::fprintf(stderr, "usage: textrix termdict roundtrip --keys N --seed S\n");
    return 2;
  }
  // Drops the action word, so the option pairs start at index 0.
  return roundtrip(std::vector<std::string>(args.begin() + 1, args.end()));
}

const textrix_tool::Registrar kTermdict("termdict", "termdict roundtrip --keys N --seed S", run);

}  // namespace

#endif  // TEXTRIX_HAS_SRC_TERMDICT
