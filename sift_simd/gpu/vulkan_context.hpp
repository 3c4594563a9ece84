#pragma once
// The GPU context behind the router's seam: adapter choice from the VANDRELLE_SIFT_WGPU_*
// variables, the device with its kernels, the self-test, the bounded pool of GPU slots and the
// plan cache.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sift_simd/backend/env.hpp"
#include "sift_simd/backend/gpu_context.hpp"
#include "sift_simd/gpu/gpu_plan.hpp"
#include "sift_simd/gpu/gpu_run.hpp"
#include "sift_simd/gpu/vulkan_device.hpp"

namespace sift_simd::gpu {

// GPU interfaces the backend variable can name; only Vulkan exists on Linux.
struct BackendSet {
  bool vulkan = false, metal = false, dx12 = false;
  friend bool operator==(const BackendSet&, const BackendSet&) = default;
};

// VANDRELLE_SIFT_WGPU_BACKENDS: comma-separated, trimmed, case-blind "vulkan"/"vk", "metal"/"mtl",
// "dx12"/"d3d12"; unknown entries warn "ignoring unknown {} entry {}"; nothing selected (or
// unset) gives the default set, with the warning "{}={} selects no backend, using the default"
// when the variable was set.
BackendSet read_backend_set(const backend::EnvLookup& env);
// VANDRELLE_SIFT_WGPU_ALLOW_CPU: set and not "", "0", "off" or "false" (case-blind, trimmed).
bool read_allow_cpu(const backend::EnvLookup& env);
// VANDRELLE_SIFT_WGPU_ADAPTER, trimmed and lowered; empty means no filter.
std::string read_adapter_filter(const backend::EnvLookup& env);

// Candidate order of adapters of these types: discrete, integrated, virtual, other, CPU; stable
// among equals. Returns indices into `types`.
std::vector<std::size_t> adapter_order(std::span<const DeviceType> types);

// The built-in 64 x 64 self-test image: a ramp with three inverted discs.
std::vector<std::uint8_t> self_test_pixels();

class VulkanSiftContext final : public backend::GpuSiftContext {
 public:
  VulkanSiftContext(std::shared_ptr<VulkanDevice> device, std::uint32_t max_slots);

  std::string description() const override { return device_->description(); }
  bool plan_fits(std::uint32_t width, std::uint32_t height) override {
    return plans_.get(width, height) != nullptr;
  }
  std::expected<SiftFeatures, GpuError> run(const GreyImage& image) override {
    return run(image, RunOptions{});
  }
  // A run with test options (first capacities, a trace of the scale space).
  std::expected<SiftFeatures, GpuError> run(const GreyImage& image, const RunOptions& options);

  // The slot pool: the most recently released idle slot, a new one while fewer than the maximum
  // exist, or a wait for a release. A failed creation wakes one waiter and returns its error.
  std::expected<std::unique_ptr<GpuSlotOps>, GpuError> acquire_slot();
  void release_slot(std::unique_ptr<GpuSlotOps> slot);
  std::uint32_t slots_created() const;
  // Buffer bytes of the idle slots (all of them when no run is in progress).
  std::uint64_t idle_slot_bytes() const;
  std::uint32_t max_slots() const { return max_slots_; }
  GpuPlanCache& plans() { return plans_; }
  const VulkanDevice& device() const { return *device_; }

 private:
  std::shared_ptr<VulkanDevice> device_;
  const std::uint32_t max_slots_;
  mutable std::mutex mu_;
  std::condition_variable slot_freed_;
  std::vector<std::unique_ptr<GpuSlotOps>> idle_;  // GUARDED_BY(mu_)
  std::uint32_t created_ = 0;                      // GUARDED_BY(mu_)
  GpuPlanCache plans_;
};

// Picks the adapter, creates the device and kernels, runs the self-test; the first adapter that
// passes serves. Fails with NoDevice, its text the adapters' failures joined by "; ", or "no
// Vulkan adapter found". Blocks the calling thread.
std::expected<std::shared_ptr<VulkanSiftContext>, GpuError> create_vulkan_sift_context(
    std::uint32_t slot_count, const backend::EnvLookup& env);

}  // namespace sift_simd::gpu
