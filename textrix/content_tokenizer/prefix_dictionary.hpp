// PrefixDictionary: the segmenter's word list as a character trie. Every prefix of a word is a
// node, so walking a sentence character by character from any position finds all dictionary
// words that start there, and stops as soon as no word continues the walk.
//
// Layout (built once, then read-only), one entry per node in breadth-first order so that the
// children of a node are contiguous and sorted by character: the character on the edge into the
// node, the word frequency (0 when the prefix is no word), and the first child; a node's children
// end where the next node's begin, so no child count is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "textrix/content_tokenizer/chinese_segmenter.hpp"

namespace textrix::content_tokenizer {

class PrefixDictionary {
 public:
  static constexpr std::uint32_t kRoot = 0;
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFF;

  // One line of the word list: its word and frequency.
  struct Entry {
    std::string_view word;
    std::uint32_t frequency = 0;
  };

  // Parses lines "word frequency [tag]". A word listed twice keeps its last frequency, but both
  // frequencies count towards the total (the model's probabilities were computed that way).
  // `total`, when given, replaces the sum of the listed frequencies: a dictionary of part of a
  // list takes its words' probabilities against the whole list. Fails with CorruptData on a line
  // without a numeric frequency.
  static std::expected<PrefixDictionary, SegmenterError> parse(
      std::string_view file_text, std::optional<std::uint64_t> total = std::nullopt);
  // One line as parse reads it (without its line break): nothing for an empty line, CorruptData
  // naming `line_no` for a line without a numeric frequency.
  static std::expected<std::optional<Entry>, SegmenterError> parse_line(std::string_view line,
                                                                        std::size_t line_no);

  // The node reached from `node` over character `c`, or kNoNode.
  std::uint32_t child(std::uint32_t node, char32_t c) const;
  // Frequency of the word that ends at `node`; 0 when the prefix is not a word.
  std::uint32_t frequency_at(std::uint32_t node) const { return freq_[node]; }
  // Frequency of an exact word, 0 when absent.
  std::uint32_t frequency(std::span<const char32_t> word) const;
  std::uint32_t frequency(std::string_view utf8_word) const;

  double log_total() const { return log_total_; }
  std::size_t size() const { return words_; }
  std::size_t node_count() const { return freq_.size(); }
  std::size_t memory_bytes() const;

 private:
  std::vector<char32_t> label_;
  std::vector<std::uint32_t> freq_;
  std::vector<std::uint32_t> first_child_;  // one more than the nodes: the end of the last's children
  // The root of the whole list has tens of thousands of children; a direct table for the Basic
  // Multilingual Plane saves the widest search of every walk. Entries are child nodes or kNoNode;
  // empty for a root of few children (a small list), whose search is short anyway.
  std::vector<std::uint32_t> root_bmp_;
  std::size_t words_ = 0;
  double log_total_ = 0;
};

// Decodes UTF-8; an undecodable byte becomes kInvalidChar and counts as one character.
inline constexpr char32_t kInvalidChar = 0xFFFFFFFF;
void decode_utf8(std::string_view text, std::vector<char32_t>& chars, std::vector<std::size_t>* byte_offsets);

}  // namespace textrix::content_tokenizer
