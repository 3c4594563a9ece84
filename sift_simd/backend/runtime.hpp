#pragma once
// The process-wide state of the subsystem (SIMD level, settings, GPU context cell) and the
// extraction calls built on it. The public functions of sift.hpp use one instance made from the
// real environment, processor and GPU; tests make their own with fakes.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "sift_simd/backend/env.hpp"
#include "sift_simd/backend/gpu_context.hpp"
#include "sift_simd/backend/settings.hpp"
#include "sift_simd/backend/simd_level.hpp"
#include "sift_simd/sift.hpp"

namespace sift_simd::backend {

struct RuntimeDeps {
  EnvLookup env;
  std::function<CpuFeatures()> cpu_features;
  GpuInit gpu_init;
};

// The real environment, CPUID and init_sift_gpu.
RuntimeDeps process_deps();

// Each lazily filled value is computed once, on first use, by the first caller; concurrent first
// callers wait for it. All members are thread-safe.
class SiftRuntime {
 public:
  explicit SiftRuntime(RuntimeDeps deps);
  ~SiftRuntime();
  SiftRuntime(const SiftRuntime&) = delete;
  SiftRuntime& operator=(const SiftRuntime&) = delete;

  // Reads VANDRELLE_SIFT_SIMD_LEVEL and the processor features once.
  SimdLevel simd_level();
  // Reads the settings once (and the level, for the CPU path).
  const SiftSettings& settings();
  // Creates the GPU context on first use (logging the outcome); null when creation failed or the
  // context was disabled since.
  std::shared_ptr<GpuSiftContext> get_gpu_context();
  // Switches the GPU off for the rest of this runtime after a run-time failure.
  void disable_gpu(GpuSiftContext& context, std::string_view error);

  // With `keep`, only the keypoints it chooses (see KeypointChoice).
  SiftFeatures extract(const GreyImage& image, SiftRouteHint hint, SiftThreads threads = SiftThreads::Caller,
                       const KeypointChoice* keep = nullptr);
  std::uint8_t route_reason(const GreyImage& image, SiftRouteHint hint);
  std::expected<std::string, GpuError> gpu_status();
  // The CPU backend `backend` on this runtime's SIMD level (Fallback: the reference extractor).
  SiftFeatures run_cpu(SiftBackend backend, const GreyImage& image, SiftThreads threads = SiftThreads::Caller,
                       const KeypointChoice* keep = nullptr);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// The instance behind sift.hpp, created on first use and kept for the process's life.
SiftRuntime& process_runtime();

}  // namespace sift_simd::backend
