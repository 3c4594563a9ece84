// The geometry of a run: shrinking for detection, padding and ordering boxes, straightening a region
// into a strip, and pairing boxes with their texts.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "core/ocr/engine.hpp"
#include "core/ocr/messages.hpp"
#include "core/ocr/straighten.hpp"

namespace vandrelle::ocr {
namespace {

// A corner no farther than this from its quad's centre has no usable direction, so pad_text_box
// leaves it where it is.
constexpr float kEpsilon = 1.1920929e-7F;

// The product sinc(x) * sinc(x / 3) written as one fraction, cut to 0 from 3 outwards; near 0 the
// fraction would be 0 / 0, hence the early 1. At x = 1.5 it gives 3 * -1 * 1 / 22.2 = -0.135, so
// weights can be negative and weighted sums can leave 0..255.
float lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0F;
  if (x >= 3.0) return 0.0F;
  const double pi_x = M_PI * x;
  return static_cast<float>(3.0 * std::sin(pi_x) * std::sin(pi_x / 3.0) / (pi_x * pi_x));
}

// The weights of one output sample: convolution resampling, the kernel widened by the shrink factor
// so that every input pixel contributes (a plain 6-tap kernel would alias small print into noise).
struct Taps {
  // Input index that weights[0] applies to; weight k belongs to input first + k.
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// One Taps per output sample. Shrinking 2000 to 1000 gives ratio 2 and support 6; output 500 is
// centred at 1001 and draws on inputs 995 to 1006.
std::vector<Taps> taps_for(std::uint32_t in, std::uint32_t out) {
  std::vector<Taps> all(out);
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(1.0, ratio);
  const double support = 3.0 * scale;
  for (std::uint32_t i = 0; i < out; ++i) {
    // Samples sit at pixel centres, hence the 0.5 here and in the kernel argument; without it the
    // result would shift against the input.
    const double centre = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    // Near a border the window is cut to the inputs that exist, so first + k never leaves the row
    // or column.
    const std::int64_t first = std::max<std::int64_t>(lo, 0);
    const std::int64_t last = std::min<std::int64_t>(hi, in);
    Taps& t = all[i];
    t.first = static_cast<std::uint32_t>(first);
    double sum = 0;
    for (std::int64_t j = first; j < last; ++j) {
      const float w = lanczos3((j + 0.5 - centre) / scale);
      t.weights.push_back(w);
      sum += w;
    }
    // Scales the weights to a sum of 1, so that an even area keeps its brightness, also where the
    // window was cut.
    if (sum != 0)
      for (float& w : t.weights) w = static_cast<float>(w / sum);
  }
  return all;
}

// The negated test sends NaN to 0 together with the negatives, since converting such values to a
// byte is undefined. Below 255 the value is rounded to nearest.
std::uint8_t clamp_u8(float v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v + 0.5F);
}

float distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// std::max alone would return or drop a NaN depending on the argument order. Two NaNs still give
// NaN, which render_region_of turns into 1.
float max_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// The projective map taking `from` to `to`, or nothing when the points do not determine one.
std::optional<cv::Matx33d> perspective(const std::array<Point, 4>& from, const std::array<Point, 4>& to) {
  // With the ninth coefficient fixed at 1, eight unknowns remain. Each point pair gives two
  // equations, u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1) and the same form for v, multiplied out
  // to be linear; row i holds u and row i + 4 holds v.
  cv::Matx<double, 8, 8> a;
  cv::Matx<double, 8, 1> b;
  for (int i = 0; i < 4; ++i) {
    const double x = from[i].x, y = from[i].y, u = to[i].x, v = to[i].y;
    const double row0[8] = {x, y, 1, 0, 0, 0, -x * u, -y * u};
    const double row1[8] = {0, 0, 0, x, y, 1, -x * v, -y * v};
    for (int k = 0; k < 8; ++k) {
      a(i, k) = row0[k];
      a(i + 4, k) = row1[k];
    }
    b(i) = u;
    b(i + 4) = v;
  }
  cv::Matx<double, 8, 1> h;
  if (!cv::solve(a, b, h, cv::DECOMP_LU)) return std::nullopt;
  cv::Matx33d m(h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), 1.0);
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(m.val[i])) return std::nullopt;
  // render_region_of inverts this map, so a nearly singular one is refused here.
  if (std::abs(cv::determinant(m)) < 1e-12) return std::nullopt;
  return m;
}

}  // namespace

