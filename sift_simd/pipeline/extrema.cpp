#include "sift_simd/pipeline/extrema.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "sift_simd/pipeline/first_step.hpp"
#include "sift_simd/pipeline/numeric.hpp"
#include "sift_simd/pipeline/scale_space.hpp"

namespace sift_simd::pipeline {
namespace {

constexpr int kMaxIterations = 5;
constexpr float kContrastThreshold = kRefineContrastLimit;
constexpr float kEdgeRatio = 10.0f;
constexpr float kEdgeRatioPlusOneSquared = 121.0f;
// Centre rows per band of a spread scan.
constexpr std::uint32_t kScanBandRows = 32;

// Hits of one scale and one block of columns: (y, x) pairs.
using HitList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Four stencils side by side. Plain SSE, which every x86-64 has, so this shared code needs no
// per-level build; GCC's vector extension keeps the arithmetic readable and element-wise.
using Float4 = float __attribute__((vector_size(16)));
constexpr std::uint32_t kLanes = 4;

Float4 abs4(Float4 v) {
  using Int4 = std::int32_t __attribute__((vector_size(16)));
  return reinterpret_cast<Float4>(reinterpret_cast<Int4>(v) & 0x7fffffff);
}

// The lane types of first_step.hpp: one float, and four side by side.
struct FloatLane {
  using T = float;
  static T set1(float v) { return v; }
  static T add(T a, T b) { return a + b; }
  static T sub(T a, T b) { return a - b; }
  static T mul(T a, T b) { return a * b; }
  static T div(T a, T b) { return a / b; }
  static T neg(T a) { return -a; }
  static T abs(T a) { return std::fabs(a); }
};

struct Float4Lane {
  using T = Float4;
  static T set1(float v) { return Float4{v, v, v, v}; }
  static T add(T a, T b) { return a + b; }
  static T sub(T a, T b) { return a - b; }
  static T mul(T a, T b) { return a * b; }
  static T div(T a, T b) { return a / b; }
  static T neg(T a) { return -a; }
  static T abs(T a) { return abs4(a); }
  static std::uint32_t unrefinable_mask(T os, T ox, T oy, T contrast, float limit) {
    const auto nan = (os != os) & (ox != ox) & (oy != oy);
    const auto still = (abs(os) < 0.5f) & (abs(ox) < 0.5f) & (abs(oy) < 0.5f);
    const auto drop = nan | (still & (3.0f * contrast <= limit));
    std::uint32_t bits = 0;
    for (std::uint32_t l = 0; l < kLanes; ++l) bits |= drop[l] != 0 ? 1u << l : 0u;
    return bits;
  }
};

template <class F>
F load(const float* p);
template <>
float load<float>(const float* p) {
  return *p;
}
template <>
Float4 load<Float4>(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Samples of one difference plane, formed from the two Gaussian planes exactly as the difference
// plane would hold them; with F = Float4, of four neighbouring columns x .. x + 3.
template <class F>
struct DogView {
  const float* upper;
  const float* lower;
  std::uint32_t width;
  F operator()(std::int64_t x, std::int64_t y) const {
    const std::int64_t i = y * std::int64_t{width} + x;
    return load<F>(upper + i) - load<F>(lower + i);
  }
};

template <class V>
Stencil<V> gather(const Octave& octave, std::int64_t s, std::int64_t x, std::int64_t y) {
  using F = typename V::T;
  [[maybe_unused]] constexpr std::int64_t kColumns = sizeof(F) / sizeof(float);
  assert(x > 0 && x + kColumns - 1 < std::int64_t{octave.width} - 1 &&
         "assertion failed: x > 0 && x < dog_curr.width - 1");
  assert(y > 0 && y < std::int64_t{octave.height} - 1 &&
         "assertion failed: y > 0 && y < dog_curr.height - 1");
  const DogView<F> p{octave.gauss[s].data(), octave.gauss[s - 1].data(), octave.width};
  const DogView<F> c{octave.gauss[s + 1].data(), octave.gauss[s].data(), octave.width};
  const DogView<F> n{octave.gauss[s + 2].data(), octave.gauss[s + 1].data(), octave.width};
  return {{
      p(x, y),         p(x, y - 1),     p(x, y + 1),     p(x - 1, y),     p(x + 1, y),
      n(x, y),         n(x, y - 1),     n(x, y + 1),     n(x - 1, y),     n(x + 1, y),
      c(x, y),         c(x, y - 1),     c(x, y + 1),     c(x - 1, y),     c(x + 1, y),
      c(x - 1, y - 1), c(x + 1, y - 1), c(x - 1, y + 1), c(x + 1, y + 1),
  }};
}

using Evaluation = EvaluationOf<FloatLane>;

Evaluation evaluate(const Octave& octave, std::int64_t s, std::int64_t x, std::int64_t y) {
  return solve_step<FloatLane>(gather<FloatLane>(octave, s, x, y));
}

// The evaluations of four candidates at their own positions. A candidate's evaluation is a
// function of its position alone, so computing it ahead of the candidates before it changes
// nothing. Most candidates are dropped after this first evaluation, which makes it the bulk of
// the work, and in flat regions they come in runs of neighbouring columns: four of those read
// their stencils with plain vector loads. Each lane's sample at its own position, dog[s](x, y),
// comes with them for the contrast test.
struct FirstOfFour {
  EvaluationOf<Float4Lane> e;
  Float4 value;
};

FirstOfFour evaluate_four(const Octave& octave, const Candidate* c) {
  bool run = true;
  for (std::uint32_t l = 1; l < kLanes; ++l)
    run = run && c[l].scale == c[0].scale && c[l].y == c[0].y && c[l].x == c[0].x + l;
  Stencil<Float4Lane> batch;
  if (run) {
    batch = gather<Float4Lane>(octave, c[0].scale, c[0].x, c[0].y);
  } else {
    Stencil<FloatLane> lanes[kLanes];
    for (std::uint32_t l = 0; l < kLanes; ++l)
      lanes[l] = gather<FloatLane>(octave, c[l].scale, c[l].x, c[l].y);
    for (int k = 0; k < kStencilSize; ++k)
      batch.at[k] = Float4{lanes[0].at[k], lanes[1].at[k], lanes[2].at[k], lanes[3].at[k]};
  }
  return {solve_step<Float4Lane>(batch), batch.at[kC]};
}

Evaluation lane_of(const EvaluationOf<Float4Lane>& v, std::uint32_t l) {
  return {v.g1[l],  v.g2[l],  v.g3[l],  v.h11[l], v.h22[l], v.h33[l],
          v.h12[l], v.h13[l], v.h23[l], v.os[l],  v.ox[l],  v.oy[l]};
}

// The rare steps of 2^23 samples or more, infinite or saturated. They are cut to a size that
// still leaves the octave, so adding them to a coordinate cannot overflow.
[[gnu::noinline]] std::int64_t far_step_of(float offset) {
  const std::int64_t step = f2i_sat<std::int64_t>(round_away(offset));
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  return std::clamp(step, -kFar, kFar);
}

// The step of one coordinate: its offset rounded half away from zero, 0 for NaN. Below 2^23 the
// rounded offset is a whole float that converts exactly, so neither saturation nor the cut
// applies; NaN, the offset of every flat neighbourhood, skips round_away's library call.
std::int64_t step_of(float offset) {
  if (std::fabs(offset) < 8388608.0f) return static_cast<std::int64_t>(round_away(offset));
  if (std::isnan(offset)) return 0;
  return far_step_of(offset);
}

bool converged(const Evaluation& e) {
  return std::fabs(e.os) < 0.5f && std::fabs(e.ox) < 0.5f && std::fabs(e.oy) < 0.5f;
}

bool inside(std::int64_t s, std::int64_t x, std::int64_t y, const Octave& octave) {
  const std::int64_t b = kImageBorder;
  return s >= 1 && s <= 3 && x >= b && x < std::int64_t{octave.width} - b && y >= b &&
         y < std::int64_t{octave.height} - b;
}

// Refinement from the evaluation at the candidate's own position onwards.
std::optional<RefinedExtremum> refine_from(const Octave& octave, const Candidate& candidate, Evaluation e) {
  static_assert(kDogPlanes == kScalesPerOctave + 2,
                "assertion failed: octave.dog.len() == SCALES_PER_OCTAVE + 2");
  std::int64_t s = candidate.scale, x = candidate.x, y = candidate.y;
  // e is evaluation number `evaluations`; at most kMaxIterations are made.
  for (int evaluations = 1; !converged(e); ++evaluations) {
    if (evaluations == kMaxIterations) return std::nullopt;
    const std::int64_t step_x = step_of(e.ox), step_y = step_of(e.oy), step_s = step_of(e.os);
    // Not converged, yet nothing moves (a NaN offset, as on every plateau): each remaining
    // iteration would evaluate this same position again and fail the same way, so the loop
    // would end unconverged: dropping it now gives the same answer at a fifth of the cost.
    if (step_x == 0 && step_y == 0 && step_s == 0) return std::nullopt;
    x += step_x;
    y += step_y;
    s += step_s;
    if (!inside(s, x, y, octave)) return std::nullopt;
    e = evaluate(octave, s, x, y);
  }

  const float v = octave.dog_at(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(x),
                                static_cast<std::uint32_t>(y));
  const float contrast = step_contrast<FloatLane>(e, v);
  if (3.0f * contrast <= kContrastThreshold) return std::nullopt;

  const float edet = e.h22 * e.h33 - e.h23 * e.h23;
  const float tr = e.h33 + e.h22;
  if (edet <= 0.0f || (tr * tr) * kEdgeRatio > edet * kEdgeRatioPlusOneSquared) return std::nullopt;

  const float octave_scale = std::ldexp(1.0f, static_cast<int>(candidate.octave));
  const float kp_scale = (std::exp2((static_cast<float>(s) + e.os) / 3.0f) * 0.8f) * 2.0f;
  return RefinedExtremum{
      candidate.octave,
      static_cast<std::uint32_t>(s),
      x,
      y,
      kp_scale,
      octave_scale * (static_cast<float>(x) + e.ox),
      octave_scale * (static_cast<float>(y) + e.oy),
      octave_scale * kp_scale,
      contrast,
  };
}

}  // namespace

bool is_extremum_scalar(const Octave& octave, std::uint32_t s, std::uint32_t x, std::uint32_t y) {
  const float v = octave.dog_at(s, x, y);
  const bool positive = v > 0.0f;
  if (!positive && !(v < 0.0f)) return false;  // zero or NaN
  bool varied = false;
  for (std::uint32_t p = s - 1; p <= s + 1; ++p) {
    for (std::uint32_t yy = y - 1; yy <= y + 1; ++yy) {
      for (std::uint32_t xx = x - 1; xx <= x + 1; ++xx) {
        const float sample = octave.dog_at(p, xx, yy);
        if (positive ? sample > v : sample < v) return false;  // NaN compares false: ignored
        varied = varied || (positive ? sample < v : sample > v);
      }
    }
  }
  return varied;
}

// Emptied hit lists this thread keeps with their capacity, up to kPooledHitBytes. An octave 0 of
// a drawn picture or a screenshot of 800 pixels has over a million candidates (the small local
// extrema of its encoding's noise in flat areas); grown afresh for every octave, the lists cost
// half the page faults of an index pass and a copy at each doubling.
namespace {

constexpr std::size_t kPooledHitBytes = std::size_t{24} << 20;

struct HitListPool {
  std::vector<HitList> spare;
  std::size_t bytes = 0;

