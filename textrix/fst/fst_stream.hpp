// An ordered stream over an FST map: keys in increasing unsigned byte order with their outputs,
// limited by key bounds and optionally filtered by an automaton. Made by `FstMap::range`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/fst/automaton.hpp"
#include "textrix/fst/fst_error.hpp"
#include "textrix/fst/fst_node.hpp"
#include "textrix/fst/key_bound.hpp"

namespace textrix::fst {

// Owned by one caller; not thread-safe. Keeps the map's bytes alive through their owner.
class FstStream {
 public:
  // Steps to the next key. True: `key()` and `output()` describe it. False: the stream is done
  // (and stays done). Errors: kCorruptNode; the stream is then done too.
  std::expected<bool, FstError> next();

  // The current key; valid until the next call to `next`.
  std::string_view key() const { return key_; }
  std::uint64_t output() const { return output_; }

 private:
  friend class FstMap;
  struct Frame {
    detail::Node node;
    unsigned next_trans = 0;
    std::uint64_t output = 0;  // sum of the outputs on the path to this node
    Automaton::State state = 0;
    bool final_done = false;  // whether this node's own key was already considered
  };
  enum class Push { kPushed, kPruned, kPastUpper };

  FstStream(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner, std::uint64_t root,
            KeyBound lower, KeyBound upper, const Automaton* automaton);
  std::expected<void, FstError> seek_lower();
  std::expected<Push, FstError> push_child(unsigned trans);
  void pop();

  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<const void> owner_;
  KeyBound lower_, upper_;
  const Automaton* automaton_;
  std::vector<Frame> stack_;
  std::string key_;
  std::uint64_t output_ = 0;
  // Length of the common prefix of key_ and the upper key, while key_ is not already known to
  // be below it; lets each pushed byte be checked against the upper bound in constant time.
  std::size_t upper_matched_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::uint64_t root_;
};

}  // namespace textrix::fst
