#include "sift_simd/backend/gpu_context.hpp"

#include "sift_simd/backend/messages.hpp"

namespace sift_simd::backend {

GpuContextResult init_sift_gpu(std::uint32_t /*slot_count*/) {
  return std::unexpected(std::string(messages::kGpuNotBuilt));
}

}  // namespace sift_simd::backend
