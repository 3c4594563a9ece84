#include "core/com/visual_search/match_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vandrelle::com::visual_search {

namespace {

// How far (in target pixels, per unit of scale above 1) a carried point may land from its pair:
// keypoints of a recompressed or resampled copy move by a pixel or two, those of coarse octaves by
// a few more.
constexpr float kTolerance = 8.0f;
// Scales beyond these are no copy of a picture both sides bring to at most 800 pixels.
constexpr float kMinScale = 1.0f / 16.0f;
constexpr float kMaxScale = 16.0f;
// Two points closer than this give no direction to fit a turn on.
constexpr float kMinSpan = 4.0f;
// Hypotheses from every two of the best-matching pairs, then random ones up to the total.
constexpr std::size_t kBestPairs = 20;
constexpr std::size_t kHypotheses = 400;

// target = [a -b; b a] · query + (tx, ty)
struct Similarity {
  float a = 1, b = 0, tx = 0, ty = 0;
  float scale() const { return std::sqrt(a * a + b * b); }
};

bool from_two(const PointPair& p, const PointPair& q, Similarity& s) {
  const float dqx = q.query_x - p.query_x, dqy = q.query_y - p.query_y;
  const float dtx = q.target_x - p.target_x, dty = q.target_y - p.target_y;
  const float qq = dqx * dqx + dqy * dqy;
  if (qq < kMinSpan * kMinSpan || dtx * dtx + dty * dty < kMinSpan * kMinSpan) return false;
  s.a = (dtx * dqx + dty * dqy) / qq;
  s.b = (dty * dqx - dtx * dqy) / qq;
  s.tx = p.target_x - (s.a * p.query_x - s.b * p.query_y);
  s.ty = p.target_y - (s.b * p.query_x + s.a * p.query_y);
  const float scale = s.scale();
  return scale >= kMinScale && scale <= kMaxScale;
}

// Least squares over the chosen pairs; false when they span no direction.
bool fit(std::span<const PointPair> pairs, const std::vector<std::size_t>& chosen, Similarity& s) {
  if (chosen.size() < 2) return false;
  double qx = 0, qy = 0, tx = 0, ty = 0;
  for (const std::size_t i : chosen) {
    qx += pairs[i].query_x, qy += pairs[i].query_y, tx += pairs[i].target_x, ty += pairs[i].target_y;
  }
  const double n = static_cast<double>(chosen.size());
  qx /= n, qy /= n, tx /= n, ty /= n;
  double qq = 0, ra = 0, rb = 0;
  for (const std::size_t i : chosen) {
    const double ux = pairs[i].query_x - qx, uy = pairs[i].query_y - qy;
    const double vx = pairs[i].target_x - tx, vy = pairs[i].target_y - ty;
    qq += ux * ux + uy * uy;
    ra += ux * vx + uy * vy;
    rb += ux * vy - uy * vx;
  }
  if (qq < kMinSpan * kMinSpan) return false;
  Similarity out;
  out.a = static_cast<float>(ra / qq);
  out.b = static_cast<float>(rb / qq);
  out.tx = static_cast<float>(tx - (out.a * qx - out.b * qy));
  out.ty = static_cast<float>(ty - (out.b * qx + out.a * qy));
  const float scale = out.scale();
  if (!(scale >= kMinScale && scale <= kMaxScale)) return false;
  s = out;
  return true;
}

// Distinct points on either side, on a half-pixel grid.
std::size_t distinct_points(std::span<const PointPair> pairs, const std::vector<std::size_t>& chosen) {
  auto count = [&](bool query) {
    std::vector<std::uint64_t> keys;
    keys.reserve(chosen.size());
    for (const std::size_t i : chosen) {
      const float x = query ? pairs[i].query_x : pairs[i].target_x;
      const float y = query ? pairs[i].query_y : pairs[i].target_y;
      const auto kx = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(x * 2.0f)));
      const auto ky = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(y * 2.0f)));
      keys.push_back(std::uint64_t{kx} << 32 | ky);
    }
    std::sort(keys.begin(), keys.end());
    return static_cast<std::size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
  };
  return std::min(count(true), count(false));
}

void agreeing(std::span<const PointPair> pairs, const Similarity& s, std::vector<std::size_t>& out) {
  out.clear();
  const float tol = kTolerance * std::max(1.0f, s.scale());
  const float tol2 = tol * tol;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const PointPair& p = pairs[i];
    const float x = s.a * p.query_x - s.b * p.query_y + s.tx - p.target_x;
    const float y = s.b * p.query_x + s.a * p.query_y + s.ty - p.target_y;
    if (x * x + y * y <= tol2) out.push_back(i);
  }
}

}  // namespace

std::vector<std::size_t> consistent_pairs(std::span<const PointPair> pairs) {
  const std::size_t n = pairs.size();
  if (n < kMinConsistentPairs) return {};
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return pairs[x].similarity > pairs[y].similarity; });

  std::vector<std::size_t> best, trial;
  std::size_t best_count = 0;
  auto consider = [&](const Similarity& s) {
    agreeing(pairs, s, trial);
    if (trial.size() <= best_count) return;  // distinct points never outnumber the pairs
    const std::size_t count = distinct_points(pairs, trial);
    if (count > best_count) {
      best_count = count;
      best.swap(trial);
    }
  };
  const std::size_t top = std::min(n, kBestPairs);
  std::size_t tried = 0;
  Similarity s;
  for (std::size_t i = 0; i < top; ++i)
    for (std::size_t j = i + 1; j < top; ++j, ++tried)
      if (from_two(pairs[order[i]], pairs[order[j]], s)) consider(s);
  // A fixed generator: the same pairs always meet the same hypotheses.
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ n;
  auto next = [&state](std::size_t bound) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return static_cast<std::size_t>(state % bound);
  };
  for (; tried < kHypotheses && n > top; ++tried) {
    const std::size_t i = next(n), j = next(n);
    if (i != j && from_two(pairs[i], pairs[j], s)) consider(s);
  }
  // Refit on the agreeing pairs while that gathers more of them.
  for (int round = 0; round < 3 && best_count >= 2; ++round) {
    if (!fit(pairs, best, s)) break;
    const std::size_t before = best_count;
    consider(s);
    if (best_count == before) break;
  }
  if (best_count < kMinConsistentPairs) return {};
  return best;
}

}  // namespace vandrelle::com::visual_search