  HitList take() {
    if (spare.empty()) return {};
    HitList list = std::move(spare.back());
    spare.pop_back();
    bytes -= list.capacity() * sizeof(HitList::value_type);
    list.clear();
    return list;
  }
  void give(HitList& list) {
    const std::size_t b = list.capacity() * sizeof(HitList::value_type);
    if (b == 0 || bytes + b > kPooledHitBytes) return;
    bytes += b;
    spare.push_back(std::move(list));
  }
};

HitListPool& hit_list_pool() {
  thread_local HitListPool pool;
  return pool;
}

}  // namespace

// The candidates come out ordered by scale, row and column, but the scan reports each block of
// kScanBlock columns row by row, so its hits are kept per scale and per block (block b starts at
// column kImageBorder + b kScanBlock) and merged row by row, blocks in column order: linear time,
// where sorting the millions of hits of a flat image used to cost more than finding them.
struct CandidateCursor::Rep {
  // Hits waiting for their refinement while the scan has their rows at hand; a multiple of the
  // refinement's lanes.
  static constexpr std::size_t kPending = 16;

  std::uint32_t octave_index = 0;
  // Set when only the candidates the refinement keeps are wanted: hits then wait in `pending`.
  const Octave* survivors_of = nullptr;
  std::array<Candidate, kPending> pending;
  std::size_t pending_count = 0;
  // [scale - 1][block], each list sorted by (y, x); next holds the first hit of each list that
  // has not been handed out.
  std::array<std::vector<HitList>, 3> hits;
  std::array<std::vector<std::size_t>, 3> next;
  // While in_row, the hits of (scale + 1, row) are being handed out, from block `block` on;
  // scale is 3 once all are out.
  std::uint32_t scale = 0;
  bool in_row = false;
  std::uint32_t row = 0;
  std::size_t block = 0;

