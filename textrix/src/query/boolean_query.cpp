/*
 * Turns required, optional and excluded clauses into one scorer per segment. The query makes a
 * weight for each clause, and the weight's constructor simplifies the groups; `plan` then aligns
 * the required scorers, strips the trivial ones, combines the rest and applies exclusions last. A
 * plan can hold bare term scorers, which lets `for_each_pruning` hand them to the block-max loops;
 * the other loops mostly box the plan into a single scorer and walk it. Each loop builds its own
 * plan, since running one uses it up.
 */
#include "textrix/src/query/boolean_query.hpp"

#include <fmt/format.h>

#include "textrix/src/query/all_query.hpp"
#include "textrix/src/query/block_wand.hpp"
#include "textrix/src/query/exclude_scorer.hpp"
#include "textrix/src/query/intersection.hpp"
#include "textrix/src/query/min_should_match_union.hpp"
#include "textrix/src/query/required_plus_optional_scorer.hpp"
#include "textrix/src/segment/segment_reader.hpp"

namespace textrix {
namespace {

// A list made up of Should clauses needs one match. A single Must or MustNot clause lowers the
// default to 0, which makes the Should clauses optional.
std::size_t default_minimum(const std::vector<BooleanQuery::Clause>& clauses) {
  if (clauses.empty()) return 0;
  for (const auto& c : clauses) {
    if (c.first != ClauseKind::Should) return 0;
  }
  return 1;
}

// The test looks at the scorer's type and not at its documents: another kind of scorer that
// happens to match everything is treated as an ordinary one.
bool is_all(const ScorerPtr& s) { return dynamic_cast<const AllScorer*>(s.get()) != nullptr; }
bool is_empty(const ScorerPtr& s) { return dynamic_cast<const EmptyScorer*>(s.get()) != nullptr; }

// Takes the all-documents and empty scorers out of the list; their counts.
std::pair<std::size_t, std::size_t> remove_all_and_empty(std::vector<ScorerPtr>& list) {
  std::size_t all = 0, empty = 0;
  std::erase_if(list, [&](const ScorerPtr& s) {
    // Counting inside the predicate works because `std::erase_if` applies it once to each element.
    if (is_all(s)) return ++all, true;
    if (is_empty(s)) return ++empty, true;
    return false;
  });
  return {all, empty};
}

std::vector<ScorerPtr> one_empty() {
  // Built by `push_back` because an initializer list would have to copy the `unique_ptr`.
  std::vector<ScorerPtr> v;
  v.push_back(std::make_unique<EmptyScorer>());
  return v;
}

// The required scorers, each made at the candidate found so far and then settled by a cycle of
// `seek_exact` probes on a common first document. A required clause that cannot match ends the
// work at once: a list of one `EmptyScorer`.
TextrixResult<std::vector<ScorerPtr>> align_must_scorers(const std::vector<WeightPtr>& weights,
                                                         const SegmentReader& reader, Score boost) {
  std::vector<ScorerPtr> scorers;
  DocId candidate = 0;
  // Number of scorers in a row that hold the current candidate. A new candidate sets it back to 0,
  // and the scorer that proposed it has to confirm it too.
  std::size_t streak = 0;
  for (const auto& w : weights) {
    auto made = w->scorer_at(reader, boost, candidate);
    if (!made) return fail(made.error());
    scorers.push_back(std::move(made->second));
    if (made->first.found) {
      ++streak;
    } else {
      candidate = made->first.lower_bound;
      streak = 0;
      if (candidate >= TERMINATED) return one_empty();
    }
  }
  const std::size_t n = scorers.size();
  // The streak left by the first loop covers the last clauses of the list, so starting at index 0
  // asks just the others. With clauses on {2, 9} and {5, 9}, and misses that report the next
  // document, the candidate goes 2, 5, 9, and both then confirm 9. With no clauses the condition
  // fails at once, so `% n` is not evaluated with n = 0.
  for (std::size_t index = 0; streak < n; index = (index + 1) % n) {
    const SeekExactResult r = scorers[index]->seek_exact(candidate);
    if (r.found) {
      ++streak;
    } else {
      if (r.lower_bound >= TERMINATED) return one_empty();
      candidate = r.lower_bound;
      streak = 0;
    }
  }
  // Every scorer answered Found for the candidate; ones whose position is unspecified after an
  // earlier miss were asked again, so all stand on it now.
  return scorers;
}

ScorerPtr required_part(std::vector<ScorerPtr> required, std::size_t n_all, const SegmentReader& reader) {
  // An all-documents clause does not narrow an intersection, so it counts just when nothing else
  // is required. Null tells the caller that there is no required part.
  if (!required.empty()) return build_intersection(std::move(required), reader.num_docs());
  if (n_all > 0) return std::make_unique<AllScorer>(reader.max_doc());
  return nullptr;
}

}  // namespace

std::string_view clause_kind_name(ClauseKind kind) {
  switch (kind) {
    case ClauseKind::Should:
      return "Should";
    case ClauseKind::Must:
      return "Must";
    case ClauseKind::MustNot:
      return "MustNot";
  }
  return "Should";
}

BooleanQuery::BooleanQuery(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {
  minimum_ = default_minimum(clauses_);
}

BooleanQuery BooleanQuery::union_of(std::vector<QueryPtr> queries) {
  std::vector<Clause> clauses;
  for (auto& q : queries) clauses.emplace_back(ClauseKind::Should, std::move(q));
  return BooleanQuery(std::move(clauses));
}

BooleanQuery BooleanQuery::intersection_of(std::vector<QueryPtr> queries) {
  std::vector<Clause> clauses;
  for (auto& q : queries) clauses.emplace_back(ClauseKind::Must, std::move(q));
  return BooleanQuery(std::move(clauses), 0);
}

QueryPtr BooleanQuery::box_clone() const {
  std::vector<Clause> copy;
  for (const auto& [kind, q] : clauses_) copy.emplace_back(kind, q->box_clone());
  // The minimum is passed on explicitly; the one-argument constructor would replace a chosen value
  // by the default.
  return std::make_unique<BooleanQuery>(std::move(copy), minimum_);
}

std::string BooleanQuery::debug() const {
  std::string subs;
  for (const auto& [kind, q] : clauses_) {
    if (!subs.empty()) subs += ", ";
    subs += fmt::format("({}, {})", clause_kind_name(kind), q->debug());
  }
  return fmt::format("BooleanQuery {{ subqueries: [{}], minimum_number_should_match: {} }}", subs, minimum_);
}

TextrixResult<WeightPtr> BooleanQuery::weight(const ScoringMode& mode) const {
  std::vector<std::pair<ClauseKind, WeightPtr>> weights;
  for (const auto& [kind, q] : clauses_) {
    auto w = q->weight(mode);
    if (!w) return fail(w.error());
    weights.emplace_back(kind, std::move(*w));
  }
  return WeightPtr(std::make_unique<BooleanWeight>(std::move(weights), minimum_, mode.is_scoring_enabled()));
}

void BooleanQuery::query_terms(const QueryTermsVisitor& visitor) const {
  for (const auto& [kind, q] : clauses_) q->query_terms(visitor);
}

BooleanWeight::BooleanWeight(std::vector<std::pair<ClauseKind, WeightPtr>> weights, std::size_t minimum,
                             bool scoring_enabled, ScoreCombiner combiner)
    : combiner_(combiner), minimum_(minimum), scoring_enabled_(scoring_enabled) {
  for (auto& [kind, w] : weights) {
    (kind == ClauseKind::Must     ? must_
     : kind == ClauseKind::Should ? should_
                                  : must_not_)
        .push_back(std::move(w));
  }
  // When every Should clause is needed, they are required clauses in effect: three with a minimum
  // of 3 all move to `must_`. A lone Should clause with the default minimum of 1 takes this path
  // too.
  if (should_.size() == minimum_) {
    for (auto& w : should_) must_.push_back(std::move(w));
    should_.clear();
    minimum_ = 0;
  } else if (minimum_ > should_.size()) {
    // The minimum cannot be reached, so nothing may match. With the three lists empty, both
    // `scorer` and `plan` give an empty scorer.
    must_.clear();
    should_.clear();
    must_not_.clear();
    minimum_ = 0;
  }
}

TextrixResult<ScorerPlan> BooleanWeight::plan(const SegmentReader& reader, Score boost,
                                              ScoreCombiner combiner) const {
  const std::uint32_t num_docs = reader.num_docs();
  auto empty_plan = [] { return ScorerPlan(ScorerPtr(std::make_unique<EmptyScorer>())); };
  auto required = align_must_scorers(must_, reader, boost);
  if (!required) return fail(required.error());
  // Catches the single `EmptyScorer` by which `align_must_scorers` reports that no common document
  // exists, before the other clauses' scorers are built.
  if (!required->empty() && required->front()->doc() >= TERMINATED) return empty_plan();
  std::vector<ScorerPtr> optional, excluded;
  for (const auto& w : should_) {
    auto s = w->scorer(reader, boost);
    if (!s) return fail(s.error());
    optional.push_back(std::move(*s));
  }
  for (const auto& w : must_not_) {
    auto s = w->scorer(reader, boost);
    if (!s) return fail(s.error());
    excluded.push_back(std::move(*s));
  }
  const auto [all_req, empty_req] = remove_all_and_empty(*required);
  if (empty_req > 0) return empty_plan();
  const std::size_t all_opt = remove_all_and_empty(optional).first;
  // Excluding all documents leaves nothing, while empty exclusions are dropped without effect.
  if (remove_all_and_empty(excluded).first > 0) return empty_plan();
  // An all-documents optional scorer matches everywhere and so covers one unit of the minimum: a
  // minimum of 3 with one of them leaves 2 to find. The comparison keeps the unsigned difference
  // from wrapping.
  const std::size_t l = minimum_ > all_opt ? minimum_ - all_opt : 0;
  const std::size_t k = optional.size();
  if (k < l) return empty_plan();

  std::optional<ScorerPlan> positive;
  const std::size_t n_all = all_req + all_opt;
  std::vector<ScorerPtr> req = std::move(*required);
  // Stripping can make every remaining optional scorer necessary. With a minimum of 2 and three
  // optional scorers, one of them empty, l and k are both 2, so the pair joins the required ones
  // and the last branch below intersects them. A minimum of 1 is left to the union branch even
  // when one scorer remains.
  if (l >= 2 && l == k) {
    for (auto& s : optional) req.push_back(std::move(s));
    optional.clear();
  }
  if (l == 1 || (l >= 2 && l < k)) {
    ScorerPlan s = l == 1 ? plan_union(std::move(optional), combiner, num_docs)
                          : ScorerPlan(MinShouldMatchUnion::create(std::move(optional), combiner, l));
    ScorerPtr r = required_part(std::move(req), all_req, reader);
    // Without a required part the union stands alone and stays a plan, so its term scorers can
    // remain unboxed; otherwise it must be boxed to become one side of an intersection.
    if (!r) {
      positive = std::move(s);
    } else {
      std::vector<ScorerPtr> both;
      both.push_back(std::move(r));
      both.push_back(box_plan(std::move(s), combiner, num_docs));
      positive = ScorerPlan(build_intersection(std::move(both), num_docs));
    }
  } else if (l == 0 && !optional.empty()) {
    ScorerPlan s = plan_union(std::move(optional), combiner, num_docs);
    ScorerPtr r = required_part(std::move(req), all_req, reader);
    if (!r) {
      positive =
          union_with_all_docs(std::move(s), all_opt, reader.max_doc(), num_docs, scoring_enabled_, combiner);
    } else if (scoring_enabled_) {
      positive = ScorerPlan(ScorerPtr(std::make_unique<RequiredPlusOptionalScorer>(
          std::move(r), box_plan(std::move(s), combiner, num_docs), combiner_)));
    } else {
      // With l at 0 the optional scorers can change scores but not matches, so without scoring
      // they are dropped.
      positive = ScorerPlan(std::move(r));
    }
  } else {
    // No optional scorers left: two or more plain term scorers reading frequencies stay unboxed.
    const bool all_terms =
        n_all == 0 && req.size() >= 2 && std::all_of(req.begin(), req.end(), [](const ScorerPtr& s) {
          auto* t = dynamic_cast<const TermScorer*>(s.get());
          return t != nullptr && t->reads_freqs();
        });
    // Keeping the term scorers unboxed is what allows `for_each_pruning` to run the block-max
    // intersection on them.
    if (all_terms) {
      TermScorers terms;
      for (auto& s : req) terms.push_back(downcast_scorer<TermScorer>(std::move(s)).concrete);
      positive = IntersectionOfTerms{std::move(terms)};
    } else {
      // `n_all` includes the optional all-documents scorers. Two Should clauses, one matching
      // everything and one empty, arrive here with no other scorer left and give an `AllScorer`.
      ScorerPtr r = required_part(std::move(req), n_all, reader);
      positive = r ? ScorerPlan(std::move(r)) : empty_plan();
    }
  }
  // Exclusions wrap the finished positive part, so a plan with any of them is a boxed scorer and
  // takes the plain loop in `for_each_pruning`.
  if (excluded.empty()) return std::move(*positive);
  ScorerPtr underlying = box_plan(std::move(*positive), combiner, num_docs);
  return ScorerPlan(ScorerPtr(std::make_unique<ExcludeScorer>(std::move(underlying), std::move(excluded))));
}

TextrixResult<ScorerPtr> BooleanWeight::scorer(const SegmentReader& reader, Score boost) const {
  const std::size_t total = must_.size() + should_.size() + must_not_.size();
  if (total == 0) return ScorerPtr(std::make_unique<EmptyScorer>());
  // A single clause hands over its own scorer with no wrapper around it. A lone MustNot clause
  // selects nothing, because exclusion needs something to exclude from.
  if (total == 1) {
    if (!must_.empty()) return must_.front()->scorer(reader, boost);
    if (!should_.empty()) return should_.front()->scorer(reader, boost);
    return ScorerPtr(std::make_unique<EmptyScorer>());
  }
  const ScoreCombiner combiner = scoring_enabled_ ? combiner_ : ScoreCombiner::Unit;
  auto p = plan(reader, boost, combiner);
  if (!p) return fail(p.error());
  return box_plan(std::move(*p), combiner, reader.num_docs());
}

TextrixResult<Explanation> BooleanWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if ((*s)->seek(doc) != doc) return fail(does_not_match(doc));
  if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation out("BooleanClause. sum of ...", (*s)->score());
  for (const auto* list : {&must_, &should_}) {
    for (const auto& w : *list) {
      // A clause that does not match the document answers with an error, which is dropped here, so
      // the details list just the clauses that could be explained.
      if (auto e = w->explain(reader, doc)) out.add_detail(std::move(*e));
    }
  }
  return out;
}

TextrixResult<void> BooleanWeight::for_each(const SegmentReader& reader,
                                            const DocScoreCallback& callback) const {
  auto p = plan(reader, 1.0f, combiner_);
  if (!p) return fail(p.error());
  // A union of one term is walked by that scorer's own loop, without boxing.
  if (auto* u = std::get_if<UnionOfTerms>(&*p); u && u->scorers.size() == 1) {
    u->scorers.front()->for_each(callback);
    return {};
  }
  ScorerPtr s = box_plan(std::move(*p), combiner_, reader.num_docs());
  for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) callback(d, s->score());
  return {};
}

