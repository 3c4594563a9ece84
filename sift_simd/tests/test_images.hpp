#pragma once
// Images made by the tests and the benchmark: seeded, so every failure can be replayed.

#include <cstdint>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "sift_simd/sift.hpp"

namespace sift_simd::testing {

// Uniform noise: every byte independent.
inline cv::Mat noise_image(int width, int height, std::uint32_t seed) {
  cv::Mat img(height, width, CV_8UC1);
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) img.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(rng() & 0xFF);
  return img;
}

// Something like a photograph: a lit ramp, overlapping filled shapes of many sizes, a little
// blur and sensor noise of the given standard deviation (in grey levels). Gives a few hundred to
// thousands of keypoints at VGA size.
inline cv::Mat natural_image(int width, int height, std::uint32_t seed, double noise_sigma = 3.0) {
  std::mt19937 rng(seed);
  auto uni = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  cv::Mat img(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      img.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(60 + (x + y) * 80 / (width + height));
  const int shapes = std::max(20, width * height / 6000);
  const int scale = std::max(4, std::min(width, height) / 8);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point c(uni(0, width - 1), uni(0, height - 1));
    const int r = uni(2, scale);
    const cv::Scalar colour(uni(0, 255));
    switch (uni(0, 2)) {
      case 0:
        cv::circle(img, c, r, colour, cv::FILLED, cv::LINE_AA);
        break;
      case 1:
        cv::rectangle(img, c, c + cv::Point(uni(-r, r), uni(-r, r)), colour, cv::FILLED);
        break;
      default:
        cv::ellipse(img, c, cv::Size(r, std::max(1, r / 3)), uni(0, 179), 0, 360, colour, cv::FILLED,
                    cv::LINE_AA);
    }
  }
  cv::GaussianBlur(img, img, cv::Size(0, 0), 0.8);
  cv::Mat noise(height, width, CV_16SC1);
  cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0, noise_sigma);  // not cv::randn: its generator is process-wide
  img.convertTo(img, CV_16SC1);
  img += noise;
  img.convertTo(img, CV_8UC1);
  return img;
}

// A view of a continuous 8-bit Mat.
inline GreyImage view_of(const cv::Mat& img) {
  return GreyImage{
      static_cast<std::uint32_t>(img.cols), static_cast<std::uint32_t>(img.rows), {img.data, img.total()}};
}

}  // namespace sift_simd::testing
