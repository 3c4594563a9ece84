#include "core/ocr/straighten.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace vandrelle::ocr {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Enough ink to tell the lines' angle, few enough that a half turn of projections stays quick.
constexpr std::size_t kMaxInkPoints = 30000;
constexpr std::size_t kMinInkPoints = 64;
// The direction across the sharpest one is a candidate for the lines only when its rows are clearly
// sharper than those of an angle at random.
constexpr double kMinAcrossSharpness = 1.3;

std::uint8_t grey_of(const std::uint8_t* rgb) {
  return static_cast<std::uint8_t>((rgb[0] * 77U + rgb[1] * 150U + rgb[2] * 29U + 128U) >> 8);
}

// Otsu's threshold of a histogram: the grey level that best splits it in two classes.
int otsu(const std::array<std::uint64_t, 256>& histogram) {
  const double total =
      static_cast<double>(std::accumulate(histogram.begin(), histogram.end(), std::uint64_t{0}));
  double sum = 0;
  for (int i = 0; i < 256; ++i) sum += i * static_cast<double>(histogram[i]);
  double below = 0, below_sum = 0, best = -1;
  int threshold = 128;
  for (int t = 0; t < 256; ++t) {
    below += static_cast<double>(histogram[t]);
    below_sum += t * static_cast<double>(histogram[t]);
    const double above = total - below;
    if (below == 0 || above == 0) continue;
    const double mean_below = below_sum / below, mean_above = (sum - below_sum) / above;
    const double between = below * above * (mean_below - mean_above) * (mean_below - mean_above);
    if (between > best) {
      best = between;
      threshold = t;
    }
  }
  return threshold;
}

// The sharpness of the rows of ink turned by -degrees: the sum of the squared row counts.
double row_sharpness(const std::vector<float>& xs, const std::vector<float>& ys, double degrees,
                     std::vector<std::uint32_t>& rows, double reach) {
  const double r = degrees * kPi / 180.0;
  const auto s = static_cast<float>(std::sin(r)), c = static_cast<float>(std::cos(r));
  std::fill(rows.begin(), rows.end(), 0);
  const auto offset = static_cast<float>(reach);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const float y = -xs[i] * s + ys[i] * c + offset;
    ++rows[static_cast<std::size_t>(y)];
  }
  double score = 0;
  for (std::uint32_t n : rows) score += static_cast<double>(n) * n;
  return score;
}

// The pieces of ink (8-connected) of a mask, by their centres; pieces too small to be a glyph or a
// mark, or too large (rules, pictures), are left out.
std::vector<std::pair<float, float>> ink_pieces(const std::vector<std::uint8_t>& mask, std::uint32_t w,
                                                std::uint32_t h) {
  std::vector<std::uint8_t> seen(mask.size(), 0);
  std::vector<std::uint32_t> stack;
  std::vector<std::pair<float, float>> centres;
  const std::uint32_t too_large = std::max<std::uint32_t>(8, std::max(w, h) / 8);
  for (std::uint32_t start = 0; start < mask.size(); ++start) {
    if (mask[start] == 0 || seen[start] != 0) continue;
    seen[start] = 1;
    stack.assign(1, start);
    double sx = 0, sy = 0;
    std::uint32_t n = 0, x0 = w, x1 = 0, y0 = h, y1 = 0;
    while (!stack.empty()) {
      const std::uint32_t at = stack.back();
      stack.pop_back();
      const std::uint32_t x = at % w, y = at / w;
      sx += x;
      sy += y;
      ++n;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const std::int64_t nx = std::int64_t{x} + dx, ny = std::int64_t{y} + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const auto next = static_cast<std::uint32_t>(ny * w + nx);
          if (mask[next] == 0 || seen[next] != 0) continue;
          seen[next] = 1;
          stack.push_back(next);
        }
    }
    if (n < 3 || x1 - x0 >= too_large || y1 - y0 >= too_large) continue;
    centres.emplace_back(static_cast<float>(sx / n), static_cast<float>(sy / n));
  }
  return centres;
}

