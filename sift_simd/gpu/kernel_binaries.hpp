#pragma once
// The SPIR-V of the nine SIFT kernels, compiled from shaders/sift.comp at build time (one module
// per kernel id, entry point "main") and embedded in the executable.

#include <cstdint>
#include <span>

namespace sift_simd::gpu {

// The module of kernel `id` (0 to 8, see KernelId in gpu_plan.hpp; 9 is the tests' probe of the
// numeric helpers); empty for any other id. The bytes are
// 4-byte aligned and live for the whole process.
std::span<const unsigned char> kernel_spirv(std::uint32_t id);

}  // namespace sift_simd::gpu
