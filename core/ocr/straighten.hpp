// Tilted and turned pages: the angle of a picture's text lines, and the picture turned so that they
// run level.
//
// Scans and photos of pages are seldom straight: a few degrees already cost the reader words, and
// past ten it reads nothing. find_skew projects the picture's ink onto the vertical for every angle
// of a half turn and keeps the angle whose rows are sharpest (text lines pile their ink into few
// rows); a page turned by a quarter (or at 45 degrees) is found the same way. Which way up the level
// page reads is the orientation detector's to say (engine.cpp).
//
// Angles are in degrees, clockwise on screen positive (x right, y down), as pictures are turned.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "core/ocr/engine.hpp"
#include "core/ocr/image.hpp"

namespace vandrelle::ocr {

// One 8-bit channel, rows without gaps.
struct GreyImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The picture in grey (luma), pixel for pixel.
GreyImage grey_of(const RgbImage& image);
// The whole factor that shrinks width x height until the longer side is at most `max_side`.
std::uint32_t analysis_scale(std::uint32_t width, std::uint32_t height, std::uint32_t max_side);
// The picture in grey, shrunk by a whole factor (box average) until its longer side is at most
// `max_side`; `scale` is the factor (1 for none).
GreyImage grey_for_analysis(const RgbImage& image, std::uint32_t max_side, std::uint32_t& scale);

struct Skew {
  double degrees = 0;   // the lines' angle, in [-90, 90)
  double strength = 0;  // the best angle's sharpness over the mean; 1 means no lines at all
  // Along the lines' normal, in pixels of the grey picture: the usual height of a line of ink, and
  // where the stretch of about eight lines with the most ink has its middle, measured from the
  // picture's centre (so on the picture turned level, rows from its centre).
  double line_height = 0;
  double densest = 0;
};

// The angle of the text lines of `grey`. A picture without ink (or with too little to tell) gives
// angle 0 and strength 1.
Skew find_skew(const GreyImage& grey);

// A map x' = a x + b y + e, y' = c x + d y + f.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  Point apply(Point p) const {
    return {static_cast<float>(a * p.x + b * p.y + e), static_cast<float>(c * p.x + d * p.y + f)};
  }
};

// `image` turned clockwise by `degrees` about its centre, on a canvas large enough to hold all of it
// (white where the picture does not reach; a quarter or half turn moves pixels exactly). `to_source`
// maps a point of the result back to the picture.
RgbImage turn(const RgbImage& image, double degrees, Affine& to_source);
GreyImage turn(const GreyImage& image, double degrees, Affine* to_source = nullptr);

// The grey picture's strip of a region, as render_region (engine.hpp) cuts a colour one.
std::expected<GreyImage, OcrError> render_region(const GreyImage& image, const TextBox& box,
                                                 std::uint32_t target_height);
// The grey picture shrunk as shrink_for_detection (engine.hpp) shrinks a colour one.
GreyImage shrink_for_detection(const GreyImage& image, std::uint32_t max_side_len);

// Rows [top, top + height) of `image`, shrunk by a whole `factor` (box average).
GreyImage crop_rows(const GreyImage& image, std::uint32_t top, std::uint32_t height, std::uint32_t factor);

// `image` enlarged by a whole `factor` (bilinear between pixel centres; 0 and 1 leave it as it is).
GreyImage enlarge(const GreyImage& image, std::uint32_t factor);

}  // namespace vandrelle::ocr