namespace {

// Lanczos3 shrink of rows of `Channels` bytes per pixel to w x h.
template <std::size_t Channels>
std::vector<std::uint8_t> shrink_pixels(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t w, std::uint32_t h) {
  // Horizontal pass into floats, then vertical pass to bytes.
  const auto xt = taps_for(width, w);
  // Holds w x height pixels: the width is already shrunk, the height is not. Values stay unrounded
  // and may lie outside 0..255, so the only rounding and clamping happens at the end of the
  // vertical pass.
  std::vector<float> mid(static_cast<std::size_t>(w) * height * Channels);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      float acc[Channels] = {};
      const Taps& t = xt[x];
      const std::uint8_t* row = pixels + (static_cast<std::size_t>(y) * width + t.first) * Channels;
      for (std::size_t k = 0; k < t.weights.size(); ++k)
        for (std::size_t c = 0; c < Channels; ++c) acc[c] += row[k * Channels + c] * t.weights[k];
      float* dst = &mid[(static_cast<std::size_t>(y) * w + x) * Channels];
      for (std::size_t c = 0; c < Channels; ++c) dst[c] = acc[c];
    }
  const auto yt = taps_for(height, h);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * Channels);
  // A whole row at a time, tap by tap (the same sums in the same order as pixel by pixel, read
  // along rows rather than down columns).
  const std::size_t row_size = static_cast<std::size_t>(w) * Channels;
  std::vector<float> acc(row_size);
  for (std::uint32_t y = 0; y < h; ++y) {
    const Taps& t = yt[y];
    std::fill(acc.begin(), acc.end(), 0.0F);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float* p = &mid[static_cast<std::size_t>(t.first + k) * row_size];
      const float weight = t.weights[k];
      for (std::size_t i = 0; i < row_size; ++i) acc[i] += p[i] * weight;
    }
    std::uint8_t* dst = &out[static_cast<std::size_t>(y) * row_size];
    for (std::size_t i = 0; i < row_size; ++i) dst[i] = clamp_u8(acc[i]);
  }
  return out;
}

// The size a picture of width x height shrinks to, or nothing when it need not.
std::optional<std::pair<std::uint32_t, std::uint32_t>> shrunk_size(std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t max_side_len) {
  const std::uint32_t longest = std::max(width, height);
  // A max_side_len of 0 means no limit.
  if (longest <= max_side_len || max_side_len == 0) return std::nullopt;
  const double s = static_cast<double>(max_side_len) / longest;
  // 4000 x 3000 with a limit of 1280 gives s = 0.32 and 1280 x 960. The lower bound keeps thin
  // pictures alive: 10000 x 2 would round to a height of 0 and becomes 1280 x 1.
  const auto scaled = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::clamp(std::round(v * s), 1.0, 4294967295.0));
  };
  return std::pair{scaled(width), scaled(height)};
}

}  // namespace

// The two sides are rounded separately, and a picture within the limit keeps its size, so
// positions must be mapped back with the actual width and height ratios, not with max_side_len.
RgbImage shrink_for_detection(const RgbImage& image, std::uint32_t max_side_len) {
  const auto size = shrunk_size(image.width, image.height, max_side_len);
  if (!size) return image;
  RgbImage out;
  out.width = size->first;
  out.height = size->second;
  out.pixels = shrink_pixels<3>(image.pixels.data(), image.width, image.height, out.width, out.height);
  return out;
}

