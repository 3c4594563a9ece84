#include "core/com/visual_media/image_decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vandrelle::com::visual_media {

namespace {

MediaResult<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return media_failure(MediaFailure::file_system,
                         fmt::format("cannot open file: {}", std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return media_failure(MediaFailure::file_system, "cannot read file");
  return bytes;
}

MediaFailure media_kind(image::DecodeFailure kind) {
  switch (kind) {
    case image::DecodeFailure::unsupported:
      return MediaFailure::unsupported;
    case image::DecodeFailure::invalid_data:
      return MediaFailure::invalid_data;
    case image::DecodeFailure::other:
      break;
  }
  return MediaFailure::other;
}

}  // namespace

MediaResult<DecodedImage> decode_image_file(const std::string& path) {
  const image::Format format = image::format_from_extension(path);
  if (format == image::Format::unknown)
    return media_failure(MediaFailure::unsupported, "unsupported image extension");
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto decoded = image::decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), format);
  if (!decoded) return media_failure(media_kind(decoded.error().kind), std::move(decoded.error().message));
  return std::move(*decoded);
}

namespace {

// std::lround's value clamped to a byte, without its library call. The fraction is split off
// exactly (every value here stays far below 2^23), so a half rounds up, as lround rounds it.
std::uint8_t round_to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  const int whole = static_cast<int>(v);
  return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f));
}

}  // namespace

std::vector<std::uint8_t> to_grey(const DecodedImage& image) {
  if (image.channels == 1) return image.pixels;
  const std::size_t n = std::size_t(image.width) * image.height;
  std::vector<std::uint8_t> grey(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &image.pixels[i * image.channels];
    grey[i] = round_to_byte(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]);
  }
  return grey;
}

namespace {

// Per output position, the input taps and weights of a triangle filter scaled to the ratio.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> triangle_taps(std::uint32_t in, std::uint32_t out) {
  const double ratio = double(in) / out;
  const double scale = std::max(1.0, ratio);
  const double support = scale;  // the triangle's half width, widened when shrinking
  std::vector<Taps> taps(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * ratio;
    const long lo = std::max(0L, static_cast<long>(std::floor(centre - support)));
    const long hi = std::min(static_cast<long>(in), static_cast<long>(std::ceil(centre + support)));
    Taps& t = taps[o];
    t.first = static_cast<std::size_t>(lo);
    double sum = 0;
    for (long i = lo; i < hi; ++i) {
      const double w = std::max(0.0, 1.0 - std::abs((i + 0.5 - centre) / scale));
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {
      t.weights.assign(1, 1.0f);
      t.first = std::min<std::size_t>(static_cast<std::size_t>(centre), in - 1);
      sum = 1;
    }
    for (float& w : t.weights) w = static_cast<float>(w / sum);
  }
  return taps;
}

using Lanes4 = float __attribute__((vector_size(16)));

// One input row through the horizontal taps into `out` (width × channels floats). Every sample is
// the sum of weight × value in tap order from zero, as a loop per sample gives it.
void horizontal_row(const std::uint8_t* row, std::uint32_t in_width, std::uint32_t c,
                    const std::vector<Taps>& taps, std::vector<float>& values, float* out) {
  const std::size_t n = std::size_t(in_width) * c;
  values.resize(n + 1);
  std::size_t at = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time, widened by unpacking with zero (the compiler converts them one by one).
  const __m128i zero = _mm_setzero_si128();
  for (; at + 16 <= n; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at));
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
    _mm_storeu_ps(&values[at], _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
    _mm_storeu_ps(&values[at + 4], _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
    _mm_storeu_ps(&values[at + 8], _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
    _mm_storeu_ps(&values[at + 12], _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
  }
#endif
  for (; at < n; ++at) values[at] = row[at];
  values[n] = 0.0f;  // the spare lane of the last pixel
  if (c == 3) {
    // The three channels of a pixel (and one lane to spare) go through the taps together.
    for (const Taps& t : taps) {
      Lanes4 acc = {0, 0, 0, 0};
      const float* src = &values[t.first * 3];
      for (std::size_t i = 0; i < t.weights.size(); ++i, src += 3) {
        Lanes4 v;
        std::memcpy(&v, src, sizeof v);
        acc += t.weights[i] * v;
      }
      out[0] = acc[0], out[1] = acc[1], out[2] = acc[2];
      out += 3;
    }
    return;
  }
  for (const Taps& t : taps) {
    for (std::uint32_t ch = 0; ch < c; ++ch) {
      float acc = 0;
      for (std::size_t i = 0; i < t.weights.size(); ++i) acc += t.weights[i] * values[(t.first + i) * c + ch];
      *out++ = acc;
    }
  }
}

}  // namespace

DecodedImage resize_triangle(const DecodedImage& image, std::uint32_t width, std::uint32_t height,
                             bool spread_over_cores) {
  const std::uint32_t c = image.channels;
  const auto htaps = triangle_taps(image.width, width);
  const auto vtaps = triangle_taps(image.height, height);
  const std::size_t in_row = std::size_t(image.width) * c, out_row = std::size_t(width) * c;
  DecodedImage out{width, height, c, std::vector<std::uint8_t>(out_row * height)};
  // Output rows go in bands. A band passes the input rows its taps reach through the horizontal
  // filter into floats, then sums them down into bytes, so the floats of a band stay in cache
  // and no float copy of the whole picture is made. Rows at a band's edge are filtered again by
  // the next band, with the same values.
  auto band = [&](std::uint32_t y0, std::uint32_t y1) {
    std::size_t first = vtaps[y0].first, last = first;
    for (std::uint32_t y = y0; y < y1; ++y) {
      first = std::min(first, vtaps[y].first);
      last = std::max(last, vtaps[y].first + vtaps[y].weights.size());
    }
    // Every float of `mid` is written before it is read.
    const auto mid = std::make_unique_for_overwrite<float[]>((last - first) * out_row);
    std::vector<float> values, acc(out_row);
    for (std::size_t r = first; r < last; ++r)
      horizontal_row(&image.pixels[r * in_row], image.width, c, htaps, values, &mid[(r - first) * out_row]);
    for (std::uint32_t y = y0; y < y1; ++y) {
      // Each output sample sums its taps in tap order, as one loop per sample would; taking a
      // whole row per tap lets the sums run in vector lanes.
      const Taps& t = vtaps[y];
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (std::size_t i = 0; i < t.weights.size(); ++i) {
        const float w = t.weights[i];
        const float* src = &mid[(t.first + i - first) * out_row];
        std::size_t k = 0;
        for (; k + 4 <= out_row; k += 4) {
          Lanes4 a, v;
          std::memcpy(&a, &acc[k], sizeof a);
          std::memcpy(&v, src + k, sizeof v);
          a += w * v;
          std::memcpy(&acc[k], &a, sizeof a);
        }
        for (; k < out_row; ++k) acc[k] += w * src[k];
      }
      std::uint8_t* dst = &out.pixels[y * out_row];
      for (std::size_t k = 0; k < out_row; ++k) dst[k] = round_to_byte(acc[k]);
    }
  };
  // A picture someone waits for has its bands spread over oneTBB's workers, which changes no value.
  constexpr std::uint32_t kBandRows = 32;
  if (!spread_over_cores) {
    for (std::uint32_t y = 0; y < height; y += kBandRows) band(y, std::min(height, y + kBandRows));
  } else {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height, kBandRows),
                      [&](const tbb::blocked_range<std::uint32_t>& r) { band(r.begin(), r.end()); });
  }
  return out;
}

}  // namespace vandrelle::com::visual_media
