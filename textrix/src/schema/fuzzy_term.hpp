// The automaton of a fuzzy term match: it accepts the dictionary keys (byte strings) whose text
// lies within an edit distance of the term's text, counted in Unicode characters. With
// transpositions on, swapping two neighbouring characters counts as one edit; in prefix mode a
// key is accepted when some prefix of it is within the distance.
//
// The automaton is walked one key byte at a time (`start`, `step`, `is_match`, `can_match`) so
// that a term dictionary can prune whole subtrees; `accepts` runs it over one key.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/schema/term.hpp"

namespace textrix {

inline constexpr std::uint8_t kMaxFuzzyDistance = 3;  // exclusive

class LevenshteinAutomaton {
 public:
  struct State {
    std::vector<std::uint8_t> row;       // distances to each prefix of the text, capped at distance + 1
    std::vector<std::uint8_t> prev_row;  // the row before the last character (for transpositions)
    char32_t last_char = 0;
    bool has_last = false;
    bool matched = false;  // prefix mode: some prefix of the key already matched
    char32_t pending = 0;  // a UTF-8 sequence being read
    std::uint8_t pending_left = 0;
  };

  LevenshteinAutomaton(std::u32string text, std::uint8_t distance, bool transposition, bool prefix);

  State start() const;
  void step(State& state, std::uint8_t byte) const;
  bool is_match(const State& state) const;
  // False when no continuation of the key read so far can match.
  bool can_match(const State& state) const;
  bool accepts(std::span<const std::uint8_t> key) const;

 private:
  void step_char(State& state, char32_t c) const;

  std::u32string text_;
  std::uint8_t distance_;
  bool transposition_;
  bool prefix_;
};

// The per-(distance, transposition) builder, created on first use and kept for the life of the
// process; six in all. Thread-safe.
class LevenshteinBuilder {
 public:
  LevenshteinBuilder(std::uint8_t distance, bool transposition)
      : distance_(distance), transposition_(transposition) {}
  LevenshteinAutomaton build(std::u32string text, bool prefix) const {
    return LevenshteinAutomaton(std::move(text), distance_, transposition_, prefix);
  }
  // The cached builder; `distance` must be below kMaxFuzzyDistance.
  static const LevenshteinBuilder& cached(std::uint8_t distance, bool transposition);

 private:
  std::uint8_t distance_;
  bool transposition_;
};

// The automaton for a fuzzy match on `term`: the text is the value of a Str term, or all value
// bytes (path, 0x00, 's', text) of a Json term whose value is a string. Fails with
// InvalidArgument: distance 3 or more, a Json term of another value type, bytes that are not
// UTF-8, or another term type.
std::expected<LevenshteinAutomaton, TextrixError> fuzzy_term_automaton(std::uint8_t distance,
                                                                       bool transposition, bool prefix,
                                                                       const Term& term);

}  // namespace textrix
