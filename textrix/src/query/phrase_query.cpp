#include "textrix/src/query/phrase_query.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "textrix/src/postings/common_pairs.hpp"
#include "textrix/src/query/all_query.hpp"
#include "textrix/src/query/bitset_doc_set.hpp"
#include "textrix/src/query/block_wand.hpp"
#include "textrix/src/query/term_query.hpp"
#include "textrix/src/segment/segment_reader.hpp"

namespace textrix {
namespace {

using Positions = PositionBuffer;

std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// The first index at or after `from` whose value is at least `target`: galloping, then a binary
// search in the last step, so that walking a short list through a long one costs
// O(short x log(long / short)).
std::size_t gallop(const Positions& v, std::size_t from, std::uint32_t target) {
  std::size_t step = 1;
  std::size_t hi = from;
  while (hi < v.size() && v[hi] < target) {
    from = hi + 1;
    hi += step;
    step *= 2;
  }
  const auto end = v.begin() + static_cast<std::ptrdiff_t>(std::min(hi, v.size()));
  return static_cast<std::size_t>(
      std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(from), end, target) - v.begin());
}

// A top-k phrase search tests first the documents with the best bounds, this many, when more
// than kPhraseSeedMinCandidates documents hold every term; fewer are simply tested in order.
constexpr std::size_t kPhraseSeedDocs = 64;
constexpr std::size_t kPhraseSeedMinCandidates = 4 * kPhraseSeedDocs;
// The largest candidate list a thread keeps between phrase searches.
constexpr std::size_t kPhraseKeptCandidateBytes = std::size_t{4} << 20;
// No document holds more occurrences of a phrase than a term frequency can count.
constexpr std::uint32_t kMaxPhraseCount = std::uint32_t{1} << 31;

// A list this many times longer than the other is searched rather than walked.
constexpr std::size_t kGallopRatio = 8;

// Slop 0: calls `hit(value)` for each value present in both lists, in increasing order, until it
// returns false. Both lists are strictly increasing (positions of one document).
template <class Hit>
void for_each_common(const Positions& left, const Positions& right, Hit&& hit) {
  const Positions& small = left.size() <= right.size() ? left : right;
  const Positions& large = left.size() <= right.size() ? right : left;
  if (small.empty()) return;
  if (large.size() >= kGallopRatio * small.size()) {
    std::size_t j = 0;
    for (const std::uint32_t v : small) {
      j = gallop(large, j, v);
      if (j == large.size()) return;
      if (large[j] == v && !hit(v)) return;
    }
    return;
  }
  // Branch-free merge: which side moves depends on the data, so branches would mispredict.
  std::size_t i = 0, j = 0;
  while (i < left.size() && j < right.size()) {
    const std::uint32_t l = left[i], r = right[j];
    if (l == r && !hit(l)) return;
    i += l <= r;
    j += r <= l;
  }
}

// Slop 0: keeps in `left` the values present in both lists.
void intersect_exact(Positions& left, const Positions& right) {
  std::size_t out = 0;
  for_each_common(left, right, [&](std::uint32_t v) {
    left[out++] = v;  // never ahead of the value read: the common values are increasing
    return true;
  });
  left.resize(out);
}

std::uint32_t count_exact(const Positions& left, const Positions& right) {
  std::uint32_t n = 0;
  for_each_common(left, right, [&](std::uint32_t) {
    ++n;
    return true;
  });
  return n;
}

// Two terms with a slop: each right position pairs with at most one left position, and a left
// position is not reused past the right position it matched.
std::uint32_t count_two_terms(const Positions& left, const Positions& right, std::uint32_t slop) {
  std::size_t i = 0, j = 0;
  std::uint32_t n = 0;
  while (i < left.size() && j < right.size()) {
    const std::uint32_t l = left[i], r = right[j];
    if (l < r && r - l > slop) {
      ++i;
    } else if (l >= r && l - r > slop) {
      ++j;
    } else {
      ++n;
      ++j;
      while (i < left.size() && left[i] <= r) ++i;
    }
  }
  return n;
}

// One carrying step (three or more terms with a slop). Each kept candidate carries the distance
// used up from the first term to it; `add` keeps the smaller distance for a repeated position.
// Distances are kept in 32 bits: a slop of 256 or more must not wrap them.
struct Carry {
  Positions& left;
  Positions& carried;
  Positions& next;
  Positions& next_carried;

