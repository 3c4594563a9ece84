// A regular expression compiled into a byte automaton that tests whole keys (a key matches when
// the pattern matches all of it, as if anchored at both ends). Term dictionaries walk it through
// the `fst::Automaton` interface and prune every branch it can no longer accept.
//
// Syntax: literals (UTF-8), `.` (any character but line feed), `[...]` and `[^...]` classes with
// ranges, `\d \D \w \W \s \S` (ASCII classes), escapes `\n \t \r \f \v \xHH \x{H..}` and escaped
// punctuation, groups `(...)` and `(?:...)`, alternation `|`, repetition `* + ? {n} {n,} {n,m}`
// (a trailing `?` for laziness is accepted and changes nothing for a whole-key test), and a
// leading `^` / trailing `$`, which a whole-key test implies anyway. Anything else (flags,
// Unicode property classes, anchors inside the pattern, back-references) is refused with a message.
//
// The automaton is built in full when the pattern is compiled, so its size is known up front: a
// pattern whose automaton (program and state table together) would exceed the size limit is
// refused, and nothing grows afterwards: the limit bounds the memory used while keys are tested.
// Immutable once compiled; any number of threads may walk one automaton at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/fst/automaton.hpp"

namespace textrix {

// 10 MiB, the limit the regex query and the query parser compile with.
inline constexpr std::size_t kRegexSizeLimitBytes = 10 * 1024 * 1024;

class RegexAutomaton final : public fst::Automaton {
 public:
  // The compiled pattern, or an invalid argument whose text is the compiler's message (a syntax
  // fault, or "Compiled regex exceeds size limit of {} bytes.").
  static TextrixResult<std::shared_ptr<const RegexAutomaton>> compile(
      std::string_view pattern, std::size_t size_limit_bytes = kRegexSizeLimitBytes);

  // State 0 is the dead state: no key continuing from it can match.
  State start() const override { return start_; }
  State accept(State state, std::uint8_t byte) const override {
    return table_[static_cast<std::size_t>(state) * 256 + byte];
  }
  bool can_match(State state) const override { return state != 0; }
  bool is_match(State state) const override { return accepting_[static_cast<std::size_t>(state)] != 0; }

  // Whether the pattern matches the whole of `key`.
  bool matches(std::string_view key) const;
  const std::string& pattern() const { return pattern_; }
  std::size_t num_states() const { return accepting_.size(); }
  std::size_t memory_bytes() const { return table_.size() * sizeof(std::uint32_t) + accepting_.size(); }

 private:
  RegexAutomaton() = default;

  std::string pattern_;
  std::vector<std::uint32_t> table_;     // 256 next states per state
  std::vector<std::uint8_t> accepting_;  // per state
  std::uint32_t start_ = 0;
};

}  // namespace textrix
