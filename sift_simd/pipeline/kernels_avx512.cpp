// The avx512 copy of the vectorised stages; see kernels_impl.hpp for why each level is its own
// translation unit with everything in an anonymous namespace.
#define SIFT_LEVEL_NS level_avx512
#define SIFT_LEVEL_AVX512 1
#define SIFT_LEVEL_NAME "avx512"
#include "sift_simd/pipeline/kernels_impl.hpp"

namespace sift_simd::pipeline {

const PipelineKernels& avx512_kernels() { return level_avx512::kKernels; }

}  // namespace sift_simd::pipeline