GreyImage shrink_for_detection(const GreyImage& image, std::uint32_t max_side_len) {
  const auto size = shrunk_size(image.width, image.height, max_side_len);
  if (!size) return image;
  GreyImage out;
  out.width = size->first;
  out.height = size->second;
  out.pixels = shrink_pixels<1>(image.pixels.data(), image.width, image.height, out.width, out.height);
  return out;
}

// Returns top left, top right, bottom right, bottom left, with y growing downwards: x + y is
// smallest at top left and largest at bottom right, x - y is largest at top right and smallest at
// bottom left. For (90,10), (10,12), (12,40), (92,38) the sums are 100, 22, 52, 130, so (10,12)
// comes first and (92,38) third. On a tie the lower index wins.
std::array<Point, 4> order_quad_corners(const std::array<Point, 4>& p) {
  std::size_t tl = 0, tr = 0, br = 0, bl = 0;
  for (std::size_t i = 1; i < 4; ++i) {
    if (p[i].x + p[i].y < p[tl].x + p[tl].y) tl = i;
    if (p[i].x - p[i].y > p[tr].x - p[tr].y) tr = i;
    if (p[i].x + p[i].y > p[br].x + p[br].y) br = i;
    if (p[i].x - p[i].y < p[bl].x - p[bl].y) bl = i;
  }
  return {p[tl], p[tr], p[br], p[bl]};
}

// Grows the box on all sides and cuts it to the picture, in 64 bits so that the sums cannot
// overflow. Left 5, width 50 and padding 10 in a picture 60 wide give left 0, right min(65, 60) =
// 60 and width 60.
TextBox pad_text_box(const TextBox& box, std::uint32_t padding, std::uint32_t width, std::uint32_t height) {
  TextBox out = box;
  const auto p = static_cast<std::int64_t>(padding);
  const std::int64_t left = std::max<std::int64_t>(box.left - p, 0);
  const std::int64_t top = std::max<std::int64_t>(box.top - p, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{box.left} + p + box.width, width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{box.top} + p + box.height, height);
  out.left = static_cast<std::int32_t>(left);
  out.top = static_cast<std::int32_t>(top);
  // A box with nothing left inside the picture gets side 1, never 0 or a wrapped negative.
  out.width = right > left ? static_cast<std::uint32_t>(right - left) : 1;
  out.height = bottom > top ? static_cast<std::uint32_t>(bottom - top) : 1;
  if (box.has_quad && padding > 0) {
    const auto& q = box.quad;
    const Point c{(((q[0].x + q[1].x) + q[2].x) + q[3].x) * 0.25F,
                  (((q[0].y + q[1].y) + q[2].y) + q[3].y) * 0.25F};
    // Guards the unsigned subtraction, which would wrap for an empty picture.
    const float max_x = width == 0 ? 0.0F : static_cast<float>(width - 1);
    const float max_y = height == 0 ? 0.0F : static_cast<float>(height - 1);
    std::array<Point, 4> moved = q;
    // Each corner moves straight away from the centre by padding pixels in total, not per axis.
    // With centre (50,50), corner (80,90) and padding 10, the offset (30,40) has length 50, so the
    // corner goes to (86,98).
    for (Point& corner : moved) {
      const float dx = corner.x - c.x, dy = corner.y - c.y;
      const float n = std::sqrt(dx * dx + dy * dy);
      if (n <= kEpsilon) continue;
      corner.x = std::clamp(corner.x + static_cast<float>(padding) * (dx / n), 0.0F, max_x);
      corner.y = std::clamp(corner.y + static_cast<float>(padding) * (dy / n), 0.0F, max_y);
    }
    // Clamping can change how the corners lie to each other, so their order is worked out again;
    // render_region_of relies on it.
    out.quad = order_quad_corners(moved);
  }
  return out;
}

