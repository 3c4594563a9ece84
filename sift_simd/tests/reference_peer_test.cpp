// Sanity check against an independent extractor (OpenCV's SIFT, also our Fallback backend). It
// is not expected to give our bits or our keypoint count; most of our keypoints should still sit
// where one of its keypoints sits, at a similar scale, with a close descriptor.

#include <cmath>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "sift_simd/backend/reference_sift.hpp"
#include "sift_simd/pipeline/cpu_pipeline.hpp"
#include "sift_simd/tests/kernel_levels.hpp"
#include "sift_simd/tests/test_images.hpp"

namespace sift_simd {
namespace {

// Two conventions differ on purpose and are undone before comparing:
//  - our `size` is half the peer's (the peer reports a diameter);
//  - our octaves halve by taking odd samples and map octave samples back by 2^o x, so a keypoint
//    of octave o sits (2^o - 1) / 2 input pixels up and left of the peer's. The octave follows
//    from the size: 2 size = 2^o * 1.6 * 2^(t / 3) with t in (0.5, 3.5).
SiftFeaturePoint in_peer_convention(SiftFeaturePoint k) {
  const int octave = std::max(0, static_cast<int>(std::lround(std::log2(2.0 * k.size / 2.54))));
  const float shift = static_cast<float>((std::ldexp(1.0, octave) - 1.0) / 2.0);
  return {k.x + shift, k.y + shift, 2.0f * k.size, k.angle, k.response};
}

double descriptor_distance(const SiftFeatures& a, std::size_t i, const SiftFeatures& b, std::size_t j) {
  double sum = 0;
  for (std::size_t k = 0; k < kDescriptorBytes; ++k) {
    const double d = static_cast<double>(a.descriptor(i)[k]) - static_cast<double>(b.descriptor(j)[k]);
    sum += d * d;
  }
  return std::sqrt(sum);
}

struct Agreement {
  std::size_t ours = 0, matched = 0, same_angle = 0;
  double matched_distance = 0, unrelated_distance = 0;
};

// A match: within 1 pixel plus a tenth of the peer's scale, and a scale within 20 %.
Agreement compare(const SiftFeatures& ours, const SiftFeatures& peer) {
  Agreement a;
  a.ours = ours.size();
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const SiftFeaturePoint k = in_peer_convention(ours.keypoints[i]);
    for (std::size_t j = 0; j < peer.size(); ++j) {
      const SiftFeaturePoint& q = peer.keypoints[j];
      if (std::hypot(k.x - q.x, k.y - q.y) > 1.0 + 0.1 * q.size || std::fabs(k.size / q.size - 1.0) > 0.2)
        continue;
      ++a.matched;
      if (std::fabs(std::remainder(k.angle - q.angle, 360.0)) < 10.0) {
        ++a.same_angle;
        a.matched_distance += descriptor_distance(ours, i, peer, j);
        a.unrelated_distance += descriptor_distance(ours, i, peer, (j * 7 + 3) % peer.size());
      }
      break;
    }
  }
  return a;
}

cv::Mat blob_image(int w, int h, std::uint32_t seed) {
  cv::RNG rng(seed);
  cv::Mat img(h, w, CV_8UC1, cv::Scalar(128));
  for (int i = 0; i < w * h / 2000; ++i)
    cv::circle(img, {rng.uniform(0, w), rng.uniform(0, h)}, rng.uniform(2, 20),
               cv::Scalar(rng.uniform(0, 256)), cv::FILLED, cv::LINE_AA);
  cv::GaussianBlur(img, img, cv::Size(0, 0), 1.0);
  return img;
}

TEST(ReferencePeerTest, KeypointsAndDescriptorsAgreeMostly) {
  const auto& kernels = *testing::runnable_kernels().back();
  struct Image {
    std::string name;
    cv::Mat img;
  };
  std::vector<Image> images;
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    images.push_back({"natural seed " + std::to_string(seed), testing::natural_image(320, 240, seed, 0.0)});
    images.push_back({"blobs seed " + std::to_string(seed), blob_image(320, 240, seed)});
    images.push_back({"noise seed " + std::to_string(seed), testing::noise_image(160, 120, seed)});
  }
  Agreement total;
  for (const Image& im : images) {
    const SiftFeatures ours = pipeline::run_pipeline(kernels, testing::view_of(im.img));
    const SiftFeatures peer = backend::run_reference_sift(testing::view_of(im.img));
    ASSERT_GT(ours.size(), 10u) << im.name;
    ASSERT_GT(peer.size(), 10u) << im.name;
    const Agreement a = compare(ours, peer);
    EXPECT_GE(a.matched * 4, a.ours) << im.name << ": " << a.matched << " of " << a.ours << " matched";
    total.ours += a.ours;
    total.matched += a.matched;
    total.same_angle += a.same_angle;
    total.matched_distance += a.matched_distance;
    total.unrelated_distance += a.unrelated_distance;
  }
  EXPECT_GT(total.matched * 2, total.ours) << total.matched << " of " << total.ours << " matched";
  ASSERT_GT(total.same_angle, 50u);
  // Matched descriptors are far closer to each other than to unrelated ones (about 50 against 500
  // in L2 distance of the 128 bytes).
  EXPECT_LT(total.matched_distance, 0.3 * total.unrelated_distance)
      << "mean " << total.matched_distance / total.same_angle << " against "
      << total.unrelated_distance / total.same_angle;
}

TEST(ReferencePeerTest, FallbackShapes) {
  const GreyImage empty{};
  const SiftFeatures none = backend::run_reference_sift(empty);
  EXPECT_TRUE(none.keypoints.empty());
  EXPECT_TRUE(none.descriptors.empty());
  const SiftFeatures f = backend::run_reference_sift(testing::view_of(testing::natural_image(200, 150, 3)));
  EXPECT_GT(f.size(), 0u);
  EXPECT_EQ(f.descriptors.size(), f.size() * kDescriptorBytes);
}

// The module the daemon loads stands on its own (every name it needs comes with it or with OpenCV)
// and gives what the extractor linked in here gives.
TEST(ReferencePeerTest, TheModuleGivesTheLinkedExtractorsFeatures) {
  void* module = ::dlopen(SIFT_REFERENCE_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto* extract =
      reinterpret_cast<decltype(&vandrelle_reference_sift)>(::dlsym(module, backend::kReferenceEntryName));
  ASSERT_NE(extract, nullptr);
  const cv::Mat picture = testing::natural_image(200, 150, 5);
  SiftFeatures loaded, linked;
  std::string error;
  ASSERT_TRUE(extract(testing::view_of(picture), loaded, error)) << error;
  ASSERT_TRUE(vandrelle_reference_sift(testing::view_of(picture), linked, error)) << error;
  EXPECT_GT(loaded.size(), 0u);
  EXPECT_EQ(loaded.keypoints, linked.keypoints);
  EXPECT_EQ(loaded.descriptors, linked.descriptors);
}

}  // namespace
}  // namespace sift_simd
