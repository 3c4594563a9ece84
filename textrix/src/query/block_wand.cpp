/*
 * Finds the documents that beat a rising threshold without scoring every posting. The union keeps
 * its cursors sorted by document, picks a pivot from whole-term maxima, checks it against block
 * maxima, and then either skips one cursor or aligns the cursors and scores. The intersection
 * works in windows within which no scorer changes block, and drops the lead's candidates as soon
 * as the followers' maxima cannot save them. The callback's answer feeds straight back into these
 * tests.
 */
#include "textrix/src/query/block_wand.hpp"

#include <algorithm>

namespace textrix {
namespace {

struct Cursor {
  std::unique_ptr<TermScorer> scorer;
  Score max_score;
  DocId doc() const { return scorer->doc(); }
};

// Stable: insertion sort, since the list is short and nearly in order after one step.
void sort_by_doc(std::vector<Cursor>& list) {
  for (std::size_t i = 1; i < list.size(); ++i) {
    for (std::size_t j = i; j > 0 && list[j].doc() < list[j - 1].doc(); --j) std::swap(list[j], list[j - 1]);
  }
}

// Moves the entry at `i` towards the end while its right neighbour stands on an earlier document.
void restore_order(std::vector<Cursor>& list, std::size_t i) {
  while (i + 1 < list.size() && list[i + 1].doc() < list[i].doc()) {
    std::swap(list[i], list[i + 1]);
    ++i;
  }
}

struct Pivot {
  std::size_t before = 0;  // entries before the pivot entry
  std::size_t len = 0;     // the pivot entry, the entries before it and those on its document
  DocId doc = TERMINATED;
};

// Adds whole-term maxima in document order until the sum beats the threshold. A document before
// the pivot could be held just by the entries before it, whose sum is too small. Maxima 1, 2, 3
// with threshold 2.5 give sums 1 and 3, so entry 1 is the pivot. Nullopt means that no remaining
// document can win.
std::optional<Pivot> find_pivot(const std::vector<Cursor>& list, Score threshold) {
  Score sum = 0.0f;
  for (std::size_t i = 0; i < list.size(); ++i) {
    sum += list[i].max_score;
    if (sum > threshold) {
      Pivot p{i, i + 1, list[i].doc()};
      if (p.doc >= TERMINATED) return std::nullopt;
      while (p.len < list.size() && list[p.len].doc() == p.doc) ++p.len;
      return p;
    }
  }
  return std::nullopt;
}

// Moves the cursor of the first `pivot_len` entries with the largest maximum score past the
// nearest block end of those entries, but not past any entry after them.
void advance_one_cursor(std::vector<Cursor>& list, std::size_t pivot_len) {
  std::size_t chosen = pivot_len - 1;
  Score best = list[chosen].max_score;
  DocId bound = list[chosen].scorer->last_doc_in_block();
  for (std::size_t k = pivot_len - 1; k-- > 0;) {
    bound = std::min(bound, list[k].scorer->last_doc_in_block());
    if (list[k].max_score > best) {
      best = list[k].max_score;
      chosen = k;
    }
  }
  // Up to this bound the failed block test still holds: no entry of the group leaves its block and
  // no later entry joins. With the pivot on 80 and block ends 120 and 90 the bound is 91, but 85
  // if the next entry stands on 85. It lies past the pivot document, so each round makes progress.
  if (bound < TERMINATED) ++bound;
  for (std::size_t k = pivot_len; k < list.size(); ++k) bound = std::min(bound, list[k].doc());
  list[chosen].scorer->seek(bound);
  restore_order(list, chosen);
}

}  // namespace

void block_wand_step(TermScorer& scorer, Score threshold, const PruningCallback& callback) {
  DocId d = scorer.doc();
  for (;;) {
    while (!(scorer.block_max_score() > threshold)) {
      const DocId last = scorer.last_doc_in_block();
      if (last >= TERMINATED) return;
      d = last + 1;
      // Moves by skip data alone, so the next block's maximum can be tested first. The `seek`
      // after this loop must run before a document is read or scored.
      scorer.shallow_seek(d);
    }
    d = scorer.seek(d);
    if (d >= TERMINATED) return;
    for (;;) {
      const Score s = scorer.score();
      if (s > threshold) threshold = callback(d, s);
      // At the end of a block control returns to the outer loop, which tests the next block's
      // maximum before its postings are needed.
      if (d == scorer.last_doc_in_block()) {
        d = d + 1;
        scorer.shallow_seek(d);
        break;
      }
      d = scorer.advance();
      if (d >= TERMINATED) return;
    }
  }
}

void block_wand_union(TermScorers scorers, Score threshold, const PruningCallback& callback) {
  std::erase_if(scorers, [](const auto& s) { return s->doc() >= TERMINATED; });
  if (scorers.empty()) return;
  if (scorers.size() == 1) {
    block_wand_step(*scorers.front(), threshold, callback);
    return;
  }
  std::vector<Cursor> list;
  for (auto& s : scorers) {
    const Score m = s->max_score();
    list.push_back({std::move(s), m});
  }
  sort_by_doc(list);
  for (;;) {
    const std::optional<Pivot> pivot = find_pivot(list, threshold);
    if (!pivot) return;
    Score block_bound = -0.0f;
    for (std::size_t k = 0; k < pivot->len; ++k) {
      list[k].scorer->shallow_seek(pivot->doc);
      block_bound += list[k].scorer->block_max_score();
    }
    if (!(block_bound > threshold)) {
      advance_one_cursor(list, pivot->len);
      continue;
    }
    // Align the entries before the pivot on its document.
    bool aligned = true;
    for (std::size_t k = pivot->before; k-- > 0;) {
      if (list[k].scorer->seek(pivot->doc) == pivot->doc) continue;
      if (list[k].doc() >= TERMINATED) {
        // The former last entry lands at `k`. Because the loop runs from right to left, the
        // entries after `k` stand on the pivot document or later, so `k` is the one place where
        // the order can be broken.
        std::swap(list[k], list.back());
        list.pop_back();
      }
      if (k < list.size()) restore_order(list, k);
      // One cursor has moved past the pivot document, so that document's bound no longer holds and
      // a new pivot must be chosen.
      aligned = false;
      break;
    }
    if (!aligned) {
      if (list.empty()) return;
      continue;
    }
    // Adding to -0.0 leaves the first score's bits unchanged, even if that score is itself -0.0; a
    // start of +0.0 would not.
    Score score = -0.0f;
    for (std::size_t k = 0; k < pivot->len; ++k) score += list[k].scorer->score();
    if (score > threshold) threshold = callback(pivot->doc, score);
    for (std::size_t k = 0; k < pivot->len; ++k) list[k].scorer->advance();
    for (std::size_t k = 0; k < list.size();) {
      if (list[k].doc() >= TERMINATED) {
        std::swap(list[k], list.back());
        // `k` stays put, since the entry swapped into its place has not been checked yet.
        list.pop_back();
      } else {
        ++k;
      }
    }
    if (list.empty()) return;
    if (list.size() >= 2) sort_by_doc(list);
  }
}

void block_wand_intersection(TermScorers scorers, Score threshold, const PruningCallback& callback) {
  if (scorers.size() < 2) return;
  std::stable_sort(scorers.begin(), scorers.end(),
                   [](const auto& a, const auto& b) { return a->cost() < b->cost(); });
  TermScorer& lead = *scorers[0];
  const std::size_t nf = scorers.size() - 1;
  Score followers_max = -0.0f;
  for (std::size_t j = 1; j <= nf; ++j) followers_max += scorers[j]->max_score();
  const Score total_max = lead.max_score() + followers_max;
  if (threshold >= total_max) return;
  DocId target = lead.doc();
  if (target >= TERMINATED) return;
  std::vector<Score> block_max(nf);
  std::vector<Score> rest(nf);
  struct Candidate {
    DocId doc;
    Score score;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(POSTINGS_BLOCK_LEN);
  while (target < TERMINATED) {
    lead.shallow_seek(target);
    const Score lead_max = lead.block_max_score();
    DocId window_end = lead.last_doc_in_block();
    Score follower_sum = 0.0f;
    for (std::size_t j = 0; j < nf; ++j) {
      TermScorer& f = *scorers[j + 1];
      f.shallow_seek(target);
      if (f.remaining_docs() == 0) return;
      block_max[j] = f.block_max_score();
      follower_sum += block_max[j];
      // The window ends at the nearest block end, so the block maxima bound every document in it.
      // Ends 127, 90 and 200 give a window up to 90, and the next target is 91.
      window_end = std::min(window_end, f.last_doc_in_block());
    }
    if (!(threshold >= lead_max + follower_sum)) {
      // Candidates: the lead's documents of the window whose own score leaves room for the rest.
      candidates.clear();
      for (DocId d = lead.seek(target); d <= window_end && d < TERMINATED; d = lead.advance()) {
        const Score s = lead.score();
        if (s > threshold - follower_sum) candidates.push_back({d, s});
        // Stops before `advance` would enter the next block, whose maximum has not been looked at.
        if (d == lead.last_doc_in_block()) break;
      }
      Score acc = 0.0f;
      for (std::size_t j = nf; j-- > 0;) {
        // `rest[j]` is the most that the followers after `j` can still add: block maxima 3, 2, 1
        // give 3, 1, 0.
        rest[j] = acc;
        acc += block_max[j];
      }
      for (Candidate& c : candidates) {
        bool ok = true;
        for (std::size_t j = 0; j < nf && ok; ++j) {
          TermScorer& f = *scorers[j + 1];
          // Candidates ascend and followers move just forward, so a follower already past the
          // candidate does not hold it.
          if (f.doc() > c.doc) {
            ok = false;
          } else {
            if (f.doc() < c.doc && f.seek(c.doc) != c.doc) {
              ok = false;
              break;
            }
            c.score += f.score();
            if (threshold >= c.score + rest[j]) ok = false;
          }
        }
        if (ok && c.score > threshold) {
          threshold = callback(c.doc, c.score);
          if (threshold >= total_max) return;
        }
      }
    }
    if (window_end >= TERMINATED) return;
    target = window_end + 1;
  }
}

}  // namespace textrix