  std::uint32_t d(std::size_t i) const { return i < carried.size() ? carried[i] : 0; }
  void add(std::uint32_t v, std::uint32_t c) {
    if (!next.empty() && next.back() == v) {
      next_carried.back() = std::min(next_carried.back(), c);
      return;
    }
    next.push_back(v);
    next_carried.push_back(c);
  }

  void step(const Positions& right, std::uint32_t slop) {
    next.clear();
    next_carried.clear();
    if (left.empty() || right.empty()) {
      left.clear();
      carried.clear();
      return;
    }
    std::size_t i = 0, j = 0;
    while (i < left.size() && j < right.size()) {
      const std::uint32_t l = left[i], r = right[j];
      std::uint32_t c;
      std::uint32_t anchor;
      const Positions* scan;
      std::size_t from;
      if (l >= r) {
        c = (l - r) + d(i);
        if (c > slop) {
          ++j;
          continue;
        }
        anchor = l;
        add(r, c);
        scan = &right;
        from = j + 1;
      } else {
        c = (r - l) + d(i);
        if (c > slop) {
          ++i;
          continue;
        }
        anchor = r;
        add(l, c);
        scan = &left;
        from = i + 1;
      }
      for (std::size_t k = from; k < scan->size() && (*scan)[k] <= anchor; ++k) {
        c = (anchor - (*scan)[k]) + d(i);
        add((*scan)[k], c);
      }
      add(anchor, c);
      ++i;
      ++j;
    }
    if (i < left.size()) {
      for (; i < left.size(); ++i) {
        const std::uint32_t c = distance(left[i], right.back()) + d(i);
        if (c <= slop) add(left[i], c);
      }
    } else if (j < right.size()) {
      const std::uint32_t e = carried.empty() ? 0 : carried.back();
      for (; j < right.size(); ++j) {
        const std::uint32_t c = distance(right[j], left.back()) + e;
        if (c <= slop) add(right[j], c);
      }
    }
    std::swap(left, next);
    std::swap(carried, next_carried);
    next.clear();
    next_carried.clear();
  }

  // The counting form of the walk against the last term's positions.
  std::uint32_t count(const Positions& right, std::uint32_t slop) const {
    std::size_t i = 0, j = 0;
    std::uint32_t n = 0;
    while (i < left.size() && j < right.size()) {
      const std::uint32_t l = left[i], r = right[j];
      if (l >= r) {
        if ((l - r) + d(i) > slop) {
          ++j;
          continue;
        }
      } else if ((r - l) + d(i) > slop) {
        ++i;
        continue;
      }
      ++n;
      ++i;
      ++j;
    }
    return n;
  }
};

// Slop 0, existence only: whether the two lists share a value.
bool any_exact(const Positions& left, const Positions& right) {
  bool found = false;
  for_each_common(left, right, [&](std::uint32_t) {
    found = true;
    return false;
  });
  return found;
}

// One run of a term's positions (increasing) against `left[at..n)`, the other term's: counts
// the values present in both into `matched` and returns how far `left` was walked. Every left
// value before the returned index is below or at the run's last value (so one not matched by
// now never will be); a few more may be too, and may have matched already (the four-wide walk
// moves on by whole groups). Most runs hold many more positions than the left values they pass,
// so a run that ends below the next left value is dropped at once, and a few left values are
// searched for rather than walked to. The walk stops as soon as more than `spare` left values
// are passed unmatched.
std::size_t match_run(const std::uint32_t* left, std::size_t n, std::size_t at,
                      std::span<const std::uint32_t> run, std::size_t& matched, std::size_t spare) {
  const std::uint32_t* r = run.data();
  const std::size_t k = run.size();
  if (k == 0 || at == n || r[k - 1] < left[at]) return at;
  if ((n - at) * kGallopRatio < k) {
    const std::uint32_t* p = r;
    const std::uint32_t* const end = r + k;
    for (; at < n && at <= matched + spare; ++at) {
      p = std::lower_bound(p, end, left[at]);
      if (p == end) break;
      matched += *p == left[at];
    }
    return at;
  }
  std::size_t i = 0;
#if defined(__SSE2__)
  // Four values of each side against each other (every rotation of one group), then the group
  // with the smaller last value moves on: a step covers four values or eight, where the merge
  // below covers one or two, and its length is what bounds either loop. A value equals at most
  // one of the other side, so a match is counted once.
  static constexpr std::uint8_t kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  while (at + 4 <= n && i + 4 <= k && at <= matched + spare) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
    __m128i eq = _mm_cmpeq_epi32(a, b);
    eq = _mm_or_si128(eq, _mm_cmpeq_epi32(a, _mm_shuffle_epi32(b, 0x39)));
    eq = _mm_or_si128(eq, _mm_cmpeq_epi32(a, _mm_shuffle_epi32(b, 0x4E)));
    eq = _mm_or_si128(eq, _mm_cmpeq_epi32(a, _mm_shuffle_epi32(b, 0x93)));
    matched += kBits[_mm_movemask_ps(_mm_castsi128_ps(eq))];
    const std::uint32_t last_left = left[at + 3], last_run = r[i + 3];
    at += last_left <= last_run ? 4 : 0;
    i += last_run <= last_left ? 4 : 0;
  }
#endif
  // Branch-free merge: which side moves depends on the data, so branches would mispredict.
  while (i < k && at < n && at <= matched + spare) {
    const std::uint32_t l = left[at], v = r[i];
    matched += l == v;
    at += l <= v;
    i += v <= l;
  }
  return at;
}

}  // namespace

