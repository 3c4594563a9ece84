/*
 * Draws text lines into RGB pictures with cairo, encodes such pictures as PNG, and scores
 * recognised text against the text that was drawn. Pixels cross between cairo's 32-bit surface and
 * the packed three-byte picture in both directions: drawing copies them out, while both PNG
 * writers copy them back in through one shared helper. The views handed to recognition borrow the
 * picture's pixels. Both scores are table computations that keep just two rows, one over code
 * points and one over words.
 */
#include "core/ocr/tests/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include <cairo.h>

namespace vandrelle::ocr::testing {
namespace {

// The caller owns the returned surface and has to destroy it.
cairo_surface_t* surface_of(const RgbImage& image) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(image.width),
                                                        static_cast<int>(image.height));
  // Cairo wants a flush before its pixels are touched directly and a dirty mark afterwards;
  // without them it may work from stale contents.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.at(x, y);
      // RGB24 keeps a pixel in a native-endian 32-bit word with red in bits 16 to 23, so the bytes
      // 0x12, 0x34, 0x56 become 0x123456.
      const std::uint32_t pixel = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      std::memcpy(data + y * stride + x * 4, &pixel, 4);
    }
  cairo_surface_mark_dirty(surface);
  return surface;
}

// Cairo may deliver the file in several pieces, so each is appended to the string behind
// `closure`.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Expects UTF-8. The lead byte gives the length and the top bits, and each following byte adds
// six: C3 A9 gives (3 << 6) | 0x29 = 0xE9, which is é. A sequence cut off at the end of the string
// is decoded from the bytes there are.
std::u32string code_points(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k)
      v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(v);
    i += len;
  }
  return out;
}

}  // namespace

RgbImage render_lines(const std::vector<std::string>& lines, const Page& page) {
  const double turn = page.angle_degrees * 3.14159265358979323846 / 180.0;
  // The canvas is the bounding box of the turned page: 800 x 200 at 90 degrees gives 200 x 800.
  // The small subtraction keeps rounding noise in the cosine, which is not exactly 0 there, from
  // adding a pixel.
  const int width = static_cast<int>(
      std::ceil(std::abs(page.width * std::cos(turn)) + std::abs(page.height * std::sin(turn)) - 1e-6));
  const int height = static_cast<int>(
      std::ceil(std::abs(page.width * std::sin(turn)) + std::abs(page.height * std::cos(turn)) - 1e-6));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // Cairo applies the latest transform to the coordinates first: the page's centre moves to the
  // origin, the page turns, then the centre moves to the canvas's centre. With y pointing down, a
  // positive angle turns clockwise.
  cairo_translate(cr, width / 2.0, height / 2.0);
  cairo_rotate(cr, turn);
  cairo_translate(cr, -page.width / 2.0, -page.height / 2.0);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, page.font, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, page.font_px);
  // With the default page the first baseline is at 40 + 32 = 72 px and the next at 72 + 51.2 =
  // 123.2 px. Nothing wraps, so text beyond the canvas is cut off.
  double baseline = page.margin_px + page.font_px;
  for (const std::string& line : lines) {
    cairo_move_to(cr, page.margin_px, baseline);
    cairo_show_text(cr, line.c_str());
    baseline += page.font_px * page.line_spacing;
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  RgbImage out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  // Rows are packed without padding, which the stride in `view_of` relies on.
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint32_t pixel;
      std::memcpy(&pixel, data + y * stride + x * 4, 4);
      std::uint8_t* p = &out.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(pixel >> 16);
      p[1] = static_cast<std::uint8_t>(pixel >> 8);
      p[2] = static_cast<std::uint8_t>(pixel);
    }
  cairo_surface_destroy(surface);
  if (page.noise_sigma > 0) {
    std::mt19937 rng(page.noise_seed);
    std::normal_distribution<double> noise(0.0, page.noise_sigma);
    for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
      // One draw serves all three channels, so the pixel comes out grey. Clamping comes before the
      // cast because white plus noise, say 265, does not fit a byte.
      const auto v = static_cast<std::uint8_t>(std::clamp(out.pixels[i] + noise(rng), 0.0, 255.0));
      out.pixels[i] = out.pixels[i + 1] = out.pixels[i + 2] = v;
    }
  }
  return out;
}

void write_png(const std::filesystem::path& path, const RgbImage& image) {
  cairo_surface_t* surface = surface_of(image);
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  // Thrown only after the surface is destroyed, so a failed write does not leak it.
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + path.string());
}

std::string png_bytes(const RgbImage& image) {
  cairo_surface_t* surface = surface_of(image);
  std::string out;
  cairo_surface_write_to_png_stream(surface, append_bytes, &out);
  cairo_surface_destroy(surface);
  return out;
}

// The view points into `image`, which must outlive it and keep its pixel buffer in place.
ImageView view_of(const RgbImage& image) {
  ImageView view;
  view.width = image.width;
  view.height = image.height;
  view.channels = 3;
  view.data = image.pixels.data();
  view.stride_bytes = static_cast<std::size_t>(image.width) * 3;
  return view;
}

// An edit distance row by row: `prev[j]` is the cost of turning the reference read so far into the
// first j code points of `text`. "Total" read as "Tota1" costs one substitution, 1 / 5 = 0.2. Many
// insertions can push the rate above 1.
double character_error_rate(const std::string& reference, const std::string& text) {
  const std::u32string a = code_points(reference), b = code_points(text);
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  // After the last swap the finished row is in `prev`. An empty reference has no length to divide
  // by, so it scores 0 for empty text and 1 otherwise.
  return a.empty() ? (b.empty() ? 0.0 : 1.0) : static_cast<double>(prev[b.size()]) / a.size();
}

double word_accuracy(const std::string& reference, const std::string& text) {
  const auto words = [](const std::string& s) {
    std::vector<std::string> out;
    std::string word;
    // The added space ends the last word, which would otherwise never be stored.
    for (char c : s + " ") {
      if (c == ' ' || c == '\n' || c == '\t') {
        if (!word.empty()) out.push_back(std::move(word));
        // A moved-from string has unspecified contents, so it is cleared before the next word.
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    return out;
  };
  const std::vector<std::string> a = words(reference), b = words(text);
  // Without reference words nothing can be missed, whatever `text` holds, and the division below
  // is avoided.
  if (a.empty()) return 1.0;
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Column 0 stays 0 in both rows. "due in 30 days" read as "due 30 days" keeps three of four
    // words, 0.75; extra words in `text` cost nothing.
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    std::swap(prev, cur);
  }
  return static_cast<double>(prev[b.size()]) / static_cast<double>(a.size());
}

}  // namespace vandrelle::ocr::testing
