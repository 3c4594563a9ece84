// The avx2 copy of the vectorised stages; see kernels_impl.hpp for why each level is its own
// translation unit with everything in an anonymous namespace.
#define SIFT_LEVEL_NS level_avx2
#define SIFT_LEVEL_AVX2 1
#define SIFT_LEVEL_NAME "avx2"
#include "sift_simd/pipeline/kernels_impl.hpp"

namespace sift_simd::pipeline {

const PipelineKernels& avx2_kernels() { return level_avx2::kKernels; }

}  // namespace sift_simd::pipeline