void ShiftedPostings::shifted_positions(PositionBuffer& out) {
  if (!postings_.has_positions()) {
    out.clear();
    return;
  }
  out.resize(postings_.term_freq());
  if (!postings_.positions_shifted_into(shift_, out)) out.clear();
}

PhraseScorer::PhraseScorer(std::vector<std::pair<std::uint32_t, SegmentPostings>> cursors,
                           std::optional<Bm25Weight> similarity, FieldNormReader fieldnorms,
                           std::uint32_t slop, DocId target)
    : num_terms_(cursors.size()),
      fieldnorms_(std::move(fieldnorms)),
      similarity_(std::move(similarity)),
      slop_(slop) {
  for (auto* list : {&left_, &right_, &next_, &carried_, &next_carried_}) list->reserve(100);
  std::uint32_t max_offset = 0;
  for (const auto& c : cursors) max_offset = std::max(max_offset, c.first);
  std::vector<ScorerPtr> boxed;
  for (auto& [offset, postings] : cursors) {
    if (postings.doc() < target) postings.seek(target);
    boxed.push_back(std::make_unique<ShiftedPostings>(std::move(postings), max_offset - offset));
  }
  std::stable_sort(boxed.begin(), boxed.end(),
                   [](const ScorerPtr& a, const ScorerPtr& b) { return a->cost() < b->cost(); });
  const DocId first = align_first_doc(boxed);
  if (first >= TERMINATED) boxed.front()->seek(TERMINATED);
  intersection_ = std::make_unique<Intersection>(std::move(boxed), fieldnorms_.num_docs());
  if (first >= TERMINATED) {
    construction_ = SeekExactResult::miss(TERMINATED);
  } else if (first == target) {
    construction_ = phrase_match() ? SeekExactResult::hit() : SeekExactResult::miss(target + 1);
  } else {
    construction_ = SeekExactResult::miss(first);
  }
}

bool PhraseScorer::phrase_match() {
  cursor(0).shifted_positions(left_);
  carried_.clear();
  Carry carry{left_, carried_, next_, next_carried_};
  for (std::size_t k = 1; k + 1 < num_terms_; ++k) {
    cursor(k).shifted_positions(right_);
    if (slop_ == 0) {
      intersect_exact(left_, right_);
    } else {
      carry.step(right_, slop_);
    }
    if (left_.empty()) return false;
  }
  cursor(num_terms_ - 1).shifted_positions(right_);
  if (slop_ == 0 && !similarity_) {
    // Without scores only the match itself counts: the first shared position settles it.
    phrase_count_ = any_exact(left_, right_) ? 1 : 0;
  } else if (slop_ == 0) {
    phrase_count_ = count_exact(left_, right_);
  } else if (num_terms_ == 2) {
    phrase_count_ = count_two_terms(left_, right_, slop_);
  } else {
    phrase_count_ = carry.count(right_, slop_);
  }
  return phrase_count_ > 0;
}