  Rep() = default;
  Rep(Rep&&) = default;
  Rep& operator=(Rep&&) = default;
  ~Rep() {
    HitListPool& pool = hit_list_pool();
    for (std::vector<HitList>& lists : hits)
      for (HitList& list : lists) pool.give(list);
  }
  // `blocks` empty lists a scale, from this thread's pool where it has some.
  void make_lists(std::uint32_t blocks) {
    HitListPool& pool = hit_list_pool();
    for (std::vector<HitList>& lists : hits) {
      lists.reserve(blocks);
      while (lists.size() < blocks) lists.push_back(pool.take());
    }
  }

  void add(std::uint32_t plane, std::uint32_t y, std::uint32_t x) {
    hits[plane - 1][(x - kImageBorder) / kScanBlock].emplace_back(y, x);
  }
  // Refines the waiting hits and keeps the ones that survive, in the order they came.
  void flush() {
    std::array<std::optional<RefinedExtremum>, kPending> refined;
    refine_candidates(*survivors_of, std::span<const Candidate>(pending).first(pending_count),
                      std::span(refined).first(pending_count));
    for (std::size_t i = 0; i < pending_count; ++i)
      if (refined[i]) add(pending[i].scale, pending[i].y, pending[i].x);
    pending_count = 0;
  }

