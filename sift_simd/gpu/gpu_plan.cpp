/*
 * Lays out the buffers and records the pass list that builds a Gaussian and
 * difference-of-Gaussians pyramid for one image size, without touching a device. Building runs in
 * a fixed order: octave sizes, plane offsets, constant table, passes, and last the device limits,
 * because the resize taps are appended while the passes are recorded and the table's size is known
 * only then. The passes hold offsets into the plane buffer and the constant table, so layout and
 * passes must change together. The cache shares finished plans between callers, and buffer growth
 * and workgroup counts follow the same device limits.
 */
#include "sift_simd/gpu/gpu_plan.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "sift_simd/pipeline/scale_space.hpp"

namespace sift_simd::gpu {
namespace {

constexpr std::uint64_t round_up16(std::uint64_t v) { return (v + 15) / 16 * 16; }
constexpr std::uint64_t round_down16(std::uint64_t v) { return v / 16 * 16; }
// Avoids the usual a + b - 1, which could wrap for a near 2^32. b must not be 0.
constexpr std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Appends the weights of every output, then one (left, count, first weight) triple per output;
// returns the offset of the first triple.
std::uint32_t append_taps(std::vector<std::uint32_t>& consts, std::uint32_t source, std::uint32_t target,
                          bool unit_weights) {
  const pipeline::TapTable t = pipeline::resize_taps(source, target, unit_weights);
  // The triples store absolute positions in the constant table, so the weights' start is taken
  // before anything is pushed.
  const auto weights_at = static_cast<std::uint32_t>(consts.size());
  for (float w : t.weights) consts.push_back(std::bit_cast<std::uint32_t>(w));
  const auto triples_at = static_cast<std::uint32_t>(consts.size());
  for (std::uint32_t i = 0; i < t.count(); ++i) {
    consts.push_back(t.left[i]);
    // Neighbouring offsets delimit one output's weights, so t.offset needs count() + 1 entries.
    consts.push_back(t.offset[i + 1] - t.offset[i]);
    consts.push_back(weights_at + t.offset[i]);
  }
  return triples_at;
}

struct KernelRef {
  std::uint32_t offset, length;
};

KernelRef append_kernel(std::vector<std::uint32_t>& consts, float sigma) {
  const std::vector<float> k = pipeline::gaussian_kernel(sigma);
  const auto at = static_cast<std::uint32_t>(consts.size());
  for (float v : k) consts.push_back(std::bit_cast<std::uint32_t>(v));
  return {at, static_cast<std::uint32_t>(k.size())};
}

GpuPass pass(KernelId kernel, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz, Params p) {
  return GpuPass{nx, ny, nz, p, kernel};
}

}  // namespace

std::array<std::uint32_t, 3> workgroup_counts(const GpuPass& pass, std::uint32_t max_workgroups) {
  // Relies on the order of KernelId: everything up to Scan runs in 16 x 16 groups, everything
  // after it in groups of 64. A new kernel must go on the matching side.
  if (static_cast<std::uint8_t>(pass.kernel) <= static_cast<std::uint8_t>(KernelId::Scan))
    return {ceil_div(pass.nx, 16), ceil_div(pass.ny, 16), pass.nz};
  const std::uint32_t groups = ceil_div(pass.nx, 64);
  if (max_workgroups == 0) return {groups, 1, 1};
  // Folds a long row of groups into a rectangle. With nx = 100000 and a limit of 1000, 1563 groups
  // are needed and {1000, 2, 1} is dispatched, so up to a row's worth of surplus groups can run.
  return {std::min(groups, max_workgroups), std::max(1u, ceil_div(groups, max_workgroups)), 1};
}

bool check_dispatch_limits(std::span<const GpuPass> passes, std::uint32_t max_workgroups) {
  for (const GpuPass& p : passes) {
    if (max_workgroups == 0) return false;
    const auto counts = workgroup_counts(p, max_workgroups);
    if (counts[0] > max_workgroups || counts[1] > max_workgroups || counts[2] > max_workgroups) return false;
  }
  return true;
}

std::shared_ptr<const GpuPlan> build_gpu_plan(std::uint32_t width, std::uint32_t height,
                                              const DeviceLimits& limits) {
  // Keeps the doubled sides below 2^32, so 2 * W0 and 2 * H0 further down fit their 32-bit fields.
  constexpr std::uint32_t kSideLimit = std::uint32_t{1} << 31;
  if (width == 0 || height == 0 || width >= kSideLimit || height >= kSideLimit) return nullptr;
  auto plan = std::make_shared<GpuPlan>();
  plan->width = width;
  plan->height = height;
  const std::uint32_t n = pipeline::octave_count(width, height);
  std::vector<std::uint64_t> ow(n), oh(n);
  ow[0] = 2 * std::uint64_t{width};
  oh[0] = 2 * std::uint64_t{height};
  // Each octave halves the one before and drops the remainder: an input width of 5 gives 10, 5, 2,
  // 1. One more step would reach 0, which the next check rejects.
  for (std::uint32_t o = 1; o < n; ++o) {
    ow[o] = ow[o - 1] / 2;
    oh[o] = oh[o - 1] / 2;
  }
  for (std::uint32_t o = 0; o < n; ++o)
    if (ow[o] == 0 || oh[o] == 0) return nullptr;

  // Layout: input plane, doubled image, resize intermediate, blur intermediate, then the octaves.
  const std::uint64_t w0h0 = std::uint64_t{width} * height;
  // One intermediate serves every resize, so it takes the largest vertical output: W0 x 2 H0 for
  // the doubling, and the previous octave's width by the new height for each downsampling.
  std::uint64_t resize_values = std::uint64_t{width} * 2 * height;
  for (std::uint32_t o = 1; o < n; ++o) resize_values = std::max(resize_values, ow[o - 1] * oh[o]);
  const std::uint64_t base_at = w0h0;
  const std::uint64_t resize_at = w0h0 + 4 * w0h0;
  const std::uint64_t blur_at = resize_at + resize_values;
  // Nine input areas are one for the input plane and four each for the doubled image and the blur
  // intermediate. A 100 x 80 image has an area of 8000 and 16000 resize values, so blur_at is
  // 56000 and the octaves start at 88000.
  std::uint64_t at = 9 * w0h0 + resize_values;
  // Eleven planes per octave: six Gaussian and five difference planes.
  for (std::uint32_t o = 0; o < n; ++o) at += 11 * ow[o] * oh[o];
  if (at > kMaxPlaneValues) return nullptr;
  plan->plane_total = at;

  // Every offset below is under 2^30, so the 32-bit fields hold them.
  std::uint64_t octave_at = 9 * w0h0 + resize_values;
  plan->octaves.resize(n);
  std::vector<std::uint32_t>& consts = plan->consts;
  consts.assign(std::size_t{kOctaveInfoStride} * n, 0);
  for (std::uint32_t o = 0; o < n; ++o) {
    GpuOctave& oc = plan->octaves[o];
    oc.width = static_cast<std::uint32_t>(ow[o]);
    oc.height = static_cast<std::uint32_t>(oh[o]);
    const std::uint64_t area = ow[o] * oh[o];
    // In the 100 x 80 example octave 0 covers 32000 values per plane, so gauss[1] is at 120000,
    // dog[0] at 280000 and octave 1 starts at 440000.
    for (std::uint32_t k = 0; k < 6; ++k) oc.gauss[k] = static_cast<std::uint32_t>(octave_at + k * area);
    for (std::uint32_t s = 0; s < 5; ++s) oc.dog[s] = static_cast<std::uint32_t>(octave_at + (6 + s) * area);
    octave_at += 11 * area;
    // This pointer stays valid only while consts does not grow, so the conversion table, kernels
    // and taps are pushed after the loop.
    std::uint32_t* info = &consts[std::size_t{kOctaveInfoStride} * o];
    info[0] = oc.width;
    info[1] = oc.height;
    std::copy(oc.gauss.begin(), oc.gauss.end(), info + 2);
    std::copy(oc.dog.begin(), oc.dog.end(), info + 8);
  }
  const auto lut = static_cast<std::uint32_t>(consts.size());
  for (std::uint32_t i = 0; i < kLutEntries; ++i)
    consts.push_back(std::bit_cast<std::uint32_t>(std::min(1.0f, static_cast<float>(i) / 255.0f)));
  // One set of kernels serves all octaves; entry 0 is used once, on the doubled image, and entries
  // 1 to 5 step from one Gaussian plane to the next.
  std::array<KernelRef, 6> kernels{};
  kernels[0] = append_kernel(consts, pipeline::kBaseSigma);
  for (std::uint32_t k = 1; k < 6; ++k) kernels[k] = append_kernel(consts, pipeline::kOctaveSigmas[k]);

  const auto u32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  const std::uint32_t W0 = width, H0 = height;
  std::vector<GpuPass>& passes = plan->passes;
  Params p{};
  p.n_octaves = n;
  // Starts each record from p, so every pass carries n_octaves and leaves fields it does not set
  // at 0.
  auto with = [&p](auto fill) {
    Params q = p;
    fill(q);
    return q;
  };
  passes.push_back(pass(KernelId::U8ToF32, W0, H0, 1,
                        with([&](Params& q) { q.dst = 0, q.w = W0, q.h = H0, q.lut = lut; })));
  const std::uint32_t taps_v = append_taps(consts, H0, 2 * H0, /*unit_weights=*/false);
  passes.push_back(pass(KernelId::ResizeV, W0, 2 * H0, 1, with([&](Params& q) {
                          q.src = 0, q.dst = u32(resize_at), q.w = W0, q.h = H0, q.out_w = W0,
                          q.out_h = 2 * H0, q.taps = taps_v;
                        })));
  const std::uint32_t taps_h = append_taps(consts, W0, 2 * W0, /*unit_weights=*/false);
  passes.push_back(pass(KernelId::ResizeH, 2 * W0, 2 * H0, 1, with([&](Params& q) {
                          q.src = u32(resize_at), q.dst = u32(base_at), q.w = W0, q.h = 2 * H0,
                          q.out_w = 2 * W0, q.out_h = 2 * H0, q.taps = taps_h;
                        })));
  // Horizontal then vertical, through the single blur intermediate. The next blur overwrites it,
  // so the two passes must stay adjacent and the list must run in order.
  auto blur = [&](std::uint32_t src, std::uint32_t dst, std::uint32_t w, std::uint32_t h, KernelRef k) {
    passes.push_back(pass(KernelId::BlurH, w, h, 1, with([&](Params& q) {
                            q.src = src, q.dst = u32(blur_at), q.w = w, q.h = h, q.koff = k.offset,
                            q.klen = k.length;
                          })));
    passes.push_back(pass(KernelId::BlurV, w, h, 1, with([&](Params& q) {
                            q.src = u32(blur_at), q.dst = dst, q.w = w, q.h = h, q.koff = k.offset,
                            q.klen = k.length;
                          })));
  };
  blur(u32(base_at), plan->octaves[0].gauss[0], 2 * W0, 2 * H0, kernels[0]);
  for (std::uint32_t o = 0; o < n; ++o) {
    const GpuOctave& oc = plan->octaves[o];
    // Later octaves start from the previous octave's gauss[3], already written because octaves are
    // recorded in order. Octave 0 was seeded by the blur above.
    if (o >= 1) {
      const GpuOctave& prev = plan->octaves[o - 1];
      const std::uint32_t tv = append_taps(consts, prev.height, oc.height, /*unit_weights=*/true);
      passes.push_back(pass(KernelId::ResizeV, prev.width, oc.height, 1, with([&](Params& q) {
                              q.src = prev.gauss[3], q.dst = u32(resize_at), q.w = prev.width,
                              q.h = prev.height, q.out_w = prev.width, q.out_h = oc.height, q.taps = tv;
                            })));
      const std::uint32_t th = append_taps(consts, prev.width, oc.width, /*unit_weights=*/true);
      passes.push_back(pass(KernelId::ResizeH, oc.width, oc.height, 1, with([&](Params& q) {
                              q.src = u32(resize_at), q.dst = oc.gauss[0], q.w = prev.width, q.h = oc.height,
                              q.out_w = oc.width, q.out_h = oc.height, q.taps = th;
                            })));
    }
    for (std::uint32_t k = 1; k < 6; ++k) blur(oc.gauss[k - 1], oc.gauss[k], oc.width, oc.height, kernels[k]);
    // Names only the octave, with no plane offsets: those are in the octave information at the
    // head of the constant table. Octave 0 with its setup takes 16 passes and each later octave
    // 13, so three octaves make 42.
    passes.push_back(pass(KernelId::Dog, oc.width, oc.height, 5, with([&](Params& q) { q.octave = o; })));
  }

  // The device tests.
  const std::uint64_t input_bytes = 4 * plan->input_words();
  const std::uint64_t const_bytes = 4 * std::uint64_t{consts.size()};
  const std::uint64_t plane_bytes = 4 * plan->plane_total;
  if (limits.memory_budget < input_bytes + const_bytes + plane_bytes + kFirstCapacityBytes) return nullptr;
  // The kMinBindingBytes floor applies to small images too, because descriptor storage does not
  // shrink with the image.
  if (limits.max_binding_size < std::max({kMinBindingBytes, input_bytes, plane_bytes, const_bytes}))
    return nullptr;
  if (!check_dispatch_limits(passes, limits.max_workgroups)) return nullptr;
  return plan;
}

std::expected<std::uint64_t, GpuError> grown_capacity(std::string_view label, std::uint64_t capacity,
                                                      std::uint64_t request, std::uint64_t limit) {
  if (capacity >= request) return capacity;
  const std::uint64_t need = round_up16(std::max<std::uint64_t>(request, 16));
  // Compares rounded values, so the capacity returned below is a multiple of 16 that never exceeds
  // the limit.
  if (need > round_down16(limit))
    return std::unexpected(GpuError::beyond_limits(
        fmt::format("{} buffer requires {} bytes, device limit is {}", label, request, limit)));
  const std::uint64_t half = capacity / 2;
  // Saturates instead of wrapping when half as much again passes 64 bits.
  const std::uint64_t grown = capacity > UINT64_MAX - half ? UINT64_MAX : capacity + half;
  // Capacity 1000 and request 1200 under a limit of 10000 grow to 1500, rounded to 1504. Under a
  // limit of 1400 the growth is cut to 1392, which still holds the request.
  return round_up16(std::min(std::max(grown, need), round_down16(limit)));
}

std::shared_ptr<const GpuPlan> GpuPlanCache::get(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mu_);
  for (auto it = plans_.begin(); it != plans_.end(); ++it) {
    if ((*it)->width == width && (*it)->height == height) {
      // The copy keeps the plan alive across the erase, which destroys the cache's own reference.
      std::shared_ptr<const GpuPlan> plan = *it;
      plans_.erase(it);
      plans_.push_back(plan);
      return plan;
    }
  }
  std::shared_ptr<const GpuPlan> plan = build_gpu_plan(width, height, limits_);
  if (plan == nullptr) return nullptr;
  // Evicts only after a successful build. A caller still holding the evicted plan keeps it alive
  // through its shared pointer.
  if (plans_.size() == kCapacity) plans_.erase(plans_.begin());
  plans_.push_back(plan);
  return plan;
}

std::size_t GpuPlanCache::size() const {
  std::lock_guard lock(mu_);
  return plans_.size();
}

}  // namespace sift_simd::gpu
