#pragma once
// The seam where the GPU path plugs in: the router, the switch-off and the status call use a
// GpuSiftContext; init_sift_gpu makes the Vulkan one (sift_simd/gpu/vulkan_context.hpp) or says
// why there is none. Tests plug in fakes.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "sift_simd/sift.hpp"

namespace sift_simd::backend {

class GpuSiftContext {
 public:
  virtual ~GpuSiftContext() = default;

  // The adapter's name, interface backend and device type, for status lines.
  virtual std::string description() const = 0;
  // Whether an image of this size fits the device (computes and caches the size's plan).
  virtual bool plan_fits(std::uint32_t width, std::uint32_t height) = 0;
  // One extraction on the device, holding a slot for its duration. Device errors, device loss and
  // failed submissions disable the GPU for the process; an image beyond a device limit (no plan,
  // a buffer or dispatch too large) only sends that image to the CPU (GpuError::disables_gpu).
  virtual std::expected<SiftFeatures, GpuError> run(const GreyImage& image) = 0;

  // Set once, after a run-time failure; never cleared. Read without a lock by the router.
  std::atomic<bool> disabled{false};
};

using GpuContextResult = std::expected<std::shared_ptr<GpuSiftContext>, GpuError>;
using GpuInit = std::function<GpuContextResult(std::uint32_t slot_count)>;

// Creates the process's GPU context with this many slots, or says why not.
GpuContextResult init_sift_gpu(std::uint32_t slot_count);

}  // namespace sift_simd::backend
