// Adjacent pairs of common words, indexed beside a text field's terms.
//
// A two-word phrase of very common words ("of the", "is can") shares tens of thousands of
// documents whose positions must all be read to count it. So every text field that records
// positions also records, for each two adjacent tokens that are both in a fixed list of function
// words (English, French, German, Spanish), a pair term "first second" with the document and the
// number of times the pair occurs there: the pair's postings are the phrase's documents and phrase
// counts, read without a position.
//
// The list is fixed rather than chosen from document frequencies: a pair term can only be added
// while the tokens are at hand, so a rule by frequency would leave a merged segment without the
// pairs of words that became common in it. A fixed list merges by joining postings. Its
// fingerprint is written with each segment's pairs; a segment whose fingerprint differs (written
// with another list) is searched through its positions, and a merge keeps pairs only when every
// source carries the current list.
//
// Pair terms live in their own sections of the term and postings files (sub-file index 1 of the
// field), so the field's dictionary, its token count and its field norms never see them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace textrix {

// The sub-file index of a field's pair sections in the "term", "idx" and "pos" composites. The
// "pos" section holds only the list's fingerprint (u64 LE).
inline constexpr std::uint64_t kPairSubFile = 1;
// The byte between the two words of a pair term (no listed word holds it).
inline constexpr char kPairSeparator = ' ';
// Listed words are at most this long, in bytes.
inline constexpr std::size_t kMaxCommonWordLen = 8;

// The listed words' open-addressing table: each word's bytes packed little-endian into a u64
// (zero-padded: no listed word holds a zero byte), at the slot of its hash or the next free one.
struct CommonWordTable {
  static constexpr std::size_t kSlots = 1024;  // a power of two, about four times the words
  static constexpr std::uint16_t kEmpty = 0xFFFF;
  static constexpr std::size_t slot_of(std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 54);
  }
  std::array<std::uint64_t, kSlots> keys;
  std::array<std::uint16_t, kSlots> ids;
};
extern const CommonWordTable kCommonWordTable;

// The index of `word` in the list, or -1 when it is not a listed word. Inline and a few
// nanoseconds: it runs for every token indexed.
inline int common_word_id(std::span<const std::uint8_t> word) {
  const std::size_t n = word.size();
  if (n - 1 >= kMaxCommonWordLen) return -1;  // empty (wraps) or too long
  const std::uint8_t* p = word.data();
  // A trailing zero byte would alias the shorter word it pads to.
  if (p[n - 1] == 0) return -1;
  std::uint64_t key;
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    key = lo | (std::uint64_t{hi} << (8 * (n - 4)));
  } else {
    key = p[0] | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) | (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
  }
  const CommonWordTable& t = kCommonWordTable;
  for (std::size_t s = CommonWordTable::slot_of(key);; s = (s + 1) & (CommonWordTable::kSlots - 1)) {
    if (t.ids[s] == CommonWordTable::kEmpty) return -1;
    if (t.keys[s] == key) return t.ids[s];
  }
}
inline int common_word_id(std::string_view word) {
  return common_word_id(std::span(reinterpret_cast<const std::uint8_t*>(word.data()), word.size()));
}
// The listed word of an id from `common_word_id`.
std::string_view common_word(int id);
// The number of listed words.
std::size_t common_word_count();
// A fingerprint of the list (its words and their order), written with every segment's pairs.
std::uint64_t common_words_fingerprint();

}  // namespace textrix
