/*
 * Turns grey bytes into the octaves of a Gaussian scale space. The first octave comes from the
 * doubled image, each later one from a half-size copy of the previous octave's gauss[3], and
 * within an octave each plane is blurred from the one before. Resizing works from per-axis tap
 * tables, in which regular stretches are recorded as runs. OctaveBuilder carries the octave index
 * and a scratch plane between calls, so its calls must follow one another. With spread, bands of
 * rows run at once and write separate rows of the output.
 */
#include "sift_simd/pipeline/scale_space.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include <tbb/parallel_for.h>

#include "sift_simd/pipeline/numeric.hpp"

namespace sift_simd::pipeline {
namespace {

Plane zero_plane(std::uint32_t width, std::uint32_t height) {
  Plane p(width, height);
  if (p.size() != 0) std::memset(p.data(), 0, p.size() * sizeof(float));
  return p;
}

bool same_weights(const TapTable& t, std::uint32_t a, std::uint32_t b) {
  const std::uint32_t n = t.offset[a + 1] - t.offset[a];
  if (n != t.offset[b + 1] - t.offset[b]) return false;
  // Bitwise comparison: the dedicated loops must reproduce each output's own weights exactly.
  return std::memcmp(&t.weights[t.offset[a]], &t.weights[t.offset[b]], n * sizeof(float)) == 0;
}

std::uint32_t tap_count(const TapTable& t, std::uint32_t i) { return t.offset[i + 1] - t.offset[i]; }

// Pairs (i + 2k, i + 2k + 1) sharing left[i] + k, three taps each, weights equal to the first pair.
std::uint32_t doubling_pairs(const TapTable& t, std::uint32_t i) {
  const std::uint32_t n = t.count();
  // Linear taps from 4 to 8 samples have left 0 0 0 0 1 1 2 2 and tap counts 2 2 3 3 3 3 2 2.
  // Outputs 2 to 5 thus form two pairs, and output 6 ends the run because the border leaves it two
  // taps.
  if (i + 1 >= n || tap_count(t, i) != 3 || tap_count(t, i + 1) != 3 || t.left[i] != t.left[i + 1]) return 0;
  std::uint32_t k = 1;
  while (i + 2 * k + 1 < n) {
    const std::uint32_t a = i + 2 * k;
    if (t.left[a] != t.left[i] + k || t.left[a + 1] != t.left[i] + k || !same_weights(t, a, i) ||
        !same_weights(t, a + 1, i + 1))
      break;
    ++k;
  }
  return k;
}

// Outputs i + k with one tap each at left[i] + 2k and the weight of output i.
std::uint32_t halving_outputs(const TapTable& t, std::uint32_t i) {
  const std::uint32_t n = t.count();
  if (tap_count(t, i) != 1) return 0;
  std::uint32_t k = 1;
  while (i + k < n && tap_count(t, i + k) == 1 && t.left[i + k] == t.left[i] + 2 * k &&
         same_weights(t, i + k, i))
    ++k;
  return k;
}

// Runs come out in output order without overlap, each as a half-open range. Outputs outside them
// get no entry, and a miss advances by one, so that a run can begin after irregular border
// outputs: 4 to 8 samples gives Doubling [2, 6).
void find_runs(TapTable& t) {
  const std::uint32_t n = t.count();
  std::uint32_t i = 0;
  while (i < n) {
    if (const std::uint32_t pairs = doubling_pairs(t, i); pairs >= 2) {
      t.runs.push_back({TapRunKind::Doubling, i, i + 2 * pairs});
      i += 2 * pairs;
    } else if (const std::uint32_t outs = halving_outputs(t, i); outs >= 2) {
      t.runs.push_back({TapRunKind::Halving, i, i + outs});
      i += outs;
    } else {
      ++i;
    }
  }
}

}  // namespace

void for_row_bands(std::uint32_t rows, std::uint32_t band_rows, bool spread,
                   const std::function<void(std::uint32_t, std::uint32_t)>& band) {
  if (!spread || rows <= band_rows) {
    if (rows > 0) band(0, rows);
    return;
  }
  // Rounds up so that a short last band is counted: 150 rows in bands of 64 give [0, 64), [64,
  // 128) and [128, 150). The calls may overlap in time, so band must write only to its own rows.
  const std::uint32_t bands = (rows + band_rows - 1) / band_rows;
  tbb::parallel_for(std::uint32_t{0}, bands,
                    [&](std::uint32_t b) { band(b * band_rows, std::min(rows, (b + 1) * band_rows)); });
}

Plane gray_to_plane(const GreyImage& image) {
  assert(image.pixels.size() >= std::size_t{image.width} * image.height && "buffer size matches dimensions");
  float table[256];
  for (int i = 0; i < 256; ++i) table[i] = std::min(1.0f, static_cast<float>(i) / 255.0f);
  Plane plane(image.width, image.height);
  const std::uint8_t* src = image.pixels.data();
  float* dst = plane.data();
  for (std::size_t i = 0, n = plane.size(); i < n; ++i) dst[i] = table[src[i]];
  return plane;
}

TapTableView TapTable::view() const {
  return TapTableView{
      count(),    left.data(), offset.data(), weights.data(), static_cast<std::uint32_t>(runs.size()),
      runs.data()};
}

TapTable resize_taps(std::uint32_t source_length, std::uint32_t target_length, bool unit_weights) {
  assert(source_length > 0);
  TapTable t;
  t.left.reserve(target_length);
  t.offset.reserve(std::size_t{target_length} + 1);
  t.offset.push_back(0);
  const float support = unit_weights ? 0.0f : 1.0f;
  const float ratio = static_cast<float>(source_length) / static_cast<float>(target_length);
  // Shrinking widens the tent by the ratio so that source samples between outputs still count;
  // enlarging keeps its half-width at one sample.
  const float scale_ratio = std::max(1.0f, ratio);
  const float source_support = support * scale_ratio;
  const std::int64_t last = static_cast<std::int64_t>(source_length) - 1;
  for (std::uint32_t i = 0; i < target_length; ++i) {
    float center = (static_cast<float>(i) + 0.5f) * ratio;
    const std::int64_t left =
        std::clamp(f2i_sat<std::int64_t>(std::floor(center - source_support)), std::int64_t{0}, last);
    std::int64_t right = f2i_sat<std::int64_t>(std::ceil(source_support + center));
    // right is exclusive and at least one tap remains: nearest taps from 8 to 4 have center 1 for
    // output 0, where floor and ceil are both 1, so right becomes 2.
    right = right <= left ? left + 1 : std::min(right, static_cast<std::int64_t>(source_length));
    // From here on center is measured in sample indexes, where sample j lies at j rather than j +
    // 0.5; the bounds above need the unshifted value.
    center = center - 0.5f;
    const std::size_t first = t.weights.size();
    for (std::int64_t j = left; j < right; ++j) {
      float w = 1.0f;
      if (!unit_weights) {
        const float tj = (static_cast<float>(j) - center) / scale_ratio;
        w = std::fabs(tj) < 1.0f ? 1.0f - std::fabs(tj) : 0.0f;
      }
      t.weights.push_back(w);
    }
    float sum = 0.0f;
    // Normalising makes up for taps cut off at the border: output 0 of 4 to 8 has raw weights 0.75
    // and 0, which become 1 and 0.
    for (std::size_t k = first; k < t.weights.size(); ++k) sum = sum + t.weights[k];
    for (std::size_t k = first; k < t.weights.size(); ++k) t.weights[k] = t.weights[k] / sum;
    t.left.push_back(static_cast<std::uint32_t>(left));
    t.offset.push_back(static_cast<std::uint32_t>(t.weights.size()));
  }
  find_runs(t);
  return t;
}

Plane resize_plane(const PipelineKernels& kernels, const Plane& source, std::uint32_t target_width,
                   std::uint32_t target_height, bool unit_weights, bool spread) {
  if (source.width == 0 || source.height == 0 || target_width == 0 || target_height == 0)
    return zero_plane(target_width, target_height);
  const TapTable vertical = resize_taps(source.height, target_height, unit_weights);
  Plane intermediate(source.width, target_height);
  const TapTable horizontal = resize_taps(source.width, target_width, unit_weights);
  Plane out(target_width, target_height);
  // Every output row is computed alone in both passes, so bands of rows give the same bits.
  for_row_bands(target_height, kSpreadRows, spread, [&](std::uint32_t begin, std::uint32_t end) {
    TapTableView rows = vertical.view();
    rows.count = end - begin;
    // left holds absolute source rows and offset absolute positions in weights, so only these two
    // pointers move to the band; source and weights are passed from their start.
    rows.left += begin;
    rows.offset += begin;
    kernels.resize_vertical(source.data(), source.width,
                            intermediate.data() + std::size_t{begin} * source.width, rows);
    // Reads only intermediate rows that this band has just written, so bands need not wait for one
    // another.
    kernels.resize_horizontal(intermediate.data() + std::size_t{begin} * source.width, source.width,
                              end - begin, out.data() + std::size_t{begin} * target_width, horizontal.view());
  });
  return out;
}

std::vector<float> gaussian_kernel(float sigma) {
  assert(sigma > 0.0f && "sigma must be > 0.0");
  const std::uint32_t r = to_unsigned<std::uint32_t>(std::ceil(sigma + sigma));
  std::vector<float> k(2 * std::size_t{r} + 1);
  const float m = 1.0f / (2.50662827f * sigma);
  const float d = sigma * sigma + sigma * sigma;
  for (std::uint32_t j = 0; j <= r; ++j) {
    const float x = static_cast<float>(j);
    const float t = std::exp(((-x) * x) / d);
    k[r + j] = t * m;
    k[r - j] = t * m;
  }
  // -0.0f is the exact identity of float addition, so the sum starts as the first weight
  // unchanged. Dividing by the sum cancels m except for rounding.
  float s = -0.0f;
  for (float v : k) s = s + v;
  for (float& v : k) v = v / s;
  return k;
}

Plane gaussian_blur(const PipelineKernels& kernels, const Plane& source, float sigma, Plane& scratch,
                    bool spread) {
  const std::vector<float> k = gaussian_kernel(sigma);
  const std::uint32_t radius = static_cast<std::uint32_t>(k.size() / 2);
  Plane out(source.width, source.height);
  if (source.size() == 0) return out;
  const std::size_t ring = k.size() * source.width;
  if (!spread || source.height <= kSpreadRows) {
    // Compares sample counts, not shapes: a larger scratch left by a bigger octave serves smaller
    // ones without a new allocation.
    if (scratch.size() < ring) scratch = Plane(source.width, static_cast<std::uint32_t>(k.size()));
    std::vector<const float*> rows(k.size());
    kernels.blur(source.data(), source.width, source.height, out.data(), k.data(), radius, scratch.data(),
                 rows.data(), 0, source.height);
    return out;
  }
  // Each band makes the horizontal pass over the 2 radius rows around it once more: about a tenth
  // more work at 64 rows a band, for the cores it gets.
  for_row_bands(source.height, kSpreadRows, true, [&](std::uint32_t begin, std::uint32_t end) {
    std::vector<float> band_ring(ring);
    std::vector<const float*> rows(k.size());
    kernels.blur(source.data(), source.width, source.height, out.data(), k.data(), radius, band_ring.data(),
                 rows.data(), begin, end);
  });
  return out;
}

std::uint32_t octave_count(std::uint32_t width, std::uint32_t height) {
  // 64 bits keep the doubling from overflowing. For 800 x 600 the smaller side is 1200, log2 is
  // about 10.23, 8.23 rounds to 8, and 9 octaves result, the last of 6 x 4 samples.
  const std::uint64_t smaller = std::min(2 * std::uint64_t{width}, 2 * std::uint64_t{height});
  const float rounded = round_away(std::log2(static_cast<float>(smaller)) - 2.0f);
  return to_unsigned<std::uint32_t>(rounded) + 1;
}

// Kernels and image are kept by reference, so both must outlive the builder.
OctaveBuilder::OctaveBuilder(const PipelineKernels& kernels, const GreyImage& image, bool with_dog,
                             bool spread)
    : kernels_(kernels),
      image_(image),
      count_(octave_count(image.width, image.height)),
      with_dog_(with_dog),
      spread_(spread) {}

void OctaveBuilder::fill_blurs(Octave& octave) {
  for (std::uint32_t k = 1; k < kGaussPlanes; ++k)
    octave.gauss[k] = gaussian_blur(kernels_, octave.gauss[k - 1], kOctaveSigmas[k], scratch_, spread_);
  // Without with_dog_ the loop does not start and the dog planes stay empty. The octave's width
  // and height must be set by now, since the planes take their size from them.
  for (std::uint32_t s = 0; with_dog_ && s < kDogPlanes; ++s) {
    octave.dog[s] = Plane(octave.width, octave.height);
    kernels_.difference(octave.gauss[s + 1].data(), octave.gauss[s].data(), octave.dog[s].data(),
                        octave.dog[s].size());
  }
}

Octave OctaveBuilder::next(const Octave* prev) {
  assert(built_ < count_);
  Octave octave;
  if (built_ == 0) {
    // grey and doubled leave scope before fill_blurs allocates, so their blocks can be reused by
    // the later planes.
    const Plane grey = gray_to_plane(image_);
    const Plane doubled =
        resize_plane(kernels_, grey, 2 * image_.width, 2 * image_.height, /*unit_weights=*/false, spread_);
    octave.gauss[0] = gaussian_blur(kernels_, doubled, kBaseSigma, scratch_, spread_);
  } else {
    assert(prev != nullptr);
    // gauss[3] has twice the base blur, sigma 3.2; measured in samples of the halved plane it is
    // 1.6 again, so this plane needs no blur of its own.
    const Plane& source = prev->gauss[kScalesPerOctave];
    octave.gauss[0] =
        resize_plane(kernels_, source, source.width / 2, source.height / 2, /*unit_weights=*/true, spread_);
  }
  octave.width = octave.gauss[0].width;
  octave.height = octave.gauss[0].height;
  fill_blurs(octave);
  ++built_;
  return octave;
}

std::vector<Octave> build_octaves(const PipelineKernels& kernels, const GreyImage& image) {
  OctaveBuilder builder(kernels, image, /*with_dog=*/true);
  std::vector<Octave> octaves;
  octaves.reserve(builder.count());
  for (std::uint32_t o = 0; o < builder.count(); ++o)
    octaves.push_back(builder.next(o == 0 ? nullptr : &octaves.back()));
  return octaves;
}

}  // namespace sift_simd::pipeline