  // Starts the next row with hits left, in this scale or the next ones; false at the end.
  bool start_row() {
    for (; scale < 3; ++scale) {
      bool any = false;
      for (std::size_t b = 0; b < hits[scale].size(); ++b) {
        if (next[scale][b] == hits[scale][b].size()) continue;
        const std::uint32_t y = hits[scale][b][next[scale][b]].first;
        row = any ? std::min(row, y) : y;
        any = true;
      }
      if (any) {
        block = 0;
        in_row = true;
        return true;
      }
    }
    return false;
  }
};

void CandidateCursor::collect(void* context, std::uint32_t scale, std::uint32_t y, std::uint32_t x) {
  auto* rep = static_cast<Rep*>(context);
  if (rep->survivors_of == nullptr) return rep->add(scale, y, x);
  rep->pending[rep->pending_count++] = Candidate{rep->octave_index, scale, x, y};
  if (rep->pending_count == Rep::kPending) rep->flush();
}

CandidateCursor::CandidateCursor(const PipelineKernels& kernels, const Octave& octave,
                                 std::uint32_t octave_index, bool spread, bool survivors_only)
    : rep_(std::make_unique<Rep>()) {
  rep_->octave_index = octave_index;
  if (survivors_only) rep_->survivors_of = &octave;
  if (octave.width < 2 * kImageBorder || octave.height < 2 * kImageBorder) return;
  const std::uint32_t blocks = std::max((octave.width - 2 * kImageBorder + kScanBlock - 1) / kScanBlock, 1u);
  rep_->make_lists(blocks);
  for (std::uint32_t s = 0; s < 3; ++s) rep_->next[s].assign(blocks, 0);
  const float* gauss[kGaussPlanes];
  for (std::uint32_t k = 0; k < kGaussPlanes; ++k) gauss[k] = octave.gauss[k].data();
  if (!spread || octave.height <= kScanBandRows) {
    std::vector<float> scratch(kScanScratchFloats);
    kernels.scan_extrema(gauss, octave.width, octave.height, scratch.data(),
                         ExtremumSink{rep_.get(), collect, survivors_only}, 0, octave.height);
    if (survivors_only) rep_->flush();
  } else {
    // Bands of centre rows are scanned at once, each into hit lists of its own (a band reads the
    // two rows around it once more); a block's lists of consecutive bands join in row order.
    std::vector<Rep> parts((octave.height + kScanBandRows - 1) / kScanBandRows);
    for_row_bands(octave.height, kScanBandRows, true, [&](std::uint32_t begin, std::uint32_t end) {
      Rep& part = parts[begin / kScanBandRows];
      part.make_lists(blocks);
      part.octave_index = octave_index;
      part.survivors_of = rep_->survivors_of;
      std::vector<float> scratch(kScanScratchFloats);
      kernels.scan_extrema(gauss, octave.width, octave.height, scratch.data(),
                           ExtremumSink{&part, collect, survivors_only}, begin, end);
      if (survivors_only) part.flush();
    });
    for (std::uint32_t s = 0; s < 3; ++s)
      for (std::uint32_t k = 0; k < blocks; ++k)
        for (const Rep& part : parts)
          rep_->hits[s][k].insert(rep_->hits[s][k].end(), part.hits[s][k].begin(), part.hits[s][k].end());
  }
  // The scan gives each block's hits in order; the sink does not promise it, so check.
  for (std::vector<HitList>& scale : rep_->hits)
    for (HitList& list : scale)
      if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
}

CandidateCursor::~CandidateCursor() = default;

std::size_t CandidateCursor::size() const {
  std::size_t total = 0;
  for (const std::vector<HitList>& scale : rep_->hits)
    for (const HitList& list : scale) total += list.size();
  return total;
}

std::size_t CandidateCursor::next(std::span<Candidate> out) {
  Rep& r = *rep_;
  std::size_t n = 0;
  while (n < out.size()) {
    if (!r.in_row && !r.start_row()) break;
    const HitList& list = r.hits[r.scale][r.block];
    std::size_t& i = r.next[r.scale][r.block];
    for (; n < out.size() && i < list.size() && list[i].first == r.row; ++i)
      out[n++] = Candidate{r.octave_index, r.scale + 1, list[i].second, r.row};
    if ((i == list.size() || list[i].first != r.row) && ++r.block == r.hits[r.scale].size()) r.in_row = false;
  }
  return n;
}

std::vector<Candidate> scan_octave_extrema(const PipelineKernels& kernels, const Octave& octave,
                                           std::uint32_t octave_index) {
  CandidateCursor cursor(kernels, octave, octave_index);
  std::vector<Candidate> out(cursor.size());
  const std::size_t n = cursor.next(out);
  assert(n == out.size() && "the cursor hands out every hit");
  out.resize(n);
  return out;
}

std::optional<RefinedExtremum> refine_candidate(const Octave& octave, const Candidate& candidate) {
  return refine_from(octave, candidate, evaluate(octave, candidate.scale, candidate.x, candidate.y));
}

void refine_candidates(const Octave& octave, std::span<const Candidate> candidates,
                       std::span<std::optional<RefinedExtremum>> out) {
  assert(out.size() == candidates.size() && "one result per candidate");
  std::size_t i = 0;
  for (; i + kLanes <= candidates.size(); i += kLanes) {
    const FirstOfFour first = evaluate_four(octave, &candidates[i]);
    const std::uint32_t dropped = dropped_at_once<Float4Lane>(first.e, first.value);
    for (std::uint32_t l = 0; l < kLanes; ++l) {
      if ((dropped >> l & 1u) != 0) {
        out[i + l].reset();
      } else {
        out[i + l] = refine_from(octave, candidates[i + l], lane_of(first.e, l));
      }
    }
  }
  for (; i < candidates.size(); ++i) out[i] = refine_candidate(octave, candidates[i]);
}

}  // namespace sift_simd::pipeline
