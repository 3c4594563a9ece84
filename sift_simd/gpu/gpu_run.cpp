/*
 * Runs one image through the GPU pipeline on a given slot: upload, scale space, scan and
 * refinement, then description, with the results read back in the CPU's order. Output counts are
 * unknown beforehand, so detection runs with guessed capacities, reads the counters and repeats
 * the stages that overflowed with larger buffers. Descriptors are computed only after the
 * keypoints have been sorted on the host and written back. Any failing slot call ends the run and
 * its error is returned unchanged.
 */
#include "sift_simd/gpu/gpu_run.hpp"

#include <algorithm>
#include <cassert>
#include <tuple>

namespace sift_simd::gpu {
namespace {

// Packs four pixels to a word, first pixel in the lowest byte: 1, 2, 3, 4 become 0x04030201. Five
// pixels take two words, the last one padded with zeros.
std::vector<std::uint32_t> pack_input(const GreyImage& image) {
  const std::size_t n = std::size_t{image.width} * image.height;
  std::vector<std::uint32_t> words((n + 3) / 4, 0);
  for (std::size_t i = 0; i < n; ++i) words[i / 4] |= std::uint32_t{image.pixels[i]} << (8 * (i % 4));
  return words;
}

std::vector<GpuPass> scan_and_refine(const GpuPlan& plan, std::uint32_t cand_cap, std::uint32_t kp_cap,
                                     bool with_scans) {
  std::vector<GpuPass> passes;
  const auto n = static_cast<std::uint32_t>(plan.octaves.size());
  for (std::uint32_t o = 0; with_scans && o < n; ++o) {
    GpuPass scan{plan.octaves[o].width, plan.octaves[o].height, 3, {}, KernelId::Scan};
    scan.params.octave = o;
    scan.params.n_octaves = n;
    scan.params.cap = cand_cap;
    passes.push_back(scan);
  }
  // Dispatches one invocation per candidate slot, not per candidate, because the real count is
  // still on the device when the pass is recorded.
  GpuPass refine{cand_cap, 1, 1, {}, KernelId::Refine};
  refine.params.n_octaves = n;
  refine.params.cap = kp_cap;
  refine.params.count = cand_cap;
  passes.push_back(refine);
  return passes;
}

struct Detection {
  std::uint32_t candidates, keypoints;
};

SlotResult<Detection> run_detection(GpuSlotOps& slot, const GpuPlan& plan, const GreyImage& image,
                                    const RunOptions& options) {
  std::uint32_t cand_cap = options.first_candidates, kp_cap = options.first_keypoints;
  SlotSizes sizes{plan.plane_total, plan.input_words(), plan.consts.size(), cand_cap, kp_cap, 0, 0};
  if (auto r = slot.ensure_capacities(sizes); !r) return std::unexpected(r.error());
  const std::vector<std::uint32_t> input = pack_input(image);
  if (auto r = slot.write_input(input); !r) return std::unexpected(r.error());
  if (auto r = slot.write_consts(plan.consts); !r) return std::unexpected(r.error());
  // Both counters must be 0 before the first scan, since their final values decide whether the
  // buffers were large enough.
  if (auto r = slot.write_counters(0, 0); !r) return std::unexpected(r.error());
  std::vector<GpuPass> passes = plan.passes;
  const std::vector<GpuPass> detect = scan_and_refine(plan, cand_cap, kp_cap, /*with_scans=*/true);
  passes.insert(passes.end(), detect.begin(), detect.end());
  if (auto r = slot.run_passes(passes); !r) return std::unexpected(r.error());
  std::uint32_t submissions = 1;
  for (;;) {
    const auto counters = slot.read_counters();
    if (!counters) return std::unexpected(counters.error());
    const auto [c, k] = *counters;
    // Candidates are checked first: a keypoint count refined from a cut-off candidate list says
    // nothing useful. With room for 65536 and a count of 70000, the capacity becomes 131072 and
    // both counters restart at 0.
    if (c > cand_cap) {
      // The scale space stays in `planes`: only the scans and the refinement run again.
      cand_cap = static_cast<std::uint32_t>(next_power_of_two(c));
      sizes.candidates = cand_cap;
      if (auto r = slot.ensure_capacities(sizes); !r) return std::unexpected(r.error());
      if (auto r = slot.write_counters(0, 0); !r) return std::unexpected(r.error());
      if (auto r = slot.run_passes(scan_and_refine(plan, cand_cap, kp_cap, true)); !r)
        return std::unexpected(r.error());
    } else if (k > kp_cap) {
      kp_cap = static_cast<std::uint32_t>(next_power_of_two(k));
      sizes.keypoints = kp_cap;
      if (auto r = slot.ensure_capacities(sizes); !r) return std::unexpected(r.error());
      // The candidates are complete here, so their count is restored and only the keypoint counter
      // is cleared. The refinement runs alone and relies on the candidate buffer keeping its
      // contents.
      if (auto r = slot.write_counters(c, 0); !r) return std::unexpected(r.error());
      if (auto r = slot.run_passes(scan_and_refine(plan, cand_cap, kp_cap, false)); !r)
        return std::unexpected(r.error());
    } else {
      if (options.trace != nullptr) {
        // Counts the first submission and every repeat: one candidate overflow followed by one
        // keypoint overflow gives 3.
        options.trace->detection_submissions = submissions;
        auto planes = slot.read_planes(plan.plane_total);
        if (!planes) return std::unexpected(planes.error());
        options.trace->planes = std::move(*planes);
        auto cands = slot.read_candidates(c);
        if (!cands) return std::unexpected(cands.error());
        options.trace->candidates = std::move(*cands);
      }
      return Detection{c, k};
    }
    ++submissions;
  }
}

}  // namespace

// Returns n itself when it is already a power of two, and 1 for 0; 65537 gives 131072. n must not
// exceed 2^63.
std::uint64_t next_power_of_two(std::uint64_t n) {
  std::uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

SlotResult<SiftFeatures> run_sift_gpu_on_slot(GpuSlotOps& slot, const GpuPlan& plan, const GreyImage& image,
                                              const RunOptions& options) {
  const auto detection = run_detection(slot, plan, image, options);
  if (!detection) return std::unexpected(detection.error());
  const std::uint32_t k = detection->keypoints;
  auto records = slot.read_keypoints(k);
  if (!records) return std::unexpected(records.error());
  std::vector<RawKeypoint>& kps = *records;
  // The refinement appends in whatever order its invocations finish; this key is the CPU's order.
  std::sort(kps.begin(), kps.end(), [](const RawKeypoint& a, const RawKeypoint& b) {
    return std::tie(a.octave, a.cand_scale, a.cand_y, a.cand_x, a.peak) <
           std::tie(b.octave, b.cand_scale, b.cand_y, b.cand_x, b.peak);
  });
  SiftFeatures out;
  if (k > 0) {
    // Only the final keypoints and descriptors are sized here, at 32 words per keypoint; the zeros
    // stand for buffers detection has already sized.
    SlotSizes sizes{0, 0, 0, 0, 0, k, 32 * std::uint64_t{k}};
    if (auto r = slot.ensure_capacities(sizes); !r) return std::unexpected(r.error());
    // Writes the sorted records back before describing, so descriptor i belongs to keypoint i in
    // the result.
    if (auto r = slot.write_final_keypoints(kps); !r) return std::unexpected(r.error());
    GpuPass describe{k, 1, 1, {}, KernelId::Describe};
    describe.params.n_octaves = static_cast<std::uint32_t>(plan.octaves.size());
    describe.params.count = k;
    if (auto r = slot.run_passes(std::span<const GpuPass>(&describe, 1)); !r)
      return std::unexpected(r.error());
    auto words = slot.read_descriptor_words(32 * std::uint64_t{k});
    if (!words) return std::unexpected(words.error());
    out.descriptors.resize(std::size_t{k} * kDescriptorBytes);
    // Undoes the little-endian packing byte by byte, so the result does not depend on the host's
    // byte order.
    for (std::size_t i = 0; i < words->size(); ++i)
      for (std::size_t b = 0; b < 4; ++b)
        out.descriptors[4 * i + b] = static_cast<std::uint8_t>(((*words)[i] >> (8 * b)) & 0xFF);
  }
  out.keypoints.reserve(k);
  // Positions and sizes are in the doubled image's frame, so they are halved: x = 101 becomes
  // 50.5. Angle and response do not change with the scale. With no keypoints both result lists
  // stay empty.
  for (const RawKeypoint& r : kps)
    out.keypoints.push_back(SiftFeaturePoint{r.x * 0.5f, r.y * 0.5f, r.size * 0.5f, r.angle, r.response});
  assert(out.descriptors.size() == out.keypoints.size() * kDescriptorBytes &&
         "descriptor buffer has the right size");
  return out;
}

}  // namespace sift_simd::gpu
