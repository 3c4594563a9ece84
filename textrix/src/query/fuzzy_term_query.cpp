#include "textrix/src/query/fuzzy_term_query.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "textrix/src/query/automaton_weight.hpp"
#include "textrix/src/schema/fuzzy_term.hpp"

namespace textrix {
namespace {

// The Levenshtein automaton's states are rows of distances, too big for the dictionary walk's
// 64-bit state; this adapter numbers them as they are met and remembers each transition, so a
// walk steps through a table after the first visit. The set of reachable states is finite and
// small for distances up to 2. A mutex guards the tables because one weight may serve several
// segment tasks at once.
class LevenshteinDfa final : public fst::Automaton {
 public:
  explicit LevenshteinDfa(LevenshteinAutomaton automaton) : automaton_(std::move(automaton)) {
    intern(automaton_.start());
  }

  State start() const override { return 1; }
  State accept(State state, std::uint8_t byte) const override {
    std::lock_guard lock(mutex_);
    if (states_[state].next[byte] == kUnknown) {
      LevenshteinAutomaton::State s = states_[state].state;
      automaton_.step(s, byte);
      // Interning may grow `states_`, so the slot is looked up again afterwards.
      const std::uint32_t id = automaton_.can_match(s) ? intern(std::move(s)) : 0;
      states_[state].next[byte] = id;
    }
    return states_[state].next[byte];
  }
  bool can_match(State state) const override { return state != 0; }
  bool is_match(State state) const override {
    std::lock_guard lock(mutex_);
    return state != 0 && automaton_.is_match(states_[state].state);
  }

 private:
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
  struct Entry {
    LevenshteinAutomaton::State state;
    std::vector<std::uint32_t> next = std::vector<std::uint32_t>(256, kUnknown);
  };

  static std::string key_of(const LevenshteinAutomaton::State& s) {
    std::string key(s.row.begin(), s.row.end());
    key += '|';
    key.append(s.prev_row.begin(), s.prev_row.end());
    key += fmt::format("|{}|{}|{}|{}|{}", static_cast<std::uint32_t>(s.last_char), s.has_last, s.matched,
                       static_cast<std::uint32_t>(s.pending), s.pending_left);
    return key;
  }

  std::uint32_t intern(LevenshteinAutomaton::State s) const {
    if (states_.empty()) states_.push_back(Entry{{}, std::vector<std::uint32_t>(256, 0)});  // dead
    auto key = key_of(s);
    if (auto it = ids_.find(key); it != ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(states_.size());
    states_.push_back(Entry{std::move(s)});
    ids_.emplace(std::move(key), id);
    return id;
  }

  LevenshteinAutomaton automaton_;
  mutable std::mutex mutex_;
  mutable std::vector<Entry> states_;  // 0: dead; 1: start
  mutable std::unordered_map<std::string, std::uint32_t> ids_;
};

}  // namespace

std::string FuzzyTermQuery::debug() const {
  return fmt::format("FuzzyTermQuery {{ term: {}, distance: {}, transposition_cost_one: {}, prefix: {} }}",
                     display_term(term_), distance_, transposition_cost_one_, prefix_);
}

TextrixResult<WeightPtr> FuzzyTermQuery::weight(const ScoringMode&) const {
  auto automaton = fuzzy_term_automaton(distance_, transposition_cost_one_, prefix_, term_);
  if (!automaton) return std::unexpected(automaton.error());
  std::optional<std::string> json_path;
  const auto bytes = term_.bytes();
  if (!bytes.empty() && bytes[0] == static_cast<std::uint8_t>(TermType::Json)) {
    const auto end = std::find(bytes.begin() + 1, bytes.end(), std::uint8_t{0});
    if (end != bytes.end()) json_path = std::string(bytes.begin() + 1, end + 1);
  }
  return WeightPtr(std::make_unique<AutomatonWeight>(
      term_.field().id, std::make_shared<LevenshteinDfa>(std::move(*automaton)), std::move(json_path)));
}

}  // namespace textrix
