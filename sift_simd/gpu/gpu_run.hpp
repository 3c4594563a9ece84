#pragma once
// One GPU extraction on a slot: upload, the scale space and scans in one submission, growth and
// re-runs when a capacity overflows, the host sort into the CPU's order, the descriptor pass and
// the read-back.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sift_simd/gpu/gpu_plan.hpp"
#include "sift_simd/sift.hpp"

namespace sift_simd::gpu {

// Sizes one phase of a run needs, in the units of each buffer; 0 asks for nothing.
struct SlotSizes {
  std::uint64_t plane_values = 0, input_words = 0, const_words = 0;
  std::uint64_t candidates = 0, keypoints = 0, final_keypoints = 0, descriptor_words = 0;
};

// The operations of one GPU slot, in the order a run uses them. A slot serves one run at a time.
// A request beyond the device's limits fails with GpuError::Kind::BeyondLimits; every other error
// means the device itself failed.
template <class T>
using SlotResult = std::expected<T, GpuError>;

class GpuSlotOps {
 public:
  virtual ~GpuSlotOps() = default;
  // Grows the buffers to hold `sizes` (contents of a grown buffer are lost), then checks the
  // device's error cell. Buffers never shrink.
  virtual SlotResult<void> ensure_capacities(const SlotSizes& sizes) = 0;
  // Each write replaces the start of its buffer before the next submission and forgets the
  // read-back cache; "write exceeds buffer {}" when the buffer is smaller than the data.
  virtual SlotResult<void> write_input(std::span<const std::uint32_t> words) = 0;
  virtual SlotResult<void> write_consts(std::span<const std::uint32_t> words) = 0;
  virtual SlotResult<void> write_counters(std::uint32_t candidates, std::uint32_t keypoints) = 0;
  virtual SlotResult<void> write_final_keypoints(std::span<const RawKeypoint> records) = 0;
  // Runs the passes in one submission and waits; the counters and the first keypoints (after a
  // refinement) or the descriptors (after a descriptor pass) come back with it.
  virtual SlotResult<void> run_passes(std::span<const GpuPass> passes) = 0;
  virtual SlotResult<std::pair<std::uint32_t, std::uint32_t>> read_counters() = 0;
  virtual SlotResult<std::vector<RawKeypoint>> read_keypoints(std::uint32_t count) = 0;
  virtual SlotResult<std::vector<std::uint32_t>> read_descriptor_words(std::uint64_t count) = 0;
  // For tests and tools: the plane buffer's first `values` samples and the stored candidates.
  virtual SlotResult<std::vector<float>> read_planes(std::uint64_t values) = 0;
  virtual SlotResult<std::vector<Cand>> read_candidates(std::uint32_t count) = 0;
  // Bytes of device and host-visible memory the slot's buffers hold now.
  virtual std::uint64_t buffer_bytes() const = 0;
};

// What a test may ask of a run beyond the result.
struct RunOptions {
  std::uint32_t first_candidates = 65536;  // first candidate capacity
  std::uint32_t first_keypoints = 131072;  // first keypoint capacity
  // When set, filled after detection with the whole plane buffer and the stored candidates (in
  // the order the scan appended them).
  struct Trace {
    std::vector<float> planes;
    std::vector<Cand> candidates;
    std::uint32_t detection_submissions = 0;  // 1 unless a capacity overflowed
  }* trace = nullptr;
};

// The extraction of `image` on `slot` with the plan of its size. The caller holds the slot.
SlotResult<SiftFeatures> run_sift_gpu_on_slot(GpuSlotOps& slot, const GpuPlan& plan, const GreyImage& image,
                                              const RunOptions& options);

// The smallest power of two not below n (n >= 1).
std::uint64_t next_power_of_two(std::uint64_t n);

}  // namespace sift_simd::gpu