std::uint32_t PhraseScorer::phrase_count_bound() {
  // Every exact occurrence takes one position of each term; with a slop every counted occurrence
  // still takes its own position of the last term.
  std::uint32_t bound = cursor(0).term_freq();
  for (std::size_t k = 1; k < num_terms_; ++k) {
    const std::uint32_t tf = cursor(k).term_freq();
    bound = slop_ == 0 ? std::min(bound, tf) : std::max(bound, tf);
  }
  return bound;
}

Score PhraseScorer::widened_bound() {
  const Score best = similarity_->score(fieldnorm_id(), phrase_count_bound());
  return best + std::abs(best) * 1e-5f;
}

void PhraseScorer::for_each_pruning(Score threshold, const PruningCallback& callback) {
  // The bound is only sound while scores grow with the phrase count (no negative boost).
  const bool prune = bounded();
  for (DocId d = intersection_->doc(); d < TERMINATED; d = intersection_->advance()) {
    if (prune && widened_bound() <= threshold) continue;
    if (!phrase_match()) continue;
    const Score s = score();
    if (s > threshold) threshold = callback(d, s);
  }
}

void PhraseScorer::collect_candidates(Score threshold, Candidates& out) {
  out.reserve(intersection_->size_hint());
  // The walk of nearly every top-k phrase search, over tens of thousands of documents for two
  // common words: the two cursors are driven here directly rather than through the
  // intersection's virtual calls.
  SegmentPostings& a = cursor(0).postings();
  SegmentPostings& b = cursor(1).postings();
  for (DocId d = a.doc(); d < TERMINATED;) {
    const DocId e = b.seek(d);
    if (e != d) {
      d = a.seek(e);
      continue;
    }
    const std::uint8_t norm = fieldnorms_.fieldnorm_id(d);
    const std::uint32_t tf_a = a.term_freq(), tf_b = b.term_freq();
    const Score best = similarity_->score(norm, std::min(tf_a, tf_b));
    const Score bound = best + std::abs(best) * 1e-5f;
    if (bound > threshold)
      out.push_back({d, bound, norm, {tf_a, tf_b}, {a.position_index(), b.position_index()}});
    d = a.advance();
  }
}

