// HmmModel: the hidden Markov model that joins characters the dictionary leaves single. Four
// states per character: B (begins a word), M (inside), E (ends), S (a word of one character).
// The tables hold natural-log probabilities; a missing entry counts as kMinLogProb.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "textrix/content_tokenizer/chinese_segmenter.hpp"

namespace textrix::content_tokenizer {

class HmmModel {
 public:
  enum State : std::uint8_t { kBegin = 0, kMiddle = 1, kEnd = 2, kSingle = 3 };
  static constexpr double kMinLogProb = -3.14e100;

  // Parses the three tables, each a Python-literal dictionary assigned to P: start {state: p},
  // transitions {state: {state: p}} and emissions {state: {character: p}}.
  static std::expected<HmmModel, SegmenterError> parse(std::string_view start_text,
                                                       std::string_view trans_text,
                                                       std::string_view emit_text);

  // The most probable state of each character (Viterbi); `states` gets one entry per character.
  // The last state is E or S. Ties go to the state with the larger letter, B < E < M < S.
  void decode(std::span<const char32_t> chars, std::vector<State>& states) const;

  std::size_t memory_bytes() const;

 private:
  std::array<double, 4> start_{};
  std::array<std::array<double, 4>, 4> trans_{};              // [from][to]
  std::unordered_map<char32_t, std::array<double, 4>> emit_;  // per character, per state
};

}  // namespace textrix::content_tokenizer