// How many pieces of ink have their nearest neighbour within 20 degrees of `degrees` (either way).
std::size_t neighbour_votes(const std::vector<std::uint8_t>& mask, std::uint32_t w, std::uint32_t h,
                            int degrees) {
  const auto pieces = ink_pieces(mask, w, h);
  if (pieces.size() < 2) return 0;
  // A grid of cells a few pieces wide; each piece looks for its nearest neighbour in its own cell and
  // the eight around it.
  const double area = static_cast<double>(w) * h / static_cast<double>(pieces.size());
  const float cell = static_cast<float>(std::max(4.0, 2.0 * std::sqrt(area)));
  const auto gw = static_cast<std::uint32_t>(w / cell) + 1, gh = static_cast<std::uint32_t>(h / cell) + 1;
  std::vector<std::vector<std::uint32_t>> grid(static_cast<std::size_t>(gw) * gh);
  for (std::uint32_t i = 0; i < pieces.size(); ++i)
    grid[static_cast<std::size_t>(pieces[i].second / cell) * gw +
         static_cast<std::size_t>(pieces[i].first / cell)]
        .push_back(i);
  const double r = degrees * kPi / 180.0;
  const double ux = std::cos(r), uy = std::sin(r);
  const double cos_limit = std::cos(20.0 * kPi / 180.0);
  std::size_t votes = 0;
  for (std::uint32_t i = 0; i < pieces.size(); ++i) {
    const auto gx = static_cast<std::int64_t>(pieces[i].first / cell),
               gy = static_cast<std::int64_t>(pieces[i].second / cell);
    float best = std::numeric_limits<float>::max(), bx = 0, by = 0;
    for (std::int64_t yy = gy - 1; yy <= gy + 1; ++yy)
      for (std::int64_t xx = gx - 1; xx <= gx + 1; ++xx) {
        if (xx < 0 || yy < 0 || xx >= gw || yy >= gh) continue;
        for (std::uint32_t j : grid[static_cast<std::size_t>(yy) * gw + static_cast<std::size_t>(xx)]) {
          if (j == i) continue;
          const float dx = pieces[j].first - pieces[i].first, dy = pieces[j].second - pieces[i].second;
          const float d = dx * dx + dy * dy;
          if (d < best) {
            best = d;
            bx = dx;
            by = dy;
          }
        }
      }
    if (best == std::numeric_limits<float>::max() || best == 0) continue;
    if (std::abs(bx * ux + by * uy) / std::sqrt(best) >= cos_limit) ++votes;
  }
  return votes;
}

template <std::size_t Channels>
void turn_into(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint8_t* dst, std::uint32_t w2,
               std::uint32_t h2, const Affine& back) {
  for (std::uint32_t y = 0; y < h2; ++y) {
    double sx = back.a * 0 + back.b * y + back.e;
    double sy = back.c * 0 + back.d * y + back.f;
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * w2 * Channels;
    for (std::uint32_t x = 0; x < w2; ++x, sx += back.a, sy += back.c, out += Channels) {
      const double fx0 = std::floor(sx + 1e-9), fy0 = std::floor(sy + 1e-9);
      if (fx0 < 0 || fy0 < 0 || fx0 > w - 1 || fy0 > h - 1) continue;  // white outside
      const auto x0 = static_cast<std::uint32_t>(fx0), y0 = static_cast<std::uint32_t>(fy0);
      const std::uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
      const double fx = std::clamp(sx - fx0, 0.0, 1.0), fy = std::clamp(sy - fy0, 0.0, 1.0);
      const std::uint8_t* p00 = src + (static_cast<std::size_t>(y0) * w + x0) * Channels;
      const std::uint8_t* p10 = src + (static_cast<std::size_t>(y0) * w + x1) * Channels;
      const std::uint8_t* p01 = src + (static_cast<std::size_t>(y1) * w + x0) * Channels;
      const std::uint8_t* p11 = src + (static_cast<std::size_t>(y1) * w + x1) * Channels;
      for (std::size_t ch = 0; ch < Channels; ++ch) {
        const double v =
            (p00[ch] * (1 - fx) + p10[ch] * fx) * (1 - fy) + (p01[ch] * (1 - fx) + p11[ch] * fx) * fy;
        out[ch] = static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
      }
    }
  }
}

// The canvas of a turn and the map from it back to the picture.
struct Plan {
  std::uint32_t width = 0, height = 0;
  Affine back;
};

Plan plan_turn(std::uint32_t w, std::uint32_t h, double degrees) {
  double turns = degrees / 90.0;
  double s = std::sin(degrees * kPi / 180.0), c = std::cos(degrees * kPi / 180.0);
  // A quarter or half turn moves whole pixels: its sine and cosine are exact.
  if (std::abs(turns - std::round(turns)) < 1e-9) {
    const long q = ((static_cast<long>(std::lround(turns)) % 4) + 4) % 4;
    static constexpr int kSin[] = {0, 1, 0, -1}, kCos[] = {1, 0, -1, 0};
    s = kSin[q];
    c = kCos[q];
  }
  Plan plan;
  plan.width = static_cast<std::uint32_t>(std::max(1.0, std::ceil(std::abs(w * c) + std::abs(h * s) - 1e-6)));
  plan.height =
      static_cast<std::uint32_t>(std::max(1.0, std::ceil(std::abs(w * s) + std::abs(h * c) - 1e-6)));
  // Pixel centres at whole coordinates; the turn is about the centre of each canvas.
  const double csx = (w - 1) / 2.0, csy = (h - 1) / 2.0;
  const double cdx = (plan.width - 1) / 2.0, cdy = (plan.height - 1) / 2.0;
  plan.back = {c, s, -s, c, csx - c * cdx - s * cdy, csy + s * cdx - c * cdy};
  return plan;
}

}  // namespace

