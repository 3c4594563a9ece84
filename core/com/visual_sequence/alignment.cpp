#include "core/com/visual_sequence/alignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace vandrelle::com::visual_sequence {

namespace {

constexpr double kSpeeds[] = {1.0, 0.75, 1.25, 0.5, 1.5, 2.0, 0.25, 3.0, 4.0};
constexpr double kLineTolerance = 5000.0;
constexpr std::size_t kAnchorsPerQueryTime = 20;
// A match's target time is the earliest vote of its 5-second stretch, and the stored frames of a
// video are never much more than 4 s apart, so one target time stands for less than 5 s of query.
constexpr std::uint64_t kStillTargetSpan = 5000;

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Total order of floats, as the comparisons of scores need it (NaN sorts consistently).
int float_order(float a, float b) {
  auto key = [](float f) {
    std::int32_t i = 0;
    static_assert(sizeof i == sizeof f);
    __builtin_memcpy(&i, &f, sizeof f);
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
  };
  const std::int32_t ka = key(a), kb = key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// a before b in the point order: higher score, then higher count, then smaller target time.
bool point_before(const AlignmentPoint& a, const AlignmentPoint& b) {
  if (const int c = float_order(a.score, b.score); c != 0) return c > 0;
  if (a.count != b.count) return a.count > b.count;
  return a.target_ms < b.target_ms;
}

bool time_before(const AlignmentPoint& a, const AlignmentPoint& b) {
  if (a.query_ms != b.query_ms) return a.query_ms < b.query_ms;
  return a.target_ms < b.target_ms;
}

bool step_ok(const AlignmentPoint& a, const AlignmentPoint& b) {
  const std::uint64_t dq = b.query_ms - a.query_ms;
  const std::uint64_t dt = b.target_ms - a.target_ms;
  return dt <= sat_add(sat_mul(4, dq), 5000) && dq <= sat_add(sat_mul(4, dt), 20000);
}

// Whether `next`, whose target time equals the chain's last, may follow it: the points that share
// that target time, `next` included, span less than a stretch of query time. Without this bound a
// stretch that every query frame votes for (frequent with 50 neighbours a descriptor) makes a chain
// of all frames at one target time, which a slow speed's line admits.
bool still_target_fits(const Chain& chain, const AlignmentPoint& next,
                       const std::vector<AlignmentPoint>& points) {
  std::uint64_t first_query = next.query_ms;
  for (auto p = chain.rbegin(); p != chain.rend() && points[*p].target_ms == next.target_ms; ++p)
    first_query = points[*p].query_ms;
  return next.query_ms - first_query < kStillTargetSpan;
}

}  // namespace

bool better_chain(const Chain& a, const Chain& b, const std::vector<AlignmentPoint>& points) {
  if (a.size() != b.size()) return a.size() > b.size();
  float sa = 0, sb = 0;
  std::uint64_t ca = 0, cb = 0;
  for (std::size_t p : a) {
    sa += points[p].score;
    ca += points[p].count;
  }
  for (std::size_t p : b) {
    sb += points[p].score;
    cb += points[p].count;
  }
  if (const int c = float_order(sa, sb); c != 0) return c > 0;
  return ca > cb;
}

Chain align_video_points(const std::vector<AlignmentPoint>& points) {
  const std::size_t n = points.size();
  // Anchors: per query time its best points, at most 20, then all of them in time order.
  std::map<std::uint64_t, std::vector<std::size_t>> by_query;
  for (std::size_t p = 0; p < n; ++p) by_query[points[p].query_ms].push_back(p);
  std::vector<std::size_t> anchors;
  for (auto& [q, group] : by_query) {
    std::stable_sort(group.begin(), group.end(),
                     [&](std::size_t a, std::size_t b) { return point_before(points[a], points[b]); });
    if (group.size() > kAnchorsPerQueryTime) group.resize(kAnchorsPerQueryTime);
    anchors.insert(anchors.end(), group.begin(), group.end());
  }
  std::stable_sort(anchors.begin(), anchors.end(),
                   [&](std::size_t a, std::size_t b) { return time_before(points[a], points[b]); });

  Chain best;
  double best_deviation = std::numeric_limits<double>::infinity();
  std::vector<std::size_t> kept;
  std::vector<Chain> ending;
  for (const double speed : kSpeeds) {
    Chain best_speed;
    for (const std::size_t a : anchors) {
      const AlignmentPoint& anchor = points[a];
      // One consistent point per query time, the best by the point order.
      std::map<std::uint64_t, std::size_t> per_query;
      for (std::size_t p = 0; p < n; ++p) {
        const double d =
            (static_cast<double>(points[p].target_ms) - static_cast<double>(anchor.target_ms)) -
            (static_cast<double>(points[p].query_ms) - static_cast<double>(anchor.query_ms)) * speed;
        if (p != a && !(std::fabs(d) <= kLineTolerance)) continue;
        auto [it, inserted] = per_query.try_emplace(points[p].query_ms, p);
        if (!inserted && point_before(points[p], points[it->second])) it->second = p;
      }
      kept.clear();
      for (const auto& [q, p] : per_query) kept.push_back(p);
      std::stable_sort(kept.begin(), kept.end(),
                       [&](std::size_t x, std::size_t y) { return time_before(points[x], points[y]); });
      // Longest path over the kept points.
      ending.assign(kept.size(), Chain{});
      Chain anchor_chain;
      bool chosen = false;
      for (std::size_t j = 0; j < kept.size(); ++j) {
        const AlignmentPoint& pj = points[kept[j]];
        ending[j] = Chain{kept[j]};
        for (std::size_t i = 0; i < j; ++i) {
          const AlignmentPoint& pi = points[kept[i]];
          // Query frames less than 5 s apart often carry the same target time: staying is a step
          // for a while, going back never is.
          if (!(pi.query_ms < pj.query_ms && pi.target_ms <= pj.target_ms && step_ok(pi, pj))) continue;
          if (pi.target_ms == pj.target_ms && !still_target_fits(ending[i], pj, points)) continue;
          Chain candidate = ending[i];
          candidate.push_back(kept[j]);
          if (better_chain(candidate, ending[j], points)) ending[j] = std::move(candidate);
        }
        if (!chosen || better_chain(ending[j], anchor_chain, points)) {
          anchor_chain = ending[j];
          chosen = true;
        }
      }
      if (better_chain(anchor_chain, best_speed, points)) best_speed = std::move(anchor_chain);
    }
    const double deviation = std::fabs(speed - 1.0);
    bool replace = false;
    if (best_speed.size() != best.size()) {
      replace = best_speed.size() > best.size();
    } else if (deviation != best_deviation) {
      replace = deviation < best_deviation;
    } else {
      replace = better_chain(best_speed, best, points);
    }
    if (replace) {
      best = std::move(best_speed);
      best_deviation = deviation;
    }
  }
  return best;
}

}  // namespace vandrelle::com::visual_sequence
