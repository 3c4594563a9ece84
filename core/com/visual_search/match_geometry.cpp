#include "core/com/visual_search/match_geometry.hpp"

#include <algorithm>
#include <array>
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

// target = [a b; c d] · query + (tx, ty): what a picture photographed from the side, or shown
// through a slanted projector, gives to first order; a similarity found first is widened to it.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  double scale() const { return std::sqrt(std::abs(a * d - b * c)); }
};

// How much an affine may stretch one direction against the other before it is no view of a flat
// picture a person would take (a view from far to the side gives about 1.5).
constexpr double kMaxStretch = 2.0;

// Least squares over the chosen pairs; false when they span no area or the fit is no plausible
// view (mirrored, stretched beyond kMaxStretch, or scaled beyond the similarity's bounds).
bool fit_affine(std::span<const PointPair> pairs, const std::vector<std::size_t>& chosen, Affine& out) {
  if (chosen.size() < 3) return false;
  double qx = 0, qy = 0, tx = 0, ty = 0;
  for (const std::size_t i : chosen) {
    qx += pairs[i].query_x, qy += pairs[i].query_y, tx += pairs[i].target_x, ty += pairs[i].target_y;
  }
  const double n = static_cast<double>(chosen.size());
  qx /= n, qy /= n, tx /= n, ty /= n;
  double sxx = 0, sxy = 0, syy = 0, txx = 0, txy = 0, tyx = 0, tyy = 0;
  for (const std::size_t i : chosen) {
    const double ux = pairs[i].query_x - qx, uy = pairs[i].query_y - qy;
    const double vx = pairs[i].target_x - tx, vy = pairs[i].target_y - ty;
    sxx += ux * ux, sxy += ux * uy, syy += uy * uy;
    txx += vx * ux, txy += vx * uy, tyx += vy * ux, tyy += vy * uy;
  }
  const double det = sxx * syy - sxy * sxy;
  if (!(det > kMinSpan * kMinSpan * kMinSpan * kMinSpan)) return false;
  Affine f;
  f.a = (txx * syy - txy * sxy) / det;
  f.b = (txy * sxx - txx * sxy) / det;
  f.c = (tyx * syy - tyy * sxy) / det;
  f.d = (tyy * sxx - tyx * sxy) / det;
  if (!(f.a * f.d - f.b * f.c > 0)) return false;
  // The singular values of [a b; c d] from its Frobenius norm and determinant.
  const double frob = f.a * f.a + f.b * f.b + f.c * f.c + f.d * f.d, dt = f.a * f.d - f.b * f.c;
  const double root = std::sqrt(std::max(0.0, frob * frob / 4 - dt * dt));
  const double s1 = std::sqrt(frob / 2 + root), s2 = std::sqrt(std::max(0.0, frob / 2 - root));
  if (!(s2 > 0) || s1 / s2 > kMaxStretch) return false;
  const double scale = f.scale();
  if (!(scale >= kMinScale && scale <= kMaxScale)) return false;
  f.tx = tx - (f.a * qx + f.b * qy);
  f.ty = ty - (f.c * qx + f.d * qy);
  out = f;
  return true;
}

void agreeing_affine(std::span<const PointPair> pairs, const Affine& f, std::vector<std::size_t>& out) {
  out.clear();
  const double tol = kTolerance * std::max(1.0, f.scale());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const PointPair& p = pairs[i];
    const double x = f.a * p.query_x + f.b * p.query_y + f.tx - p.target_x;
    const double y = f.c * p.query_x + f.d * p.query_y + f.ty - p.target_y;
    if (x * x + y * y <= tol * tol) out.push_back(i);
  }
}

// A plane seen in perspective: target = H · query in homogeneous coordinates, on coordinates
// moved to their centroids and scaled to unit mean distance (which keeps the least squares sound).
struct Homography {
  std::array<double, 8> h{};  // h33 = 1
  double qx = 0, qy = 0, qs = 1, tx = 0, ty = 0, ts = 1;
  bool carry(double x, double y, double& u, double& v) const {
    x = (x - qx) / qs, y = (y - qy) / qs;
    const double w = h[6] * x + h[7] * y + 1;
    // Points behind the view, or so far towards its horizon that the fit says nothing there.
    if (!(w > 0.25)) return false;
    u = (h[0] * x + h[1] * y + h[2]) / w * ts + tx;
    v = (h[3] * x + h[4] * y + h[5]) / w * ts + ty;
    return true;
  }
};

// Solves the 8 x 8 system in place by elimination with partial pivoting; false when singular.
bool solve8(std::array<std::array<double, 9>, 8>& m) {
  for (int c = 0; c < 8; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 8; ++r)
      if (std::abs(m[r][c]) > std::abs(m[pivot][c])) pivot = r;
    if (!(std::abs(m[pivot][c]) > 1e-9)) return false;
    std::swap(m[c], m[pivot]);
    for (int r = 0; r < 8; ++r) {
      if (r == c) continue;
      const double f = m[r][c] / m[c][c];
      for (int k = c; k < 9; ++k) m[r][k] -= f * m[c][k];
    }
  }
  for (int r = 0; r < 8; ++r) m[r][8] /= m[r][r];
  return true;
}

