#include "textrix/src/query/term_set_query.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"
#include "textrix/src/query/automaton_weight.hpp"
#include "textrix/src/query/boolean_query.hpp"

namespace textrix {
namespace {

// A finite-state set of byte strings as a trie: each state is a node, a key is accepted when its
// bytes lead from the root to a node that ends a key. Built from the keys in order.
class KeySetAutomaton final : public fst::Automaton {
 public:
  // `keys` must be strictly increasing; each node keeps its outgoing bytes sorted.
  explicit KeySetAutomaton(const std::vector<std::string>& keys) {
    nodes_.emplace_back();  // 0: dead
    nodes_.emplace_back();  // 1: root
    for (const auto& key : keys) {
      std::uint32_t at = 1;
      for (char c : key) {
        const auto byte = static_cast<std::uint8_t>(c);
        auto& edges = nodes_[at].edges;
        // Keys arrive sorted, so a new edge always goes last.
        if (edges.empty() || edges.back().first != byte) {
          edges.emplace_back(byte, static_cast<std::uint32_t>(nodes_.size()));
          const std::uint32_t child = edges.back().second;
          nodes_.emplace_back();
          at = child;
        } else {
          at = edges.back().second;
        }
      }
      nodes_[at].final = true;
    }
  }

  State start() const override { return 1; }
  State accept(State state, std::uint8_t byte) const override {
    const auto& edges = nodes_[state].edges;
    auto it = std::lower_bound(edges.begin(), edges.end(), std::pair<std::uint8_t, std::uint32_t>(byte, 0));
    return it != edges.end() && it->first == byte ? it->second : 0;
  }
  bool can_match(State state) const override { return state != 0; }
  bool is_match(State state) const override { return nodes_[state].final; }

 private:
  struct Node {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> edges;
    bool final = false;
  };
  std::vector<Node> nodes_;
};

}  // namespace

TermSetQuery::TermSetQuery(std::span<const Term> terms) {
  for (const auto& term : terms) terms_map_[term.field().id].push_back(term);
  for (auto& [field, list] : terms_map_) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

std::string TermSetQuery::debug() const {
  std::string out = "TermSetQuery { terms_map: {";
  bool first_field = true;
  for (const auto& [field, list] : terms_map_) {
    out += fmt::format("{}{}: [", first_field ? "" : ", ", field);
    first_field = false;
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + display_term(list[i]);
    out += "]";
  }
  return out + "} }";
}

TextrixResult<WeightPtr> TermSetQuery::weight(const ScoringMode& mode) const {
  std::vector<std::pair<ClauseKind, WeightPtr>> clauses;
  clauses.reserve(terms_map_.size());
  for (const auto& [field, list] : terms_map_) {
    const FieldEntry& entry = mode.schema.get_field_entry(Field{field});
    if (!entry.type.is_indexed()) {
      return std::unexpected(
          TextrixError::schema_error(fmt::format("Field {} is not indexed.", debug_quote(entry.name))));
    }
    // The list is ordered by whole term, type code first; the dictionary knows only the bytes
    // after the code, so terms of different codes may repeat or reorder a key. Sorting and
    // de-duplicating the keys themselves keeps the set valid for any list.
    std::vector<std::string> keys;
    keys.reserve(list.size());
    for (const auto& term : list) {
      const auto value = term.value_bytes();
      keys.emplace_back(value.begin(), value.end());
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    clauses.emplace_back(ClauseKind::Should,
                         std::make_unique<AutomatonWeight>(field, std::make_shared<KeySetAutomaton>(keys)));
  }
  const std::size_t minimum = clauses.empty() ? 0 : 1;
  return WeightPtr(std::make_unique<BooleanWeight>(std::move(clauses), minimum, /*scoring_enabled=*/false,
                                                   ScoreCombiner::Unit));
}

void TermSetQuery::query_terms(const QueryTermsVisitor& visitor) const {
  for (const auto& [field, list] : terms_map_) {
    for (const auto& term : list) visitor(term, /*needs_positions=*/false);
  }
}

}  // namespace textrix
