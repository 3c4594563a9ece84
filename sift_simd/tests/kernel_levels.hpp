#pragma once
// The kernel builds this processor can run, for tests that compare them.

#include <vector>

#include "sift_simd/backend/simd_level.hpp"
#include "sift_simd/pipeline/kernels.hpp"

namespace sift_simd::testing {

inline bool cpu_has_avx2() { return backend::has_avx2_level(backend::detect_cpu_features()); }
inline bool cpu_has_avx512() { return backend::has_avx512_level(backend::detect_cpu_features()); }

// The scalar reference order first, then every vector build the processor supports.
inline std::vector<const pipeline::PipelineKernels*> runnable_kernels() {
  std::vector<const pipeline::PipelineKernels*> out = {&pipeline::scalar_kernels()};
  if (cpu_has_avx2()) out.push_back(&pipeline::avx2_kernels());
  if (cpu_has_avx512()) out.push_back(&pipeline::avx512_kernels());
  return out;
}

}  // namespace sift_simd::testing
