#include "core/com/visual_media/image_decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <gif_lib.h>
#include <png.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/settings_records/text_util.hpp"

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

// What shows through transparent pixels: a neutral grey, against which both dark and light
// outlines keep their edges (over black, as dropping the alpha would leave them, a dark outline
// vanishes and the transparent area takes whatever colour its pixels happen to hold).
constexpr std::uint8_t kTransparentBackground = 128;

std::uint8_t over_background(std::uint8_t colour, std::uint8_t alpha) {
  return static_cast<std::uint8_t>((colour * alpha + kTransparentBackground * (255 - alpha) + 127) / 255);
}

// Refuses a size whose pixels would pass the cap, before the buffer exists.
MediaResult<void> check_size(std::uint64_t w, std::uint64_t h, std::uint64_t channels) {
  if (w == 0 || h == 0) return media_failure(MediaFailure::invalid_data, "image has no pixels");
  if (w > kMaxDecodedBytes || h > kMaxDecodedBytes || w * h * channels > kMaxDecodedBytes)
    return media_failure(MediaFailure::invalid_data, fmt::format("image too large: {}x{}", w, h));
  return {};
}

MediaResult<DecodedImage> decode_jpeg(const std::string& path) {
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return media_failure(MediaFailure::other, "cannot start the JPEG decoder");
  int w = 0, h = 0, sub = 0, space = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
  if (tjDecompressHeader3(tj.get(), data, bytes->size(), &w, &h, &sub, &space) != 0)
    return media_failure(MediaFailure::invalid_data, tjGetErrorStr2(tj.get()));
  const bool grey = space == TJCS_GRAY;
  if (auto ok = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), grey ? 1 : 3); !ok)
    return std::unexpected(ok.error());
  DecodedImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), grey ? 1u : 3u, {}};
  img.pixels.resize(std::size_t(w) * h * img.channels);
  if (tjDecompress2(tj.get(), data, bytes->size(), img.pixels.data(), w, 0, h, grey ? TJPF_GRAY : TJPF_RGB,
                    TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL)
    return media_failure(MediaFailure::invalid_data, tjGetErrorStr2(tj.get()));
  return img;
}

MediaResult<DecodedImage> decode_png(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return media_failure(MediaFailure::invalid_data, image.message);
  const bool grey = (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
  image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  if (auto ok = check_size(image.width, image.height, grey ? 1 : 3); !ok) {
    png_image_free(&image);
    return std::unexpected(ok.error());
  }
  DecodedImage img{image.width, image.height, grey ? 1u : 3u, {}};
  img.pixels.resize(PNG_IMAGE_SIZE(image));
  const png_color neutral{kTransparentBackground, kTransparentBackground, kTransparentBackground};
  if (!png_image_finish_read(&image, &neutral, img.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return media_failure(MediaFailure::invalid_data, std::move(message));
  }
  return img;
}

MediaResult<DecodedImage> decode_webp(const std::string& path) {
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  int w = 0, h = 0;
  if (!WebPGetInfo(data, bytes->size(), &w, &h))
    return media_failure(MediaFailure::invalid_data, "not a WebP image");
  if (auto ok = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 3); !ok)
    return std::unexpected(ok.error());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes->size(), &features) != VP8_STATUS_OK)
    return media_failure(MediaFailure::invalid_data, "not a WebP image");
  DecodedImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 3, {}};
  if (!features.has_alpha) {
    img.pixels.resize(std::size_t(w) * h * 3);
    if (!WebPDecodeRGBInto(data, bytes->size(), img.pixels.data(), img.pixels.size(), w * 3))
      return media_failure(MediaFailure::invalid_data, "corrupt WebP image");
    return img;
  }
  if (auto ok = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 4); !ok)
    return std::unexpected(ok.error());
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  if (!WebPDecodeRGBAInto(data, bytes->size(), rgba.data(), rgba.size(), w * 4))
    return media_failure(MediaFailure::invalid_data, "corrupt WebP image");
  img.pixels.resize(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
    for (int c = 0; c < 3; ++c) img.pixels[i * 3 + c] = over_background(rgba[i * 4 + c], rgba[i * 4 + 3]);
  return img;
}

MediaResult<DecodedImage> decode_tiff(const std::string& path) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
  if (!tif) return media_failure(MediaFailure::invalid_data, "not a TIFF image");
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  // The RGBA raster is four bytes a pixel while it is read.
  if (auto ok = check_size(w, h, 4); !ok) return std::unexpected(ok.error());
  std::vector<std::uint32_t> raster(std::size_t(w) * h);
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
    return media_failure(MediaFailure::invalid_data, "corrupt TIFF image");
  DecodedImage img{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  // The raster's colours are premultiplied by their alpha.
  for (std::size_t i = 0; i < raster.size(); ++i) {
    const std::uint32_t a = TIFFGetA(raster[i]);
    const std::uint32_t under = (kTransparentBackground * (255 - a) + 127) / 255;
    img.pixels[i * 3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, TIFFGetR(raster[i]) + under));
    img.pixels[i * 3 + 1] =
        static_cast<std::uint8_t>(std::min<std::uint32_t>(255, TIFFGetG(raster[i]) + under));
    img.pixels[i * 3 + 2] =
        static_cast<std::uint8_t>(std::min<std::uint32_t>(255, TIFFGetB(raster[i]) + under));
  }
  return img;
}