GreyImage grey_of(const RgbImage& image) {
  GreyImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
  const std::uint8_t* p = image.pixels.data();
  for (std::uint8_t& v : out.pixels) {
    v = grey_of(p);
    p += 3;
  }
  return out;
}

std::uint32_t analysis_scale(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  const std::uint32_t longest = std::max(width, height);
  return max_side == 0 ? 1 : std::max<std::uint32_t>(1, (longest + max_side - 1) / max_side);
}

GreyImage grey_for_analysis(const RgbImage& image, std::uint32_t max_side, std::uint32_t& scale) {
  scale = analysis_scale(image.width, image.height, max_side);
  GreyImage grey = grey_of(image);
  if (scale == 1 || image.width == 0 || image.height == 0) return grey;
  return crop_rows(grey, 0, grey.height, scale);
}

Skew find_skew(const GreyImage& grey) {
  std::array<std::uint64_t, 256> histogram{};
  for (std::uint8_t v : grey.pixels) ++histogram[v];
  const int threshold = otsu(histogram);
  std::uint64_t dark = 0;
  for (int i = 0; i <= threshold; ++i) dark += histogram[i];
  // Ink is the smaller class: dark print on paper, or light print on a dark ground.
  const bool ink_is_dark = dark * 2 <= grey.pixels.size();
  const std::uint64_t ink = ink_is_dark ? dark : grey.pixels.size() - dark;
  if (ink < kMinInkPoints) return {};
  std::vector<std::uint8_t> mask(grey.pixels.size());
  for (std::size_t i = 0; i < mask.size(); ++i)
    mask[i] = (grey.pixels[i] <= threshold) == ink_is_dark ? 1 : 0;

  const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(ink / kMaxInkPoints));
  std::vector<float> xs, ys;
  xs.reserve(ink / step + 1);
  ys.reserve(ink / step + 1);
  const double cx = (grey.width - 1) / 2.0, cy = (grey.height - 1) / 2.0;
  std::size_t seen = 0;
  for (std::uint32_t y = 0; y < grey.height; ++y)
    for (std::uint32_t x = 0; x < grey.width; ++x) {
      if (mask[static_cast<std::size_t>(y) * grey.width + x] == 0 || seen++ % step != 0) continue;
      xs.push_back(static_cast<float>(x - cx));
      ys.push_back(static_cast<float>(y - cy));
    }
  const double reach = std::hypot(grey.width, grey.height) / 2.0 + 2.0;
  std::vector<std::uint32_t> rows(static_cast<std::size_t>(2 * reach) + 2);
  // A whole degree at a time over a half turn (an angle and its opposite give the same rows).
  std::array<double, 180> scores{};
  for (int d = -90; d < 90; ++d) scores[d + 90] = row_sharpness(xs, ys, d, rows, reach);
  const double mean = std::accumulate(scores.begin(), scores.end(), 0.0) / scores.size();
  const auto best_near = [&](int centre, int reach_degrees) {
    int best = centre;
    for (int k = -reach_degrees; k <= reach_degrees; ++k) {
      const int d = ((centre + k + 90) % 180 + 180) % 180 - 90;
      if (scores[d + 90] > scores[best + 90]) best = d;
    }
    return best;
  };
  const int first = static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin()) - 90;
  // Lines are not the only rows of ink: where lines repeat each other (a ledger, a table) their
  // letters stand in columns, and the columns' direction can be as sharp. Letters sit closest to
  // their neighbours on the same line, so the direction more of them see their nearest neighbour in
  // settles which of the two is the lines'.
  const int across = best_near((first + 180) % 180 - 90, 10);
  int coarse = first;
  if (scores[across + 90] > kMinAcrossSharpness * mean &&
      neighbour_votes(mask, grey.width, grey.height, across) >
          neighbour_votes(mask, grey.width, grey.height, first))
    coarse = across;
  // Then a tenth of a degree at a time around it.
  double best_degrees = coarse, best = scores[coarse + 90];
  for (int k = -9; k <= 9; ++k) {
    if (k == 0) continue;
    const double d = coarse + k / 10.0;
    const double score = row_sharpness(xs, ys, d, rows, reach);
    if (score > best) {
      best = score;
      best_degrees = d;
    }
  }
  if (best_degrees >= 90) best_degrees -= 180;
  if (best_degrees < -90) best_degrees += 180;
  Skew skew{best_degrees, best / mean};
  // The lines at the best angle: runs of rows with a fifth of the fullest row's ink or more.
  row_sharpness(xs, ys, best_degrees, rows, reach);
  const std::uint32_t fullest = *std::max_element(rows.begin(), rows.end());
  std::vector<std::size_t> runs;
  for (std::size_t i = 0, start = 0; i <= rows.size(); ++i) {
    const bool inked = i < rows.size() && rows[i] * 5 >= fullest && fullest > 0;
    if (inked && (i == 0 || rows[i - 1] * 5 < fullest)) start = i;
    if (!inked && i > 0 && rows[i - 1] * 5 >= fullest) runs.push_back(i - start);
  }
  if (!runs.empty()) {
    std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
    skew.line_height = static_cast<double>(runs[runs.size() / 2]) * 1.0;
    // About eight line pitches (line and gap) with the most ink.
    const auto window = static_cast<std::size_t>(std::max(1.0, skew.line_height * 2 * 8));
    std::uint64_t sum = 0, best_sum = 0;
    std::size_t best_end = std::min(window, rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      sum += rows[i];
      if (i >= window) sum -= rows[i - window];
      if (sum > best_sum) {
        best_sum = sum;
        best_end = i + 1;
      }
    }
    const double middle =
        static_cast<double>(best_end) - static_cast<double>(std::min(window, best_end)) / 2.0;
    skew.densest = middle - reach;
  }
  return skew;
}

