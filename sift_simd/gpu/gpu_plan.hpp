#pragma once
// The GPU scale space of one image size: where every plane lives in the one plane buffer, the
// constant table the kernels read (octave information, conversion table, blur kernels, resize
// taps), and the list of passes that builds the scale space. Also the record formats the host
// and the kernels share byte for byte (little-endian, 32-bit words), and the two limit rules of
// the device: buffer growth and workgroup counts.
//
// Plans depend on the size alone, never change once built, and are shared by reference. All
// functions here are pure except GpuPlanCache, which is thread-safe.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sift_simd/gpu_error.hpp"

namespace sift_simd::gpu {

// Kernel ids: the order of the pipelines and of the compiled modules.
// Probe is not one of the nine: a 64-wide kernel the tests run to check the numeric helpers.
enum class KernelId : std::uint8_t {
  U8ToF32,
  ResizeV,
  ResizeH,
  BlurH,
  BlurV,
  Dog,
  Scan,
  Refine,
  Describe,
  Probe
};
inline constexpr std::uint32_t kKernelCount = 9;
inline constexpr std::array<std::string_view, kKernelCount> kKernelNames = {
    "sift_u8_to_f32", "sift_resize_v", "sift_resize_h", "sift_blur_h",  "sift_blur_v",
    "sift_dog",       "sift_scan",     "sift_refine",   "sift_describe"};

// The uniform record of one pass (the shader's `Params`); fields a pass does not use are 0.
struct Params {
  std::uint32_t src = 0, dst = 0;      // plane offsets, in values
  std::uint32_t w = 0, h = 0;          // source size
  std::uint32_t out_w = 0, out_h = 0;  // resize output size
  std::uint32_t taps = 0;              // first triple of the resize tap table, in const words
  std::uint32_t koff = 0, klen = 0;    // blur kernel in the constant table
  std::uint32_t lut = 0;               // 256-entry conversion table
  std::uint32_t octave = 0, n_octaves = 0;
  std::uint32_t oct_info = 0;  // always 0: the octave information opens the table
  std::uint32_t cap = 0;       // output capacity (scan: candidates, refine: keypoints)
  std::uint32_t count = 0;     // input count (refine: candidate capacity, describe: keypoints)
  std::uint32_t pad = 0;
};
static_assert(sizeof(Params) == 64);

// One dispatch: invocation counts (not workgroups); a pass with any count 0 is skipped.
struct GpuPass {
  std::uint32_t nx = 0, ny = 0, nz = 0;
  Params params;
  KernelId kernel = KernelId::U8ToF32;
};

// An extremum candidate as the scan writes it.
struct Cand {
  std::uint32_t octave, scale, y, x;
};
static_assert(sizeof(Cand) == 16);

// A keypoint as the refinement writes it, in the doubled image's frame; (octave, cand_scale,
// cand_y, cand_x, peak) is the CPU's order and unique per keypoint.
struct RawKeypoint {
  float x, y, size, angle, response;
  std::uint32_t octave, scale, cand_scale, cand_y, cand_x, peak, pad;
};
static_assert(sizeof(RawKeypoint) == 48);

inline constexpr std::uint32_t kOctaveInfoStride = 16;  // words per octave: w, h, gauss[6], dog[5], 0, 0, 0
inline constexpr std::uint32_t kLutEntries = 256;
// Bytes the run's first capacities take beside the plan's own buffers: 65536 candidates,
// 131072 keypoints twice (kps, final_kps) and 131072 descriptors.
inline constexpr std::uint64_t kFirstCapacityBytes = 30408704;
inline constexpr std::uint64_t kMemoryBudgetBytes = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kMaxPlaneValues = (std::uint64_t{1} << 30) - 1;
inline constexpr std::uint64_t kMinBindingBytes = 16777216;  // descriptors of 131072 keypoints

struct GpuOctave {
  std::uint32_t width = 0, height = 0;
  std::array<std::uint32_t, 6> gauss{};  // plane offsets, in values
  std::array<std::uint32_t, 5> dog{};
};

struct GpuPlan {
  std::uint32_t width = 0, height = 0;  // the input image
  std::vector<GpuOctave> octaves;
  std::vector<std::uint32_t> consts;  // the constant table, words
  std::vector<GpuPass> passes;        // the scale space, before the scans
  std::uint64_t plane_total = 0;      // values in the plane buffer
  std::uint64_t input_words() const { return (std::uint64_t{width} * height + 3) / 4; }
};

// What a plan is checked against; the device fills it from its limits.
struct DeviceLimits {
  std::uint64_t memory_budget = kMemoryBudgetBytes;
  std::uint64_t max_binding_size = 0;  // min(storage binding, buffer size), a multiple of 16
  std::uint64_t max_buffer_size = 0;
  std::uint32_t max_workgroups = 0;  // per dispatch dimension
};

// Whether every pass fits: 16 x 16 kernels need ceil(n / 16) groups along x and y and nz along
// z; 64-wide kernels spread ceil(nx / 64) groups over rows of at most L. L = 0 fails any pass.
bool check_dispatch_limits(std::span<const GpuPass> passes, std::uint32_t max_workgroups);

// The workgroup counts a pass dispatches with, by the rule above (not checked against L).
std::array<std::uint32_t, 3> workgroup_counts(const GpuPass& pass, std::uint32_t max_workgroups);

// The plan of a width x height image, or null when it does not fit: a zero or >= 2^31 side, an
// empty octave, more than 2^30 - 1 plane values, or any of the device tests of `limits`.
std::shared_ptr<const GpuPlan> build_gpu_plan(std::uint32_t width, std::uint32_t height,
                                              const DeviceLimits& limits);

// The new capacity of a buffer of `capacity` bytes asked to hold `request` bytes under a limit of
// `limit` bytes: unchanged when it already fits, else max(1.5 x capacity, request) rounded to 16
// and held below the limit; BeyondLimits "{} buffer requires {} bytes, device limit is {}" when
// the request cannot fit.
std::expected<std::uint64_t, GpuError> grown_capacity(std::string_view label, std::uint64_t capacity,
                                                      std::uint64_t request, std::uint64_t limit);

// The 8 most recently used plans. Thread-safe; the lock is held while a missing plan is built.
class GpuPlanCache {
 public:
  static constexpr std::size_t kCapacity = 8;
  explicit GpuPlanCache(DeviceLimits limits) : limits_(limits) {}
  // The cached plan (now most recently used) or a new one; null when the size does not fit,
  // which leaves the cache unchanged.
  std::shared_ptr<const GpuPlan> get(std::uint32_t width, std::uint32_t height);
  std::size_t size() const;

 private:
  const DeviceLimits limits_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const GpuPlan>> plans_;  // GUARDED_BY(mu_), oldest first
};

}  // namespace sift_simd::gpu
