/*
 * Forwards the public calls to the one process-wide runtime, which routes and extracts; only
 * backend names and the strongest-keypoint choice are made here.
 */
#include "sift_simd/sift.hpp"

#include "sift_simd/backend/runtime.hpp"
#include "sift_simd/pipeline/cpu_pipeline.hpp"

namespace sift_simd {

std::string_view backend_name(SiftBackend backend) {
  switch (backend) {
    case SiftBackend::Gpu:
      return "Gpu";
    case SiftBackend::Avx512:
      return "Avx512";
    case SiftBackend::Avx2:
      return "Avx2";
    case SiftBackend::Neon:
      return "Neon";
    case SiftBackend::Fallback:
      return "Fallback";
  }
  // Reached only by a value outside the enumerators, each of which has its own case.
  return "Fallback";
}

SiftFeatures extract_sift_features(const GreyImage& image, SiftRouteHint hint, SiftThreads threads) {
  return backend::process_runtime().extract(image, hint, threads);
}

SiftFeatures extract_sift_features(const GreyImage& image, SiftRouteHint hint, SiftThreads threads,
                                   const KeypointChoice& keep) {
  // An empty function cannot be called, so it is passed on as a null pointer, meaning no choice.
  return backend::process_runtime().extract(image, hint, threads, keep ? &keep : nullptr);
}

KeypointChoice strongest_keypoints(std::size_t limit) { return pipeline::StrongestChoice{limit}; }

std::uint8_t sift_cpu_route_reason(const GreyImage& image, SiftRouteHint hint) {
  return backend::process_runtime().route_reason(image, hint);
}

std::expected<std::string, GpuError> sift_gpu_status() { return backend::process_runtime().gpu_status(); }

}  // namespace sift_simd