MediaResult<DecodedImage> decode_gif(const std::string& path) {
  int error = 0;
  GifFileType* raw = DGifOpenFileName(path.c_str(), &error);
  if (!raw) return media_failure(MediaFailure::invalid_data, GifErrorString(error));
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(raw, [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  if (auto ok = check_size(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
                           static_cast<std::uint64_t>(std::max(gif->SHeight, 0)), 3);
      !ok)
    return std::unexpected(ok.error());
  if (DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount < 1)
    return media_failure(MediaFailure::invalid_data, GifErrorString(gif->Error));
  const SavedImage& frame = gif->SavedImages[0];
  const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (!map) return media_failure(MediaFailure::invalid_data, "GIF without a colour map");
  const std::uint32_t w = static_cast<std::uint32_t>(gif->SWidth),
                      h = static_cast<std::uint32_t>(gif->SHeight);
  DecodedImage img{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3, kTransparentBackground)};
  int transparent = NO_TRANSPARENT_COLOR;
  GraphicsControlBlock control;
  if (DGifSavedExtensionToGCB(gif.get(), 0, &control) == GIF_OK) transparent = control.TransparentColor;
  const GifImageDesc& d = frame.ImageDesc;
  for (int y = 0; y < d.Height; ++y) {
    for (int x = 0; x < d.Width; ++x) {
      const int tx = d.Left + x, ty = d.Top + y;
      if (tx < 0 || ty < 0 || tx >= static_cast<int>(w) || ty >= static_cast<int>(h)) continue;
      const int index = frame.RasterBits[y * d.Width + x];
      if (index >= map->ColorCount || index == transparent) continue;
      const GifColorType c = map->Colors[index];
      std::uint8_t* p = &img.pixels[(std::size_t(ty) * w + tx) * 3];
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
    }
  }
  return img;
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// Uncompressed BMP (BI_RGB, BI_BITFIELDS) of 1, 4, 8, 16, 24 or 32 bits.
MediaResult<DecodedImage> decode_bmp(const std::string& path) {
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string& b = *bytes;
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M')
    return media_failure(MediaFailure::invalid_data, "not a BMP image");
  const std::uint32_t offset = le32(b, 10), header = le32(b, 14);
  if (header < 40) return media_failure(MediaFailure::unsupported, "unsupported BMP header");
  const std::int32_t sw = static_cast<std::int32_t>(le32(b, 18)), sh = static_cast<std::int32_t>(le32(b, 22));
  const std::uint32_t bits = le32(b, 28) >> 0 & 0xffff, compression = le32(b, 30);
  if (sw <= 0 || sh == 0 || sh == INT32_MIN) return media_failure(MediaFailure::invalid_data, "bad BMP size");
  const std::uint32_t w = static_cast<std::uint32_t>(sw), h = static_cast<std::uint32_t>(sh < 0 ? -sh : sh);
  if (auto ok = check_size(w, h, 3); !ok) return std::unexpected(ok.error());
  if (compression != 0 && compression != 3)
    return media_failure(MediaFailure::unsupported, "compressed BMP is not supported");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return media_failure(MediaFailure::unsupported, fmt::format("unsupported BMP depth {}", bits));
  std::uint32_t masks[3] = {0x00ff0000, 0x0000ff00, 0x000000ff};
  if (bits == 16) masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
  if (compression == 3 && b.size() >= 66)
    masks[0] = le32(b, 54), masks[1] = le32(b, 58), masks[2] = le32(b, 62);
  const std::uint64_t stride = ((std::uint64_t(w) * bits + 31) / 32) * 4;
  if (offset > b.size() || stride * h > b.size() - offset)
    return media_failure(MediaFailure::invalid_data, "truncated BMP image");
  const std::size_t palette_at = 14 + header;
  auto channel = [](std::uint32_t v, std::uint32_t mask) -> std::uint8_t {
    if (!mask) return 0;
    const int shift = std::countr_zero(mask);
    const std::uint32_t max = mask >> shift;
    return static_cast<std::uint8_t>(((v & mask) >> shift) * 255 / max);
  };
  DecodedImage img{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::size_t row = offset + (sh > 0 ? (h - 1 - y) : y) * stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(std::size_t(y) * w + x) * 3];
      if (bits <= 8) {
        const std::size_t bit = std::size_t(x) * bits;
        const std::uint8_t byte = static_cast<std::uint8_t>(b[row + bit / 8]);
        const std::uint32_t index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        const std::size_t at = palette_at + index * 4;
        if (at + 3 > b.size()) return media_failure(MediaFailure::invalid_data, "truncated BMP palette");
        p[0] = static_cast<std::uint8_t>(b[at + 2]);
        p[1] = static_cast<std::uint8_t>(b[at + 1]);
        p[2] = static_cast<std::uint8_t>(b[at]);
      } else if (bits == 24) {
        p[0] = static_cast<std::uint8_t>(b[row + x * 3 + 2]);
        p[1] = static_cast<std::uint8_t>(b[row + x * 3 + 1]);
        p[2] = static_cast<std::uint8_t>(b[row + x * 3]);
      } else {
        const std::uint32_t v =
            bits == 32 ? le32(b, row + x * 4)
                       : (static_cast<std::uint8_t>(b[row + x * 2]) |
                          static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[row + x * 2 + 1])) << 8);
        for (int c = 0; c < 3; ++c) p[c] = channel(v, masks[c]);
      }
    }
  }
  return img;
}

}  // namespace

MediaResult<DecodedImage> decode_image_file(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string ext =
      dot == std::string::npos ? std::string() : settings_records::detail::ascii_lower(name.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return decode_jpeg(path);
  if (ext == "png") return decode_png(path);
  if (ext == "webp") return decode_webp(path);
  if (ext == "tif" || ext == "tiff") return decode_tiff(path);
  if (ext == "gif") return decode_gif(path);
  if (ext == "bmp") return decode_bmp(path);
  return media_failure(MediaFailure::unsupported, "unsupported image extension");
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
