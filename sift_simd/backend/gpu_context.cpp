/*
 * Hands the slot count and the process environment to the Vulkan factory, then returns its context
 * as a shared one or passes its error on.
 */
#include "sift_simd/backend/gpu_context.hpp"

#include "sift_simd/gpu/vulkan_context.hpp"

namespace sift_simd::backend {

GpuContextResult init_sift_gpu(std::uint32_t slot_count) {
  auto context = gpu::create_vulkan_sift_context(slot_count, process_environment());
  if (!context) return std::unexpected(std::move(context.error()));
  return std::shared_ptr<GpuSiftContext>(std::move(*context));
}

}  // namespace sift_simd::backend