std::uint32_t PhraseScorer::needed_count(std::uint8_t fieldnorm_id, Score threshold, bool strict) {
  if (threshold != needed_for_ || strict != needed_strict_) {
    needed_.fill(kNeededUnknown);
    needed_for_ = threshold;
    needed_strict_ = strict;
  }
  std::uint32_t& needed = needed_[fieldnorm_id];
  if (needed != kNeededUnknown) return needed;
  // A score is computed as test_candidate computes it, so the strict test is exact; otherwise it
  // is widened as the bound is, so that a document that ties is still tested.
  auto reaches = [&](std::uint32_t count) {
    const Score best = similarity_->score(fieldnorm_id, count);
    return strict ? best > threshold : best + std::abs(best) * 1e-5f >= threshold;
  };
  std::uint32_t hi = 1;
  while (hi < kMaxPhraseCount && !reaches(hi)) hi *= 2;
  if (!reaches(hi)) return needed = 0;
  std::uint32_t lo = hi == 1 ? 1 : hi / 2 + 1;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (reaches(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return needed = lo;
}

bool PhraseScorer::exact_match_at_least(const Candidate& c, std::uint32_t needed) {
  // The term with fewer positions here is read whole, the other one only as far as needed.
  const std::size_t few = c.term_freqs[1] < c.term_freqs[0] ? 1 : 0, many = 1 - few;
  const std::size_t n = c.term_freqs[few];
  if (n < needed) return false;
  // Grown, never shrunk: a resize per document would cost a call for every test.
  if (left_.size() < n) left_.resize(n);
  PositionStream first = cursor(few).shifted_stream_at(c.position_starts[few], c.term_freqs[few]);
  // A stream without positions or with a corrupt count holds fewer than n.
  if (first.remaining() != n || !first.read_into(left_.data())) return false;
  PositionStream second = cursor(many).shifted_stream_at(c.position_starts[many], c.term_freqs[many]);
  const std::uint32_t* left = left_.data();
  // A value of `left_` passed without a match is lost for good: past this many the document
  // cannot hold `needed` occurrences, and reading stops.
  const std::size_t spare = n - needed;
  std::size_t at = 0, matched = 0;
  bool open = true;
  const bool read = second.for_each_run(run_, [&](std::span<const std::uint32_t> run) {
    at = match_run(left, n, at, run, matched, spare);
    // `at` may count a few values that matched: what is left lost is at least at - matched.
    if (at > matched + spare) return open = false;
    return at < n;
  });
  if (!read || !open) return false;
  // What `second` did not reach is missed too.
  if (matched < needed || matched == 0) return false;
  phrase_count_ = static_cast<std::uint32_t>(matched);
  return true;
}

std::optional<Score> PhraseScorer::test_candidate(const Candidate& c, Score threshold, bool strict) {
  const std::uint32_t needed = needed_count(c.fieldnorm_id, threshold, strict);
  // No more occurrences than the rarer term has positions here: decided without reading one.
  if (needed == 0 || needed > std::min(c.term_freqs[0], c.term_freqs[1])) return std::nullopt;
  if (!exact_match_at_least(c, needed)) return std::nullopt;
  return similarity_->score(c.fieldnorm_id, phrase_count_);
}

DocId PhraseScorer::advance() {
  for (;;) {
    const DocId d = intersection_->advance();
    if (d >= TERMINATED || phrase_match()) return d;
  }
}

DocId PhraseScorer::seek(DocId target) {
  // The current document may not have been tested (a scorer built at a target stands on the first
  // common document), so the test runs even when the intersection does not move.
  const DocId d = intersection_->seek(target);
  if (d >= TERMINATED) return d;
  if (phrase_match()) return d;
  return advance();
}

SeekExactResult PhraseScorer::seek_exact(DocId target) {
  if (target >= TERMINATED) return SeekExactResult::miss(target);
  // The intersection moves each cursor to the target in turn and stops at the first one past it.
  const SeekExactResult r = intersection_->seek_exact(target);
  if (!r.found) return r;
  return phrase_match() ? SeekExactResult::hit() : SeekExactResult::miss(target + 1);
}

std::uint32_t PhraseScorer::size_hint() const {
  return intersection_->size_hint() / static_cast<std::uint32_t>(10 * num_terms_);
}

std::uint64_t PhraseScorer::cost() const {
  return std::uint64_t{intersection_->size_hint()} * 10 * num_terms_;
}

Score PhraseScorer::score() {
  if (!similarity_) return 1.0f;
  return similarity_->score(fieldnorm_id(), phrase_count_);
}

namespace {

// The field norms a phrase scores with; every document counts as length 1 without scores.
TextrixResult<FieldNormReader> phrase_fieldnorms(const SegmentReader& reader, std::uint32_t field,
                                                 bool scored) {
  if (!scored) return FieldNormReader::constant(reader.max_doc(), 1);
  auto got = reader.fieldnorms().get_field_checked(field, reader.max_doc());
  if (!got) return fail(got.error());
  if (!*got) return FieldNormReader::constant(reader.max_doc(), 1);
  return std::move(**got);
}

}  // namespace

TextrixResult<std::unique_ptr<PhraseScorer>> PhraseWeight::phrase_scorer(const SegmentReader& reader,
                                                                         Score boost, DocId target) const {
  std::optional<Bm25Weight> similarity;
  if (similarity_) similarity = similarity_->boost_by(boost);
  auto norms = phrase_fieldnorms(reader, terms_.front().second.field().id, similarity.has_value());
  if (!norms) return fail(norms.error());
  std::vector<std::pair<std::uint32_t, SegmentPostings>> cursors;
  for (const auto& [offset, term] : terms_) {
    auto inv = reader.inverted_index(term.field().id);
    if (!inv) return fail(inv.error());
    const auto bytes = term.value_bytes();
    auto postings =
        (*inv)->read_postings(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                              RecordOption::WithFreqsAndPositions);
    if (!postings) return fail(postings.error());
    if (!postings->has_value()) return std::unique_ptr<PhraseScorer>();
    cursors.emplace_back(offset, std::move(**postings));
  }
  return std::make_unique<PhraseScorer>(std::move(cursors), std::move(similarity), std::move(*norms), slop_,
                                        target);
}

TextrixResult<std::optional<std::unique_ptr<TermScorer>>> PhraseWeight::pair_scorer(
    const SegmentReader& reader, Score boost) const {
  using Result = std::optional<std::unique_ptr<TermScorer>>;
  if (!pair_terms_ || slop_ != 0 || terms_.size() != 2 || terms_[1].first != terms_[0].first + 1)
    return Result();
  const std::uint32_t field = terms_.front().second.field().id;
  if (reader.schema().get_field_entry(Field{field}).type.kind() != FieldTypeKind::Str) return Result();
  const auto first = terms_[0].second.value_bytes();
  const auto second = terms_[1].second.value_bytes();
  if (common_word_id(first) < 0 || common_word_id(second) < 0) return Result();
  auto pairs = reader.pair_index(field);
  if (!pairs) return fail(pairs.error());
  if (!*pairs) return Result();
  std::string key(reinterpret_cast<const char*>(first.data()), first.size());
  key += kPairSeparator;
  key.append(reinterpret_cast<const char*>(second.data()), second.size());
  auto info = (*pairs)->get_term_info(key);
  if (!info) return fail(info.error());
  if (!info->has_value()) return Result(std::unique_ptr<TermScorer>());
  auto postings = (*pairs)->read_postings_from_terminfo(**info, RecordOption::WithFreqs);
  if (!postings) return fail(postings.error());
  auto norms = phrase_fieldnorms(reader, field, similarity_.has_value());
  if (!norms) return fail(norms.error());
  // Without scores a phrase scores 1, as the no-score weight does.
  const Bm25Weight weight = similarity_ ? similarity_->boost_by(boost) : Bm25Weight::no_score();
  const float ratio =
      similarity_ ? block_max_ratio(reader, (*pairs)->total_num_tokens(), similarity_->average_fieldnorm())
                  : 1.0f;
  return Result(std::make_unique<TermScorer>(std::move(*postings), std::move(*norms), weight, ratio));
}

namespace {

// A pair scorer as the phrase's: without scores every match scores 1.
ScorerPtr box_pair_scorer(std::unique_ptr<TermScorer> pair, bool scored) {
  if (scored) return pair;
  return std::make_unique<ConstantScorer<TermScorer>>(std::move(*pair), 1.0f);
}

}  // namespace

TextrixResult<ScorerPtr> PhraseWeight::scorer(const SegmentReader& reader, Score boost) const {
  auto pair = pair_scorer(reader, boost);
  if (!pair) return fail(pair.error());
  if (*pair) {
    if (!**pair) return ScorerPtr(std::make_unique<EmptyScorer>());
    return box_pair_scorer(std::move(**pair), similarity_.has_value());
  }
  auto s = phrase_scorer(reader, boost, 0);
  if (!s) return fail(s.error());
  if (!*s) return ScorerPtr(std::make_unique<EmptyScorer>());
  const SeekExactResult answer = (*s)->construction_answer();
  if (!answer.found && answer.lower_bound < TERMINATED) (*s)->seek(answer.lower_bound);
  return ScorerPtr(std::move(*s));
}

TextrixResult<std::pair<SeekExactResult, ScorerPtr>> PhraseWeight::scorer_at(const SegmentReader& reader,
                                                                             Score boost,
                                                                             DocId target) const {
  auto pair = pair_scorer(reader, boost);
  if (!pair) return fail(pair.error());
  if (*pair) {
    if (!**pair)
      return std::pair(SeekExactResult::miss(TERMINATED), ScorerPtr(std::make_unique<EmptyScorer>()));
    TermScorer& t = ***pair;
    const DocId at = t.doc() < target ? t.seek(target) : t.doc();
    const SeekExactResult answer = at == target ? SeekExactResult::hit() : SeekExactResult::miss(at);
    return std::pair(answer, box_pair_scorer(std::move(**pair), similarity_.has_value()));
  }
  auto s = phrase_scorer(reader, boost, target);
  if (!s) return fail(s.error());
  if (!*s) return std::pair(SeekExactResult::miss(TERMINATED), ScorerPtr(std::make_unique<EmptyScorer>()));
  const SeekExactResult answer = (*s)->construction_answer();
  return std::pair(answer, ScorerPtr(std::move(*s)));
}

TextrixResult<void> PhraseWeight::for_each_pruning(const SegmentReader& reader, Score threshold,
                                                   const PruningCallback& callback) const {
  auto pair = pair_scorer(reader, 1.0f);
  if (!pair) return fail(pair.error());
  if (*pair) {
    if (!**pair) return {};
    TermScorer& t = ***pair;
    if (similarity_ && similarity_->max_score() > 0.0f) {
      block_wand_step(t, threshold, callback);
    } else {
      for (DocId d = t.doc(); d < TERMINATED; d = t.advance()) {
        const Score s = t.score();
        if (s > threshold) threshold = callback(d, s);
      }
    }
    return {};
  }
  auto s = phrase_scorer(reader, 1.0f, 0);
  if (!s) return fail(s.error());
  if (!*s) return {};
  PhraseScorer& walk = **s;
  if (!walk.bounded() || slop_ != 0 || terms_.size() != 2) {
    walk.for_each_pruning(threshold, callback);
    return {};
  }
  // Reading positions is nearly all the cost of a phrase. So the common documents are gathered
  // first, with the best score their frequencies and field lengths allow and where their
  // positions start, without reading one; then the documents with the best bounds are tested,
  // which brings the threshold near its final value at once (in document order it rises only as
  // good documents happen to come, and two common words such as "to the" share tens of thousands
  // of documents whose bounds beat it until late); then the rest, in document order, each only
  // while its bound can beat the threshold, and each read only as far as its outcome is open.
  // The top-score heap keeps the best hits whatever order they come in (ties go to the lower
  // document), so the result is the one of a plain walk.
  // The list is kept for the thread's next phrase while it stays small: a fresh one of tens of
  // thousands of entries is fresh pages, and clearing them cost as much as testing them.
  thread_local PhraseScorer::Candidates kept;
  PhraseScorer::Candidates candidates = std::move(kept);
  candidates.clear();
  walk.collect_candidates(threshold, candidates);
  const std::size_t n = candidates.size();
  std::vector<std::uint32_t> seeds;
  if (n > kPhraseSeedMinCandidates) {
    // The best bounds through a small heap whose root is the weakest kept: nearly every bound is
    // refused by one comparison with it.
    std::vector<std::pair<Score, std::uint32_t>> best;
    best.reserve(kPhraseSeedDocs);
    const auto weaker = [](const auto& a, const auto& b) { return a.first > b.first; };
    for (std::uint32_t i = 0; i < n; ++i) {
      const Score bound = candidates[i].bound;
      if (best.size() < kPhraseSeedDocs) {
        best.emplace_back(bound, i);
        std::push_heap(best.begin(), best.end(), weaker);
      } else if (bound > best.front().first) {
        std::pop_heap(best.begin(), best.end(), weaker);
        best.back() = {bound, i};
        std::push_heap(best.begin(), best.end(), weaker);
      }
    }
    for (const auto& [bound, i] : best) seeds.push_back(i);
    std::sort(seeds.begin(), seeds.end());
  }
  // While a tested seed lies ahead in document order, a score equal to the threshold is offered
  // too: the entry it ties may be that later document. Past the last seed every hit kept is an
  // earlier document, so a tie cannot enter and is not looked for (documents of one length and
  // frequency score alike, and a phrase found in nearly every common document would otherwise
  // have each of them read).
  auto test = [&](std::size_t i, bool strict) {
    const PhraseScorer::Candidate& c = candidates[i];
    if (c.bound <= threshold) return;
    const auto score = walk.test_candidate(c, threshold, strict);
    if (score && (strict ? *score > threshold : *score >= threshold)) threshold = callback(c.doc, *score);
  };
  for (const std::uint32_t i : seeds) test(i, false);
  std::size_t next_seed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (next_seed < seeds.size() && seeds[next_seed] == i) {
      ++next_seed;
      continue;
    }
    test(i, next_seed == seeds.size());
  }
  if (candidates.capacity() * sizeof(PhraseScorer::Candidate) <= kPhraseKeptCandidateBytes)
    kept = std::move(candidates);
  return {};
}

TextrixResult<Explanation> PhraseWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto pair = pair_scorer(reader, 1.0f);
  if (!pair) return fail(pair.error());
  if (*pair) {
    if (!**pair) return fail(does_not_match(doc));
    TermScorer& t = ***pair;
    const DocId at = t.doc() < doc ? t.seek(doc) : t.doc();
    if (at != doc) return fail(does_not_match(doc));
    Explanation out("Phrase Scorer", similarity_ ? t.score() : 1.0f);
    if (similarity_) out.add_detail(similarity_->explain(t.fieldnorm_id(), t.term_freq()));
    return out;
  }
  auto made = phrase_scorer(reader, 1.0f, 0);
  if (!made) return fail(made.error());
  if (!*made) return fail(does_not_match(doc));
  PhraseScorer& s = **made;
  const SeekExactResult answer = s.construction_answer();
  DocId at = s.doc();
  if (!answer.found && answer.lower_bound < TERMINATED) at = s.seek(answer.lower_bound);
  if (at < doc) at = s.seek(doc);
  if (at != doc) return fail(does_not_match(doc));
  Explanation out("Phrase Scorer", s.score());
  if (similarity_) out.add_detail(similarity_->explain(s.fieldnorm_id(), s.phrase_count()));
  return out;
}

