// Fixtures shared by the table tests.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/sstable/sstable_dictionary.hpp"
#include "textrix/sstable/sstable_writer.hpp"

namespace textrix::testing_util {

inline std::vector<std::uint8_t> build_table(const std::vector<std::string>& keys) {
  SSTableWriter writer;
  for (const auto& k : keys) writer.insert(k);
  return writer.finish();
}

// Byte ranges of lengths 0..9 that touch, one per key.
inline std::vector<std::uint8_t> build_range_table(const std::vector<std::string>& keys) {
  SSTableWriter writer(SSTableValueKind::kByteRange);
  std::uint64_t at = 1000;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    writer.insert(keys[i], SSTableValue{at, at + i % 10, 0});
    at += i % 10;
  }
  return writer.finish();
}

inline SSTableDictionary open_table(const std::vector<std::uint8_t>& bytes,
                                    SSTableValueKind kind = SSTableValueKind::kUnit) {
  auto dict = SSTableDictionary::open(FileSlice(OwnedBytes(bytes)), kind);
  if (!dict) throw std::runtime_error(dict.error().display());
  return std::move(*dict);
}

// Sorted distinct keys of 1..max_len bytes over a small alphabet (long shared prefixes),
// including 0x00 and 0xFF bytes.
inline std::vector<std::string> random_keys(std::mt19937_64& rng, std::size_t n, std::size_t max_len) {
  const std::string alphabet(
      "\x00"
      "abcdxyz\xff",
      9);
  std::set<std::string> keys;
  while (keys.size() < n) {
    std::string k;
    const std::size_t len = 1 + rng() % max_len;
    for (std::size_t i = 0; i < len; ++i) k.push_back(alphabet[rng() % alphabet.size()]);
    keys.insert(k);
  }
  return {keys.begin(), keys.end()};
}

}  // namespace textrix::testing_util
