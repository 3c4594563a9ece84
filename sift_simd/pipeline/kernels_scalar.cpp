// The scalar copy of the vectorised stages; see kernels_impl.hpp for why each level is its own
// translation unit with everything in an anonymous namespace.
#define SIFT_LEVEL_NS level_scalar
#define SIFT_LEVEL_SCALAR 1
#define SIFT_LEVEL_NAME "scalar"
#include "sift_simd/pipeline/kernels_impl.hpp"

namespace sift_simd::pipeline {

const PipelineKernels& scalar_kernels() { return level_scalar::kKernels; }

}  // namespace sift_simd::pipeline
