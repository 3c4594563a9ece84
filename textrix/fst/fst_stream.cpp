#include "textrix/fst/fst_stream.hpp"

namespace textrix::fst {

FstStream::FstStream(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner,
                     std::uint64_t root, KeyBound lower, KeyBound upper, const Automaton* automaton)
    : bytes_(bytes),
      owner_(std::move(owner)),
      lower_(std::move(lower)),
      upper_(std::move(upper)),
      automaton_(automaton),
      root_(root) {
  if (root_ == 0) done_ = true;  // the empty map
}

std::expected<FstStream::Push, FstError> FstStream::push_child(unsigned trans) {
  const Frame& parent = stack_.back();
  const std::uint8_t byte = parent.node.input(trans);
  Automaton::State state = 0;
  if (automaton_) {
    state = automaton_->accept(parent.state, byte);
    if (!automaton_->can_match(state)) return Push::kPruned;
  }
  const std::size_t depth = key_.size();
  bool extends_match = false;
  if (!upper_.is_unbounded() && upper_matched_ == depth) {
    // key_ is a prefix of the upper key: this byte decides.
    if (depth >= upper_.key.size()) return Push::kPastUpper;
    const auto hi = static_cast<std::uint8_t>(upper_.key[depth]);
    if (byte > hi) return Push::kPastUpper;
    extends_match = byte == hi;
  }
  Frame child;
  const std::uint64_t target = parent.node.target(trans);
  if (!detail::decode_node(bytes_, target, child.node)) {
    return std::unexpected(FstError::corrupt_node(target));
  }
  child.output = parent.output + parent.node.output(trans);
  child.state = state;
  key_.push_back(static_cast<char>(byte));
  if (extends_match) upper_matched_ = depth + 1;
  stack_.push_back(child);
  return Push::kPushed;
}

void FstStream::pop() {
  stack_.pop_back();
  // The root frame has the empty key, so a stack of n frames spells a key of n - 1 bytes.
  if (!stack_.empty()) key_.resize(stack_.size() - 1);
  if (upper_matched_ > key_.size()) upper_matched_ = key_.size();
}

// Positions the stack on the path of the lower key, so that the walk continues with the first
// key at or above it. Nodes on the path whose own key is a proper prefix of the lower key are
// below it and are marked as already considered.
std::expected<void, FstError> FstStream::seek_lower() {
  const std::string& lo = lower_.key;
  for (std::size_t d = 0;; ++d) {
    Frame& f = stack_.back();
    if (d == lo.size()) {
      f.final_done = lower_.kind == KeyBound::Kind::kExcluded;
      return {};
    }
    f.final_done = true;
    const auto b = static_cast<std::uint8_t>(lo[d]);
    const unsigned i = f.node.lower_bound(b);
    f.next_trans = i;
    if (i == f.node.num_trans || f.node.input(i) != b) return {};
    f.next_trans = i + 1;
    auto pushed = push_child(i);
    if (!pushed) return std::unexpected(pushed.error());
    if (*pushed == Push::kPastUpper) {
      stack_.clear();
      done_ = true;
      return {};
    }
    if (*pushed == Push::kPruned) return {};
  }
}

std::expected<bool, FstError> FstStream::next() {
  if (done_) return false;
  if (!started_) {
    started_ = true;
    Frame root;
    if (!detail::decode_node(bytes_, root_, root.node)) {
      done_ = true;
      return std::unexpected(FstError::corrupt_node(root_));
    }
    root.state = automaton_ ? automaton_->start() : 0;
    stack_.push_back(root);
    if (automaton_ && !automaton_->can_match(root.state)) stack_.clear();
    if (!stack_.empty() && !lower_.is_unbounded()) {
      auto sought = seek_lower();
      if (!sought) {
        done_ = true;
        return std::unexpected(sought.error());
      }
    }
  }
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    if (!f.final_done) {
      f.final_done = true;
      if (f.node.final && (!automaton_ || automaton_->is_match(f.state))) {
        if (!upper_.is_unbounded() && upper_matched_ == key_.size() && key_.size() == upper_.key.size() &&
            upper_.kind == KeyBound::Kind::kExcluded) {
          break;  // key_ equals the excluded upper key: everything after is larger
        }
        output_ = f.output + f.node.final_output;
        return true;
      }
    }
    if (f.next_trans >= f.node.num_trans) {
      pop();
      continue;
    }
    const unsigned i = f.next_trans++;
    auto pushed = push_child(i);
    if (!pushed) {
      stack_.clear();
      done_ = true;
      return std::unexpected(pushed.error());
    }
    if (*pushed == Push::kPastUpper) break;
  }
  stack_.clear();
  done_ = true;
  return false;
}

}  // namespace textrix::fst
