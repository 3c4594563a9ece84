#pragma once
// Process-wide SIFT settings read from the environment, and the routing of one image to the GPU
// or a CPU backend.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "sift_simd/backend/env.hpp"
#include "sift_simd/backend/gpu_context.hpp"
#include "sift_simd/backend/simd_level.hpp"
#include "sift_simd/sift.hpp"

namespace sift_simd::backend {

enum class SiftBackendChoice : std::uint8_t { Auto = 0, Gpu = 1, Simd = 2, Original = 3 };

// "Auto", "Gpu", "Simd" or "Original".
std::string_view choice_name(SiftBackendChoice choice);

inline constexpr std::uint64_t kDefaultGpuMinPixels = 65536;
inline constexpr std::uint32_t kDefaultGpuSlots = 2;
inline constexpr std::uint32_t kMaxGpuSlots = 16;

struct SiftSettings {
  bool kill_switch = false;                             // VANDRELLE_SIFT_SIMD
  SiftBackendChoice choice = SiftBackendChoice::Auto;   // VANDRELLE_SIFT_BACKEND
  SiftBackend cpu_path = SiftBackend::Fallback;         // from the SIMD level
  std::uint64_t gpu_min_pixels = kDefaultGpuMinPixels;  // VANDRELLE_SIFT_GPU_MIN_PIXELS
};

// An optional "+" and decimal digits that fit 64 bits, after trimming; anything else logs
// "ignoring invalid {}={}" with the untrimmed value and gives nothing. Unset gives nothing.
std::optional<std::uint64_t> read_env_unsigned(const EnvLookup& env, std::string_view name);

// Reads the kill switch, the backend choice and the GPU pixel minimum, derives the CPU path from
// `level`, and logs the routing line. Invalid values log a warning and take the default.
SiftSettings read_sift_config(const EnvLookup& env, SimdLevel level);

// VANDRELLE_SIFT_GPU_SLOTS: unset or invalid 2, 0 counts as 1, above 16 as 16.
std::uint32_t read_gpu_slot_count(const EnvLookup& env);

// Backend is Gpu exactly when gpu holds the context to run on.
struct RouteAnswer {
  SiftBackend backend = SiftBackend::Fallback;
  std::shared_ptr<GpuSiftContext> gpu;
};

// Decides who serves an image of width x height. get_gpu_context is called only when the
// settings and hint allow the GPU (it may create the context); it gives null when there is none
// or it is disabled.
RouteAnswer route_sift_backend(const SiftSettings& settings, SiftRouteHint hint, std::uint32_t width,
                               std::uint32_t height,
                               const std::function<std::shared_ptr<GpuSiftContext>()>& get_gpu_context);

}  // namespace sift_simd::backend
