// Generated pictures for the visual search tests: drawings with many corners and blobs of their
// own, as photographs have, and an unrelated picture that shares none of them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include <opencv2/imgproc.hpp>

namespace vandrelle::com::visual_search::test_pictures {

// Random noise on grids of each cell size, smoothed to the picture's size and added in equal parts.
inline cv::Mat smooth_texture(cv::RNG& rng, int w, int h, std::initializer_list<int> cells) {
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
  for (const int cell : cells) {
    cv::Mat coarse(h / cell + 1, w / cell + 1, CV_8UC3);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::resize(coarse, smooth, {w, h}, 0, 0, cv::INTER_CUBIC);
    cv::addWeighted(img, 1.0, smooth, 1.0 / static_cast<double>(cells.size()), 0, img);
  }
  return img;
}

// Smooth random texture under random shapes and numbers: every picture has many corners and
// blobs of its own, as photographs do, so descriptors tell pictures apart.
inline cv::Mat drawing(int seed, int w = 640, int h = 480) {
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 104729 + 17);
  cv::Mat img = smooth_texture(rng, w, h, {48, 16, 6});
  for (int i = 0; i < 40; ++i) {
    const cv::Scalar color(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
    const cv::Point a(rng.uniform(0, w), rng.uniform(0, h)), b(rng.uniform(0, w), rng.uniform(0, h));
    switch (i % 4) {
      case 0:
        cv::rectangle(img, a, b, color, i % 8 ? 4 : -1);
        break;
      case 1:
        cv::circle(img, a, rng.uniform(10, 80), color, i % 5 ? 3 : -1);
        break;
      case 2:
        cv::line(img, a, b, color, 5);
        break;
      default:
        cv::putText(img, std::to_string(seed * 31 + i), a, cv::FONT_HERSHEY_SIMPLEX, 1.5, color, 3);
    }
  }
  return img;
}

// A picture that shares nothing with the drawings: the same kind of texture from its own seed,
// under thick ellipses, with no digits (the drawings' digits are one font's glyphs, which every
// drawing shares).
inline cv::Mat unrelated_drawing(int w = 640, int h = 480, std::uint64_t seed = 987654321) {
  cv::RNG rng(seed);
  cv::Mat img = smooth_texture(rng, w, h, {40, 12});
  for (int i = 0; i < 12; ++i) {
    const cv::Scalar color(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
    cv::ellipse(img, {rng.uniform(0, w), rng.uniform(0, h)}, {rng.uniform(20, 120), rng.uniform(10, 60)},
                rng.uniform(0, 180), 0, 360, color, 7);
  }
  return img;
}

}  // namespace vandrelle::com::visual_search::test_pictures
