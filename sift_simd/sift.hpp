#pragma once
// Scale-invariant keypoints with 128-byte descriptors of grey 8-bit images.
//
// This is the one header other modules include. `extract_sift_features` never fails: it routes
// the image to the GPU (a Vulkan device, when one is present and allowed), to a CPU build of the
// pipeline (AVX-512 or AVX2, bit-identical to each other) or to the reference extractor,
// following process-wide settings read once from the environment. A failing GPU is switched off
// for the rest of the process and the CPU answers.
// All functions here are thread-safe; an extraction runs on the calling thread unless the call
// asks for SiftThreads::AllCores.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sift_simd/gpu_error.hpp"

namespace sift_simd {

// A grey image borrowed from the caller: `pixels` holds exactly width × height bytes, row by
// row from the top, without gaps between rows. The view does not own the bytes.
struct GreyImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> pixels;
};

// Per-call routing hint.
enum class SiftRouteHint : std::uint8_t {
  Auto,     // the process settings decide between the GPU and the CPU
  CpuOnly,  // never the GPU; the CPU backend of the settings
};

// How many threads one extraction may use; the result never depends on it.
enum class SiftThreads : std::uint8_t {
  Caller,    // the calling thread alone: the choice when many images are described at once
  AllCores,  // the CPU builds spread each octave's keypoints over the process's oneTBB workers:
             // the choice for one picture that someone waits for
};

// The backend that serves one call; the numeric values are stable (callers store and print them).
enum class SiftBackend : std::uint8_t {
  Gpu = 0,
  Avx512 = 1,
  Avx2 = 2,
  Neon = 3,      // never chosen on x86-64
  Fallback = 4,  // the reference extractor
};

// "Gpu", "Avx512", "Avx2", "Neon" or "Fallback".
std::string_view backend_name(SiftBackend backend);

// One keypoint in input pixels: column, row (growing downwards), scale, dominant gradient
// direction in degrees in (0, 360], and the contrast of the extremum.
struct SiftFeaturePoint {
  float x = 0;
  float y = 0;
  float size = 0;
  float angle = 0;
  float response = 0;

  friend bool operator==(const SiftFeaturePoint&, const SiftFeaturePoint&) = default;
};

inline constexpr std::size_t kDescriptorBytes = 128;

// The result of every backend. Invariant: descriptors.size() == keypoints.size() × 128, row i
// (bytes [128 i, 128 i + 128)) describing keypoints[i]. An empty result has both empty.
// The CPU builds order keypoints by octave, then by the scale, row and column of the extremum,
// then by ascending orientation peak; the reference extractor uses its own order.
struct SiftFeatures {
  std::vector<SiftFeaturePoint> keypoints;
  std::vector<std::uint8_t> descriptors;

  std::size_t size() const { return keypoints.size(); }
  std::span<const std::uint8_t> descriptor(std::size_t i) const {
    return std::span<const std::uint8_t>(descriptors).subspan(i * kDescriptorBytes, kDescriptorBytes);
  }
};

// Extracts keypoints and descriptors. Never fails; the first call of the process reads the
// settings (VANDRELLE_SIFT_SIMD, VANDRELLE_SIFT_BACKEND, VANDRELLE_SIFT_GPU_MIN_PIXELS,
// VANDRELLE_SIFT_SIMD_LEVEL) and, when the GPU may serve, creates the GPU context
// (VANDRELLE_SIFT_GPU_SLOTS, VANDRELLE_SIFT_WGPU_BACKENDS, VANDRELLE_SIFT_WGPU_ALLOW_CPU,
// VANDRELLE_SIFT_WGPU_ADAPTER). May wait while every GPU slot is busy.
// Precondition: image.pixels.size() == width × height.
SiftFeatures extract_sift_features(const GreyImage& image, SiftRouteHint hint,
                                   SiftThreads threads = SiftThreads::Caller);

// Which keypoints a caller keeps: given every keypoint of an image, in the order of the result,
// the positions of those to keep. The result then holds only those (in the same order, each once;
// positions out of range are ignored) with their descriptors. The choice may read only the
// keypoints, which lets the CPU builds describe the chosen ones alone; the other backends
// describe all and drop the rest, with the same result.
using KeypointChoice = std::function<std::vector<std::size_t>(std::span<const SiftFeaturePoint>)>;
SiftFeatures extract_sift_features(const GreyImage& image, SiftRouteHint hint, SiftThreads threads,
                                   const KeypointChoice& keep);

// The choice of the `limit` keypoints of the highest contrast: by |response| (one that is not a
// number counts as 0), equal ones by position, the earlier first. The CPU builds recognise it and
// work out orientations only for the extrema whose keypoints can be among those kept, which is
// most of the work of a rich picture; the result is what the same rule written as any other
// choice would give.
KeypointChoice strongest_keypoints(std::size_t limit);

// The backend that `extract_sift_features` would choose for an image of this size right now:
// 0 for the GPU, otherwise the SiftBackend value of the CPU backend. Reads only the size.
std::uint8_t sift_cpu_route_reason(const GreyImage& image, SiftRouteHint hint);

// Describes the GPU backend for a start-up message, or says why it cannot be used. Forces the
// creation of the GPU context on its first call.
std::expected<std::string, GpuError> sift_gpu_status();

// Diagnostics: the subsystem logs under the target "sift_simd::backend" through the process-wide
// log hook of the base layer (base/log.hpp): info lines as notices, warnings as warnings (both
// standard error on the console: standard output belongs to the program).
// Library code never prints; the hook may be called from any thread, concurrently.

}  // namespace sift_simd