// Text i belongs to box i, so both lists must be in the same order; surplus entries of the longer
// one are dropped.
std::vector<OcrResult> assemble_results(const std::vector<TextBox>& boxes, const std::vector<LineText>& texts,
                                        float min_confidence) {
  std::vector<OcrResult> out;
  const std::size_t n = std::min(boxes.size(), texts.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Written as a negation so that a NaN confidence is dropped too.
    if (texts[i].text.empty() || !(texts[i].confidence >= min_confidence)) continue;
    out.push_back(OcrResult{texts[i].text, boxes[i], texts[i].confidence});
  }
  return out;
}

namespace {

// Sizes the strip from the box, finds the map from picture to strip, then walks the strip's pixels
// and fetches each through the inverse map, which leaves no holes. Channels must equal the bytes
// per pixel of Image, as all offsets are computed from it.
template <std::size_t Channels, typename Image>
std::expected<Image, OcrError> render_region_of(const Image& image, const TextBox& box,
                                                std::uint32_t target_height) {
  if (target_height == 0)
    return std::unexpected(OcrError::invalid_parameter(std::string(msg::kTargetHeightZero)));
  const std::uint32_t W = image.width, H = image.height;
  float w = 0, v = 0;
  if (box.has_quad) {
    const auto& q = box.quad;
    // The longer of two opposite edges counts, so a slanted quad is not squeezed to its shorter
    // one.
    w = max_ignoring_nan(distance(q[0], q[1]), distance(q[3], q[2]));
    v = max_ignoring_nan(distance(q[0], q[3]), distance(q[1], q[2]));
  } else {
    w = static_cast<float>(std::max<std::uint32_t>(box.width, 1));
    v = static_cast<float>(std::max<std::uint32_t>(box.height, 1));
  }
  // The negated tests also replace NaN; v is the divisor below and must not be 0.
  if (!(w >= 1.0F)) w = 1.0F;
  if (!(v >= 1.0F)) v = 1.0F;
  // A line longer than the cap is squeezed into it: a strip of more than 16,384 columns is a wall
  // of pixels no reader needs, and its width is what a crafted box would blow up.
  const double wanted = std::round(static_cast<double>(w) / v * target_height);
  // A 300 x 40 box at target height 48 gives 360 columns. At least 2 are needed, or the left and
  // right corners of dst would coincide and no map would exist.
  const auto strip_w =
      static_cast<std::uint32_t>(std::clamp(wanted, 2.0, static_cast<double>(kMaxStripWidth)));
  // Corners name the outermost pixels, hence the - 1, and follow the order of the quad's corners.
  const std::array<Point, 4> dst{
      Point{0, 0}, Point{static_cast<float>(strip_w - 1), 0},
      Point{static_cast<float>(strip_w - 1), static_cast<float>(target_height - 1)},
      Point{0, static_cast<float>(target_height - 1)}};
  std::optional<cv::Matx33d> forward;
  if (box.has_quad && W > 0 && H > 0) {
    std::array<Point, 4> src = box.quad;
    for (Point& p : src) {
      p.x = std::clamp(p.x, 0.0F, static_cast<float>(W - 1));
      p.y = std::clamp(p.y, 0.0F, static_cast<float>(H - 1));
    }
    forward = perspective(src, dst);
  }
  // Taken for a box without a quad and also when its quad yields no map, for example with
  // collapsed corners: the upright rectangle is used instead.
  if (!forward) {
    const auto x0 = static_cast<std::uint32_t>(std::max(box.left, 0));
    const auto y0 = static_cast<std::uint32_t>(std::max(box.top, 0));
    const std::uint64_t x_end = std::min<std::uint64_t>(std::uint64_t{x0} + box.width, W);
    const std::uint64_t y_end = std::min<std::uint64_t>(std::uint64_t{y0} + box.height, H);
    // Last column and row inside the region, inclusive; the test for 0 keeps the unsigned
    // subtraction from wrapping.
    const std::uint64_t x1 = x_end == 0 ? 0 : x_end - 1, y1 = y_end == 0 ? 0 : y_end - 1;
    const auto fail = [&] {
      return std::unexpected(
          OcrError::preprocess(fmt::format("{}left={}, top={}, width={}, height={}", msg::kRenderRegionFailed,
                                           box.left, box.top, box.width, box.height)));
    };
    // Fails for a region under 2 pixels on a side and for a box beyond the picture: in a picture
    // 100 wide, left 120 gives x1 = 99, below x0.
    if (x1 <= x0 || y1 <= y0) return fail();
    const auto fx0 = static_cast<float>(x0), fy0 = static_cast<float>(y0);
    const auto fx1 = static_cast<float>(x1), fy1 = static_cast<float>(y1);
    forward = perspective({Point{fx0, fy0}, Point{fx1, fy0}, Point{fx1, fy1}, Point{fx0, fy1}}, dst);
    if (!forward) return fail();
  }
  const cv::Matx33d inverse = forward->inv();
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    return image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * Channels;
  };
  Image strip;
  strip.width = strip_w;
  strip.height = target_height;
  // Starts out white, so every pixel skipped below stays white.
  strip.pixels.assign(static_cast<std::size_t>(strip_w) * target_height * Channels, 255);
  for (std::uint32_t y = 0; y < target_height; ++y) {
    for (std::uint32_t x = 0; x < strip_w; ++x) {
      // The projective divisor; where it is 0, the positions come out infinite or NaN and are
      // skipped.
      const double d = inverse(2, 0) * x + inverse(2, 1) * y + inverse(2, 2);
      const double sx = (inverse(0, 0) * x + inverse(0, 1) * y + inverse(0, 2)) / d;
      const double sy = (inverse(1, 0) * x + inverse(1, 1) * y + inverse(1, 2)) / d;
      if (!std::isfinite(sx) || !std::isfinite(sy)) continue;
      // The inverse map lands on whole source pixels only up to rounding; a position a hair below
      // the last column would read past it instead of counting as outside.
      const double fx0 = std::floor(sx + 1e-7), fy0 = std::floor(sy + 1e-7);
      // Blending needs the next column and row as well. With W = 100, sx = 98.4 uses columns 98
      // and 99, while sx = 99 counts as outside.
      if (fx0 < 0 || fy0 < 0 || fx0 + 1 >= W || fy0 + 1 >= H) continue;  // white outside the picture
      const auto x0 = static_cast<std::uint32_t>(fx0), y0 = static_cast<std::uint32_t>(fy0);
      // The nudge above can lift the floor past the position itself: sx = 4.99999995 gives fx0 =
      // 5, and the slightly negative fraction is set to 0.
      const double fx = std::max(0.0, sx - fx0), fy = std::max(0.0, sy - fy0);
      std::uint8_t* out = &strip.pixels[(static_cast<std::size_t>(y) * strip_w + x) * Channels];
      const std::uint8_t *a = at(x0, y0), *b = at(x0 + 1, y0);
      const std::uint8_t *c = at(x0, y0 + 1), *e = at(x0 + 1, y0 + 1);
      for (std::size_t ch = 0; ch < Channels; ++ch) {
        // Blends the lower and upper pixel pairs by fx, then the two results by fy. With a = 100,
        // b = 200 and fx = 0.25 the upper pair gives 125.
        const double q = (e[ch] * fx + c[ch] * (1 - fx)) * fy + (b[ch] * fx + a[ch] * (1 - fx)) * (1 - fy);
        // Truncates where clamp_u8 rounds: 127.9 becomes 127.
        out[ch] = !(q < 255) ? 255 : (q <= 0 ? 0 : static_cast<std::uint8_t>(q));
      }
    }
  }
  return strip;
}

}  // namespace

std::expected<RgbImage, OcrError> render_region(const RgbImage& image, const TextBox& box,
                                                std::uint32_t target_height) {
  return render_region_of<3>(image, box, target_height);
}

std::expected<GreyImage, OcrError> render_region(const GreyImage& image, const TextBox& box,
                                                 std::uint32_t target_height) {
  return render_region_of<1>(image, box, target_height);
}

}  // namespace vandrelle::ocr