TextrixResult<void> BooleanWeight::for_each_no_score(const SegmentReader& reader,
                                                     const DocBlockCallback& callback) const {
  auto p = plan(reader, 1.0f, ScoreCombiner::Unit);
  if (!p) return fail(p.error());
  ScorerPtr s = box_plan(std::move(*p), ScoreCombiner::Unit, reader.num_docs());
  DocBuffer buffer{};
  for (;;) {
    const std::size_t n = s->fill_buffer(buffer);
    callback(std::span<const DocId>(buffer.data(), n));
    // A short block marks the end. If the number of matches is a multiple of the buffer length,
    // zero included, the final callback gets an empty span.
    if (n < kDocBufferLen) return {};
  }
}

TextrixResult<void> BooleanWeight::for_each_pruning(const SegmentReader& reader, Score threshold,
                                                    const PruningCallback& callback) const {
  auto p = plan(reader, 1.0f, combiner_);
  if (!p) return fail(p.error());
  // The union's pruning bounds add up the terms' maxima, which fits summed scores; with another
  // combiner the plain loop below is used.
  if (auto* u = std::get_if<UnionOfTerms>(&*p); u && combiner_ == ScoreCombiner::Sum) {
    block_wand_union(std::move(u->scorers), threshold, callback);
    return {};
  }
  if (auto* i = std::get_if<IntersectionOfTerms>(&*p)) {
    block_wand_intersection(std::move(i->scorers), threshold, callback);
    return {};
  }
  ScorerPtr s = box_plan(std::move(*p), combiner_, reader.num_docs());
  for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) {
    const Score score = s->score();
    // This fallback scores every match: the rising threshold saves callbacks, but it skips no
    // documents.
    if (score > threshold) threshold = callback(d, score);
  }
  return {};
}

}  // namespace textrix