TextrixResult<PhraseQuery> PhraseQuery::create(std::vector<std::pair<std::uint32_t, Term>> terms,
                                               std::uint32_t slop) {
  if (terms.size() < 2) {
    return fail(
        TextrixError::invalid_argument("A phrase query is required to have strictly more than one term."));
  }
  std::stable_sort(terms.begin(), terms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const Field field = terms.front().second.field();
  for (const auto& t : terms) {
    if (t.second.field() != field) {
      return fail(
          TextrixError::invalid_argument("All terms from a phrase query must belong to the same field"));
    }
  }
  return PhraseQuery(std::move(terms), field, slop);
}

TextrixResult<PhraseQuery> PhraseQuery::of_terms(std::vector<Term> terms, std::uint32_t slop) {
  std::vector<std::pair<std::uint32_t, Term>> with_offsets;
  for (std::size_t i = 0; i < terms.size(); ++i)
    with_offsets.emplace_back(static_cast<std::uint32_t>(i), std::move(terms[i]));
  return create(std::move(with_offsets), slop);
}

std::string PhraseQuery::debug() const {
  std::string list;
  for (const auto& [offset, term] : terms_) {
    if (!list.empty()) list += ", ";
    list += fmt::format("({}, {})", offset, display_term(term));
  }
  return fmt::format("PhraseQuery {{ field: {}, phrase_terms: [{}], slop: {} }}", field_.debug(), list,
                     slop_);
}

TextrixResult<WeightPtr> PhraseQuery::weight(const ScoringMode& mode) const {
  const FieldEntry& entry = mode.schema.get_field_entry(field_);
  const auto kind = entry.type.kind();
  const bool text_like = kind == FieldTypeKind::Str || kind == FieldTypeKind::JsonObject;
  if (!text_like || entry.type.record_option() != RecordOption::WithFreqsAndPositions) {
    return fail(TextrixError::schema_error(fmt::format(
        "Applied phrase query on field \"{}\", which does not have positions indexed", entry.name)));
  }
  std::optional<Bm25Weight> similarity;
  if (mode.is_scoring_enabled()) {
    if (mode.statistics == nullptr)
      return fail(TextrixError::invalid_argument("scoring enabled without statistics"));
    std::vector<Term> terms;
    for (const auto& t : terms_) terms.push_back(t.second);
    auto w = bm25_weight_for_terms(*mode.statistics, terms);
    if (!w) return fail(w.error());
    similarity = std::move(*w);
  }
  return WeightPtr(std::make_unique<PhraseWeight>(terms_, std::move(similarity), slop_, pair_terms_));
}

}  // namespace textrix