RgbImage turn(const RgbImage& image, double degrees, Affine& to_source) {
  const Plan plan = plan_turn(image.width, image.height, degrees);
  to_source = plan.back;
  RgbImage out;
  out.width = plan.width;
  out.height = plan.height;
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 3, 255);
  if (image.width != 0 && image.height != 0)
    turn_into<3>(image.pixels.data(), image.width, image.height, out.pixels.data(), out.width, out.height,
                 plan.back);
  return out;
}

GreyImage turn(const GreyImage& image, double degrees, Affine* to_source) {
  const Plan plan = plan_turn(image.width, image.height, degrees);
  if (to_source != nullptr) *to_source = plan.back;
  GreyImage out;
  out.width = plan.width;
  out.height = plan.height;
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 255);
  if (image.width != 0 && image.height != 0)
    turn_into<1>(image.pixels.data(), image.width, image.height, out.pixels.data(), out.width, out.height,
                 plan.back);
  return out;
}

GreyImage crop_rows(const GreyImage& image, std::uint32_t top, std::uint32_t height, std::uint32_t factor) {
  factor = std::max<std::uint32_t>(factor, 1);
  top = std::min(top, image.height);
  height = std::min(height, image.height - top);
  GreyImage out;
  out.width = std::max<std::uint32_t>(1, image.width / factor);
  out.height = std::max<std::uint32_t>(1, height / factor);
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 255);
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sum = 0, n = 0;
      for (std::uint32_t dy = 0; dy < factor && y * factor + dy < height; ++dy)
        for (std::uint32_t dx = 0; dx < factor && x * factor + dx < image.width; ++dx, ++n)
          sum +=
              image.pixels[static_cast<std::size_t>(top + y * factor + dy) * image.width + x * factor + dx];
      if (n > 0) out.pixels[static_cast<std::size_t>(y) * out.width + x] = static_cast<std::uint8_t>(sum / n);
    }
  return out;
}

GreyImage enlarge(const GreyImage& image, std::uint32_t factor) {
  if (factor <= 1 || image.width == 0 || image.height == 0) return image;
  GreyImage out;
  out.width = image.width * factor;
  out.height = image.height * factor;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
  const double k = factor;
  const auto at = [&](std::uint32_t x, std::uint32_t y) -> double {
    return image.pixels[static_cast<std::size_t>(y) * image.width + x];
  };
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // The source point under the centre of this pixel, held inside the picture at its borders.
    const double sy = std::clamp((y + 0.5) / k - 0.5, 0.0, image.height - 1.0);
    const auto y0 = static_cast<std::uint32_t>(sy);
    const std::uint32_t y1 = std::min(y0 + 1, image.height - 1);
    const double fy = sy - y0;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const double sx = std::clamp((x + 0.5) / k - 0.5, 0.0, image.width - 1.0);
      const auto x0 = static_cast<std::uint32_t>(sx);
      const std::uint32_t x1 = std::min(x0 + 1, image.width - 1);
      const double fx = sx - x0;
      const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
      const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
      out.pixels[static_cast<std::size_t>(y) * out.width + x] =
          static_cast<std::uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
    }
  }
  return out;
}

}  // namespace vandrelle::ocr
