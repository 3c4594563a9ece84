// The reference extractor over OpenCV, built into vandrelle_sift_reference and the module
// vandrelle-sift-reference.so; it calls nothing of the rest of the program.
#include "sift_simd/backend/reference_sift.hpp"

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

extern "C" bool vandrelle_reference_sift(const sift_simd::GreyImage& image, sift_simd::SiftFeatures& out,
                                         std::string& error) {
  using sift_simd::kDescriptorBytes;
  out = sift_simd::SiftFeatures{};
  if (image.width == 0 || image.height == 0) return true;
  try {
    // The Mat only borrows the caller's bytes; detectAndCompute does not write to its input.
    const cv::Mat grey(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC1,
                       const_cast<std::uint8_t*>(image.pixels.data()));
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    cv::SIFT::create(/*nfeatures=*/0)->detectAndCompute(grey, cv::noArray(), keypoints, descriptors);
    out.keypoints.reserve(keypoints.size());
    for (const cv::KeyPoint& kp : keypoints)
      out.keypoints.push_back(sift_simd::SiftFeaturePoint{kp.pt.x, kp.pt.y, kp.size, kp.angle, kp.response});
    out.descriptors.assign(keypoints.size() * kDescriptorBytes, 0);
    if (!keypoints.empty()) {
      cv::Mat bytes;
      descriptors.convertTo(bytes, CV_8U);  // saturating, rounding to nearest
      for (int i = 0; i < bytes.rows; ++i)
        std::copy_n(bytes.ptr<std::uint8_t>(i), kDescriptorBytes,
                    out.descriptors.begin() + i * kDescriptorBytes);
    }
  } catch (const cv::Exception& e) {
    out = sift_simd::SiftFeatures{};
    error = e.what();
    return false;
  }
  return true;
}
