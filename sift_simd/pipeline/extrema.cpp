#include "sift_simd/pipeline/extrema.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <vector>

#include "sift_simd/pipeline/numeric.hpp"

namespace sift_simd::pipeline {
namespace {

constexpr int kMaxIterations = 5;
constexpr float kContrastThreshold = 0.04f;
constexpr float kEdgeRatio = 10.0f;
constexpr float kEdgeRatioPlusOneSquared = 121.0f;

struct Hits {
  std::array<std::vector<std::pair<std::uint32_t, std::uint32_t>>, 3> by_scale;  // (y, x)
};

void collect_hit(void* context, std::uint32_t scale, std::uint32_t y, std::uint32_t x) {
  static_cast<Hits*>(context)->by_scale[scale - 1].emplace_back(y, x);
}

// Samples of one difference plane around the current position, formed from the two Gaussian
// planes exactly as the difference plane would hold them.
struct DogView {
  const float* upper;
  const float* lower;
  std::uint32_t width;
  float operator()(std::int64_t x, std::int64_t y) const {
    const std::int64_t i = y * std::int64_t{width} + x;
    return upper[i] - lower[i];
  }
};

struct Evaluation {
  float g1, g2, g3;
  float h11, h22, h33, h12, h13, h23;
  float os, ox, oy;
};

Evaluation evaluate(const DogView& p, const DogView& c, const DogView& n, std::int64_t x, std::int64_t y) {
  Evaluation e;
  const float v = c(x, y);
  e.g1 = (n(x, y) - p(x, y)) * 0.5f;
  e.g2 = (c(x, y + 1) - c(x, y - 1)) * 0.5f;
  e.g3 = (c(x + 1, y) - c(x - 1, y)) * 0.5f;
  const float value2x = v + v;
  e.h11 = (n(x, y) + p(x, y)) - value2x;
  e.h22 = (c(x, y - 1) + c(x, y + 1)) - value2x;
  e.h33 = (c(x - 1, y) + c(x + 1, y)) - value2x;
  e.h12 = (((n(x, y + 1) - n(x, y - 1)) - p(x, y + 1)) + p(x, y - 1)) * 0.25f;
  e.h13 = (((n(x + 1, y) - n(x - 1, y)) - p(x + 1, y)) + p(x - 1, y)) * 0.25f;
  e.h23 = (((c(x + 1, y + 1) - c(x - 1, y + 1)) - c(x + 1, y - 1)) + c(x - 1, y - 1)) * 0.25f;

  const float t1 = (e.h11 * e.h22) * e.h33;
  const float t2 = (e.h11 * e.h23) * e.h23;
  const float t3 = (e.h12 * e.h12) * e.h33;
  const float t4 = ((e.h12 + e.h12) * e.h13) * e.h23;
  const float t5 = (e.h13 * e.h13) * e.h22;
  const float det = (((t1 - t2) - t3) + t4) - t5;
  // A zero determinant is not tested: the infinities or NaN it gives are rejected below.
  const float i11 = (e.h22 * e.h33 - e.h23 * e.h23) / det;
  const float i12 = (e.h13 * e.h23 - e.h12 * e.h33) / det;
  const float i13 = (e.h12 * e.h23 - e.h13 * e.h22) / det;
  const float i22 = (e.h11 * e.h33 - e.h13 * e.h13) / det;
  const float i23 = (e.h12 * e.h13 - e.h11 * e.h23) / det;
  const float i33 = (e.h11 * e.h22 - e.h12 * e.h12) / det;
  e.os = -((i11 * e.g1 + i12 * e.g2) + i13 * e.g3);
  e.oy = -((i12 * e.g1 + i22 * e.g2) + i23 * e.g3);
  e.ox = -((i13 * e.g1 + i23 * e.g2) + i33 * e.g3);
  return e;
}

// The step of one coordinate. Saturated steps are cut to a size that still leaves the octave, so
// adding them to a coordinate cannot overflow.
std::int64_t step_of(float offset) {
  const std::int64_t step = f2i_sat<std::int64_t>(round_away(offset));
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  return std::clamp(step, -kFar, kFar);
}

bool inside(std::int64_t s, std::int64_t x, std::int64_t y, const Octave& octave) {
  const std::int64_t b = kImageBorder;
  return s >= 1 && s <= 3 && x >= b && x < std::int64_t{octave.width} - b && y >= b &&
         y < std::int64_t{octave.height} - b;
}

}  // namespace

bool is_extremum_scalar(const Octave& octave, std::uint32_t s, std::uint32_t x, std::uint32_t y) {
  const float v = octave.dog_at(s, x, y);
  const bool positive = v > 0.0f;
  if (!positive && !(v < 0.0f)) return false;  // zero or NaN
  for (std::uint32_t p = s - 1; p <= s + 1; ++p) {
    for (std::uint32_t yy = y - 1; yy <= y + 1; ++yy) {
      for (std::uint32_t xx = x - 1; xx <= x + 1; ++xx) {
        const float sample = octave.dog_at(p, xx, yy);
        if (positive ? sample > v : sample < v) return false;  // NaN compares false: ignored
      }
    }
  }
  return true;
}

std::vector<Candidate> scan_octave_extrema(const PipelineKernels& kernels, const Octave& octave,
                                           std::uint32_t octave_index) {
  std::vector<Candidate> out;
  if (octave.width < 2 * kImageBorder || octave.height < 2 * kImageBorder) return out;
  Hits hits;
  std::vector<float> scratch(kScanScratchFloats);
  const float* gauss[kGaussPlanes];
  for (std::uint32_t k = 0; k < kGaussPlanes; ++k) gauss[k] = octave.gauss[k].data();
  kernels.scan_extrema(gauss, octave.width, octave.height, scratch.data(), ExtremumSink{&hits, collect_hit});
  for (std::uint32_t s = 0; s < 3; ++s) {
    auto& list = hits.by_scale[s];
    std::sort(list.begin(), list.end());
    for (const auto& [y, x] : list) out.push_back(Candidate{octave_index, s + 1, x, y});
  }
  return out;
}

std::optional<RefinedExtremum> refine_candidate(const Octave& octave, const Candidate& candidate) {
  static_assert(kDogPlanes == kScalesPerOctave + 2,
                "assertion failed: octave.dog.len() == SCALES_PER_OCTAVE + 2");
  std::int64_t s = candidate.scale, x = candidate.x, y = candidate.y;
  Evaluation e{};
  bool converged = false;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    const DogView p{octave.gauss[s].data(), octave.gauss[s - 1].data(), octave.width};
    const DogView c{octave.gauss[s + 1].data(), octave.gauss[s].data(), octave.width};
    const DogView n{octave.gauss[s + 2].data(), octave.gauss[s + 1].data(), octave.width};
    assert(x > 0 && x < std::int64_t{octave.width} - 1 &&
           "assertion failed: x > 0 && x < dog_curr.width - 1");
    assert(y > 0 && y < std::int64_t{octave.height} - 1 &&
           "assertion failed: y > 0 && y < dog_curr.height - 1");
    e = evaluate(p, c, n, x, y);
    if (std::fabs(e.os) < 0.5f && std::fabs(e.ox) < 0.5f && std::fabs(e.oy) < 0.5f) {
      converged = true;
      break;
    }
    x += step_of(e.ox);
    y += step_of(e.oy);
    s += step_of(e.os);
    if (!inside(s, x, y, octave)) return std::nullopt;
  }
  if (!converged) return std::nullopt;

  const float v = octave.dog_at(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(x),
                                static_cast<std::uint32_t>(y));
  const float contrast = std::fabs(v + ((e.g1 * e.os + e.g2 * e.oy) + e.g3 * e.ox) * 0.5f);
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

void refine_extremum(const Octave& octave, const Candidate& candidate, GradientCache& cache,
                     std::vector<SiftKeyPoint>& out) {
  if (const auto refined = refine_candidate(octave, candidate))
    gradient_direction_histogram(octave, *refined, cache, out);
}

}  // namespace sift_simd::pipeline
