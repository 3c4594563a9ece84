// sift IMAGE [--cpu-only]
//
// Decodes IMAGE, converts it to grey, runs extract_sift_features with the hint Auto (CpuOnly
// with --cpu-only) and prints:
//   keypoints N
//   digest HEX
// where HEX is the SHA-256 of, for each keypoint in order, its x, y, size, angle and response as
// little-endian IEEE-754 single-precision values followed by its 128 descriptor bytes. Equal
// digests mean bit-identical results. The backend that served the call goes to stderr.
// VANDRELLE_SIFT_SIMD_LEVEL, VANDRELLE_SIFT_BACKEND, VANDRELLE_SIFT_SIMD and the GPU variables
// (VANDRELLE_SIFT_GPU_MIN_PIXELS, VANDRELLE_SIFT_WGPU_ALLOW_CPU, ...) apply as in the daemon; for
// example VANDRELLE_SIFT_WGPU_ALLOW_CPU=1 VANDRELLE_SIFT_BACKEND=gpu runs the GPU path on Mesa's
// CPU device where no GPU exists.

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <openssl/evp.h>

#include "sift_simd/sift.hpp"

namespace {

std::string digest_of(const sift_simd::SiftFeatures& f) {
  static_assert(std::endian::native == std::endian::little);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::size_t i = 0; i < f.size(); ++i) {
    const auto& k = f.keypoints[i];
    const float values[5] = {k.x, k.y, k.size, k.angle, k.response};
    EVP_DigestUpdate(ctx, values, sizeof values);
    EVP_DigestUpdate(ctx, f.descriptor(i).data(), sift_simd::kDescriptorBytes);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  auto hint = sift_simd::SiftRouteHint::Auto;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--cpu-only") {
      hint = sift_simd::SiftRouteHint::CpuOnly;
    } else if (path.empty() && !arg.starts_with("--")) {
      path = arg;
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    std::fputs("usage: sift IMAGE [--cpu-only]\n", stderr);
    return 2;
  }
  const cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (grey.empty()) {
    fmt::print(stderr, "sift: cannot decode {}\n", path);
    return 1;
  }
  const cv::Mat packed = grey.isContinuous() ? grey : grey.clone();
  const sift_simd::GreyImage image{static_cast<std::uint32_t>(packed.cols),
                                   static_cast<std::uint32_t>(packed.rows),
                                   {packed.data, packed.total()}};
  const auto reason = sift_simd::sift_cpu_route_reason(image, hint);
  const sift_simd::SiftFeatures features = sift_simd::extract_sift_features(image, hint);
  fmt::print(stderr, "backend {}\n", sift_simd::backend_name(static_cast<sift_simd::SiftBackend>(reason)));
  fmt::print("keypoints {}\ndigest {}\n", features.size(), digest_of(features));
  return 0;
}
