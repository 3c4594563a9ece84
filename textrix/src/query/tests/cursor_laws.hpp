// The laws every cursor keeps, checked against the documents it must yield: a fresh cursor stands
// on the first; `advance` yields the rest in order and stays on TERMINATED; `seek` lands on the
// first document at or after the target and never moves back; `seek_exact` answers Found exactly
// on members and a lower bound no member lies under; `fill_buffer` yields the same sequence in
// blocks of 64; the counts agree with the list.
#pragma once

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/src/query/doc_set.hpp"

namespace textrix::test {

using CursorFactory = std::function<ScorerPtr()>;

inline void check_cursor_laws(const CursorFactory& make, const std::vector<DocId>& expected,
                              std::uint32_t seed = 7) {
  {
    ScorerPtr c = make();
    std::vector<DocId> got;
    for (DocId d = c->doc(); d != TERMINATED; d = c->advance()) got.push_back(d);
    EXPECT_EQ(got, expected) << "advance";
    EXPECT_EQ(c->advance(), TERMINATED);
    EXPECT_EQ(c->doc(), TERMINATED);
    EXPECT_EQ(c->seek(0), TERMINATED);
  }
  {
    ScorerPtr c = make();
    std::vector<DocId> got;
    DocBuffer buffer{};
    for (;;) {
      const std::size_t n = c->fill_buffer(buffer);
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < kDocBufferLen) break;
    }
    EXPECT_EQ(got, expected) << "fill_buffer";
  }
  EXPECT_EQ(make()->count_including_deleted(), expected.size()) << "count_including_deleted";
  const DocId top = expected.empty() ? 10 : expected.back() + 10;
  std::mt19937 rng(seed);
  for (int round = 0; round < 4; ++round) {
    ScorerPtr seeker = make();
    ScorerPtr prober = make();
    std::vector<DocId> targets;
    std::uniform_int_distribution<DocId> pick(0, top);
    for (int i = 0; i < 12; ++i) targets.push_back(pick(rng));
    std::sort(targets.begin(), targets.end());
    DocId bound = 0;
    for (DocId t : targets) {
      const auto first = std::lower_bound(expected.begin(), expected.end(), std::max(t, seeker->doc()));
      const DocId want = first == expected.end() ? TERMINATED : *first;
      EXPECT_EQ(seeker->seek(t), want) << "seek " << t;
      // seek_exact only ever moves forward from a target not below the last lower bound.
      if (t < bound) continue;
      const SeekExactResult r = prober->seek_exact(t);
      const bool member = std::binary_search(expected.begin(), expected.end(), t);
      EXPECT_EQ(r.found, member) << "seek_exact " << t;
      if (!r.found) {
        EXPECT_GT(r.lower_bound, t);
        const auto next = std::lower_bound(expected.begin(), expected.end(), t);
        if (next != expected.end()) {
          EXPECT_LE(r.lower_bound, *next) << "lower bound past a member";
        }
        bound = r.lower_bound;
        // After NotFound the position is unspecified: `seek` must still land on the first member.
        const auto at = std::lower_bound(expected.begin(), expected.end(), bound);
        EXPECT_EQ(prober->seek(bound), at == expected.end() ? TERMINATED : *at)
            << "seek after a miss " << bound;
      }
    }
  }
  ScorerPtr c = make();
  EXPECT_FALSE(c->seek_exact(TERMINATED).found);
  EXPECT_EQ(c->seek_exact(TERMINATED).lower_bound, TERMINATED);
}

}  // namespace textrix::test