bool fit_homography(std::span<const PointPair> pairs, const std::vector<std::size_t>& chosen,
                    Homography& out) {
  if (chosen.size() < 6) return false;
  Homography f;
  const double n = static_cast<double>(chosen.size());
  for (const std::size_t i : chosen) {
    f.qx += pairs[i].query_x / n, f.qy += pairs[i].query_y / n;
    f.tx += pairs[i].target_x / n, f.ty += pairs[i].target_y / n;
  }
  double qd = 0, td = 0;
  for (const std::size_t i : chosen) {
    qd += std::hypot(pairs[i].query_x - f.qx, pairs[i].query_y - f.qy) / n;
    td += std::hypot(pairs[i].target_x - f.tx, pairs[i].target_y - f.ty) / n;
  }
  if (!(qd > kMinSpan) || !(td > kMinSpan)) return false;
  f.qs = qd, f.ts = td;
  std::array<std::array<double, 9>, 8> m{};
  for (const std::size_t i : chosen) {
    const double x = (pairs[i].query_x - f.qx) / f.qs, y = (pairs[i].query_y - f.qy) / f.qs;
    const double u = (pairs[i].target_x - f.tx) / f.ts, v = (pairs[i].target_y - f.ty) / f.ts;
    const std::array<double, 9> rows[2] = {{x, y, 1, 0, 0, 0, -u * x, -u * y, u},
                                           {0, 0, 0, x, y, 1, -v * x, -v * y, v}};
    for (const auto& row : rows)
      for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 9; ++k) m[r][k] += row[r] * row[k];
  }
  if (!solve8(m)) return false;
  for (int r = 0; r < 8; ++r) f.h[r] = m[r][8];
  // Every chosen point must stay in front of the view, and the view not mirrored there.
  for (const std::size_t i : chosen) {
    const double x = (pairs[i].query_x - f.qx) / f.qs, y = (pairs[i].query_y - f.qy) / f.qs;
    const double w = f.h[6] * x + f.h[7] * y + 1;
    if (!(w > 0.25)) return false;
  }
  if (!(f.h[0] * f.h[4] - f.h[1] * f.h[3] > 0)) return false;
  out = f;
  return true;
}

void agreeing_homography(std::span<const PointPair> pairs, const Homography& f, double tol,
                         std::vector<std::size_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    double u = 0, v = 0;
    if (!f.carry(pairs[i].query_x, pairs[i].query_y, u, v)) continue;
    const double x = u - pairs[i].target_x, y = v - pairs[i].target_y;
    if (x * x + y * y <= tol * tol) out.push_back(i);
  }
}

// A point on a half-pixel grid.
std::uint64_t point_key(float x, float y) {
  const auto kx = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(x * 2.0f)));
  const auto ky = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(y * 2.0f)));
  return std::uint64_t{kx} << 32 | ky;
}

// Distinct points on either side, on a half-pixel grid.
std::size_t distinct_points(std::span<const PointPair> pairs, const std::vector<std::size_t>& chosen) {
  auto count = [&](bool query) {
    std::vector<std::uint64_t> keys;
    keys.reserve(chosen.size());
    for (const std::size_t i : chosen)
      keys.push_back(query ? point_key(pairs[i].query_x, pairs[i].query_y)
                           : point_key(pairs[i].target_x, pairs[i].target_y));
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
  if (n < kMinFewConsistentPairs) return {};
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
  // Then widen to an affine view of the same pairs, only from a similarity that already holds
  // enough of them: a slanted view bends the far side's points out of the similarity's tolerance,
  // while a chance set of pairs gives no affine that gathers more.
  Affine f;
  for (int round = 0; round < 3 && best_count >= kMinConsistentPairs / 2; ++round) {
    if (!fit_affine(pairs, best, f)) break;
    agreeing_affine(pairs, f, trial);
    if (trial.size() <= best_count) break;
    const std::size_t count = distinct_points(pairs, trial);
    if (count <= best_count) break;
    best_count = count;
    best.swap(trial);
  }
  // And from the affine to a perspective view, which bends straight lines' spacing as a slanted
  // photograph does. Only an affine or similarity that already holds the pairs seeds it, for the
  // same reason; its tolerance is the affine's.
  Homography view;
  const double tol = kTolerance * std::max(1.0, fit_affine(pairs, best, f) ? f.scale() : 1.0);
  for (int round = 0; round < 3 && best_count >= kMinConsistentPairs / 2; ++round) {
    if (!fit_homography(pairs, best, view)) break;
    agreeing_homography(pairs, view, tol, trial);
    if (trial.size() <= best_count) break;
    const std::size_t count = distinct_points(pairs, trial);
    if (count <= best_count) break;
    best_count = count;
    best.swap(trial);
  }
  if (best_count >= kMinConsistentPairs) return best;
  if (best_count < kMinFewConsistentPairs) return {};
  // Few agreeing points: they must be most of what voted. The voters are counted as the query
  // points, which a keypoint with several orientations or a vote for two rows repeats.
  std::vector<std::uint64_t> voters;
  voters.reserve(n);
  for (const PointPair& p : pairs) voters.push_back(point_key(p.query_x, p.query_y));
  std::sort(voters.begin(), voters.end());
  const auto voted = static_cast<double>(std::unique(voters.begin(), voters.end()) - voters.begin());
  if (static_cast<double>(best_count) < kFewConsistentShare * voted) return {};
  return best;
}

}  // namespace vandrelle::com::visual_search
