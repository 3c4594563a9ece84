// The automaton interface that filters FST streams (fuzzy and regular-expression term queries
// implement it). A stream walks the transducer depth first, feeding each key byte to the
// automaton, and prunes a whole subtree as soon as `can_match` says no key below it can match.
#pragma once

#include <cstdint>

namespace textrix::fst {

// States are opaque 64-bit values chosen by the automaton (a DFA state number, usually).
// Implementations must be deterministic and cheap; streams call them once per visited byte.
// An automaton is only read by streams, so one instance may serve several streams at once when
// its methods are thread-safe (they are const and should not mutate shared state).
class Automaton {
 public:
  using State = std::uint64_t;
  virtual ~Automaton() = default;

  // The state before any byte.
  virtual State start() const = 0;
  // The state after reading `byte` in `state`.
  virtual State accept(State state, std::uint8_t byte) const = 0;
  // False when no continuation from `state` can ever match; the stream then skips the subtree.
  virtual bool can_match(State state) const = 0;
  // Whether the bytes read so far form a matching key.
  virtual bool is_match(State state) const = 0;
};

// Matches every key; the neutral filter.
class AlwaysMatch final : public Automaton {
 public:
  State start() const override { return 0; }
  State accept(State, std::uint8_t) const override { return 0; }
  bool can_match(State) const override { return true; }
  bool is_match(State) const override { return true; }
};

}  // namespace textrix::fst
