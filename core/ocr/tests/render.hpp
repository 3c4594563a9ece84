// Pictures of printed text made by the tests and the bench themselves: lines drawn by cairo with
// installed fonts (DejaVu Sans for Latin, WenQuanYi Micro Hei for Chinese), black on white.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/ocr/image.hpp"

namespace vandrelle::ocr::testing {

struct Page {
  int width = 800;
  int height = 200;
  double font_px = 32;        // font size in pixels
  double line_spacing = 1.6;  // baseline to baseline, in font sizes
  double margin_px = 40;
  const char* font = "DejaVu Sans";
  // The page turned clockwise by this many degrees onto a canvas that holds all of it, white
  // around it, as a page lies on a scanner or in a photo.
  double angle_degrees = 0;
  // Grey-level noise of this standard deviation (0 to 255) on every pixel, as a cheap scanner or a
  // photo adds it; drawn from `noise_seed`.
  double noise_sigma = 0;
  unsigned noise_seed = 1;
};

// The lines drawn top to bottom, left-aligned at the margin.
RgbImage render_lines(const std::vector<std::string>& lines, const Page& page = {});

// A PNG file of `image` (cairo's encoder).
void write_png(const std::filesystem::path& path, const RgbImage& image);
// The PNG bytes of `image`.
std::string png_bytes(const RgbImage& image);

// A view of `image` for the recognition calls.
ImageView view_of(const RgbImage& image);

// Character error rate: edit distance between the texts' code points over the reference length.
double character_error_rate(const std::string& reference, const std::string& text);

// Word accuracy: the words of `reference` (split at spaces and line feeds) that `text` holds in the
// same order (their longest common subsequence), over the number of words of `reference`.
double word_accuracy(const std::string& reference, const std::string& text);

}  // namespace vandrelle::ocr::testing
