/*
 * Checks the arithmetic and the settings behind the GPU path without creating a Vulkan context.
 * Device limits are made up by a helper and passed to the plan builder, which answers with a
 * complete layout of planes, constants and passes, or with null when the image does not fit.
 * Further tests cover buffer growth, workgroup counts and the plan cache that sits on top of the
 * builder. The settings tests feed environment values through a map and compare both the parsed
 * result and the log lines it caused.
 */
#include "sift_simd/gpu/gpu_plan.hpp"

#include <bit>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "sift_simd/gpu/gpu_run.hpp"
#include "sift_simd/gpu/vulkan_context.hpp"

namespace sift_simd::gpu {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Uses one number for both binding-related limits and the normal memory budget, so a refusal can
// be traced to the value a test varies.
DeviceLimits limits(std::uint64_t binding_bytes, std::uint32_t workgroups = 65535) {
  return DeviceLimits{kMemoryBudgetBytes, binding_bytes, binding_bytes, workgroups};
}

TEST(GpuPlanTest, LayoutNumbers) {
  struct Case {
    std::uint32_t w, h;
    std::uint32_t octaves;
    std::uint64_t plane_total;
    std::uint32_t first_octave_at;  // P(0) = 9 W0 H0 + R
  };
  // The 64 x 64 row by hand: the opening planes take 11 * 4096 = 45056 values. Six octaves from
  // 128 x 128 down to 4 x 4 hold 21840 pixels, times eleven planes 240240. Together that is
  // 285296.
  const Case cases[] = {
      {640, 480, 9, 21401435, 3379200},
      {1920, 1080, 10, 144459128, 9 * 1920 * 1080 + 1920 * 2160},
      {64, 64, 6, 285296, 9 * 64 * 64 + 64 * 128},
      {1, 1, 1, 9 + 2 + 44, 9 + 2},
  };
  for (const Case& c : cases) {
    const auto plan = build_gpu_plan(c.w, c.h, limits(std::uint64_t{1} << 31));
    ASSERT_NE(plan, nullptr) << c.w << "x" << c.h;
    EXPECT_EQ(plan->octaves.size(), c.octaves) << c.w;
    EXPECT_EQ(plan->plane_total, c.plane_total) << c.w;
    EXPECT_EQ(plan->octaves[0].gauss[0], c.first_octave_at) << c.w;
    EXPECT_EQ(plan->octaves[0].width, 2 * c.w);
    // 5 opening passes, 11 for octave 0 and 13 for every other octave.
    EXPECT_EQ(plan->passes.size(), 5 + 11 + 13 * (c.octaves - 1)) << c.w;
    // Octaves follow each other without gaps, eleven planes each, and end at the total.
    for (std::size_t o = 0; o + 1 < plan->octaves.size(); ++o) {
      const GpuOctave& a = plan->octaves[o];
      EXPECT_EQ(plan->octaves[o + 1].gauss[0], a.gauss[0] + 11 * a.width * a.height);
      // The five difference planes follow directly after the six Gaussian ones, which gives the
      // eleven planes per octave.
      EXPECT_EQ(a.dog[0], a.gauss[5] + a.width * a.height);
    }
    const GpuOctave& last = plan->octaves.back();
    EXPECT_EQ(plan->plane_total, last.gauss[0] + 11 * std::uint64_t{last.width} * last.height);
  }
  const auto vga = build_gpu_plan(640, 480, limits(std::uint64_t{1} << 31));
  // Octave 0 is 1280 x 960 and each later one halves it, rounding down. After eight halvings 1280
  // has become 5 and 960 has become 3 (15, 7, 3 at the end).
  EXPECT_EQ(vga->octaves.back().width, 5u);
  EXPECT_EQ(vga->octaves.back().height, 3u);
}

TEST(GpuPlanTest, ConstantTableOfOnePixel) {
  // 16 words of octave information, 256 table entries, 58 kernel values (7, 7, 9, 9, 11, 15) and
  // two doubling tables 1 -> 2 of 8 words each (two weights of 1, then two triples).
  const auto plan = build_gpu_plan(1, 1, limits(std::uint64_t{1} << 31));
  ASSERT_NE(plan, nullptr);
  const std::vector<std::uint32_t>& c = plan->consts;
  ASSERT_EQ(c.size(), 346u);
  // The table opens with the size of octave 0, which is 2 x 2 for a single pixel.
  EXPECT_EQ(c[0], 2u);
  EXPECT_EQ(c[1], 2u);
  // The 256 entries start at word 16 and map a grey value v to v / 255.
  EXPECT_EQ(std::bit_cast<float>(c[16 + 255]), 1.0f);
  EXPECT_EQ(std::bit_cast<float>(c[16 + 51]), 51.0f / 255.0f);
  // 16 + 256 + 58 = 330 is where the first doubling table starts. Its two weights come first, so
  // the triples begin at 332.
  const std::uint32_t taps_v = plan->passes[1].params.taps;
  EXPECT_EQ(taps_v, 16 + 256 + 58 + 2u);
  // The last number of each triple is the absolute word index of its weight, 330 and 331. Moving
  // any earlier section of the table shifts these values too.
  const std::uint32_t expect_v[6] = {0, 1, taps_v - 2, 0, 1, taps_v - 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c[taps_v + i], expect_v[i]) << i;
  EXPECT_EQ(std::bit_cast<float>(c[taps_v - 2]), 1.0f);
  // The second table starts at 338, its triples at 340, and it ends at 346, the size checked
  // above.
  EXPECT_EQ(plan->passes[2].params.taps, taps_v + 6 + 2);
  EXPECT_EQ(plan->passes[0].params.lut, 16u);
  EXPECT_EQ(plan->passes[3].params.klen, 7u);
}

TEST(GpuPlanTest, RefusalsByDeviceAndSize) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    DeviceLimits lim;
    bool fits;
  };
  // VGA needs 21401435 * 4 = 85605740 plane bytes, between 64 and 128 MiB. The 64 x 64 planes need
  // just 1141184 bytes, so the 16 MiB bound comes from another buffer. Its octave 0 is 128 wide,
  // hence 8 groups of 16.
  const Case cases[] = {
      {"VGA under 64 MiB bindings", 640, 480, limits(64 * kMiB), false},
      {"VGA under 128 MiB bindings", 640, 480, limits(128 * kMiB), true},
      {"1080p at its plane bytes", 1920, 1080, limits(577836512), true},
      {"1080p just below", 1920, 1080, limits(577836512 - 16), false},
      {"self-test size under 16 MiB", 64, 64, limits(16 * kMiB - 16), false},
      {"self-test size at 16 MiB", 64, 64, limits(16 * kMiB), true},
      {"zero width", 0, 10, limits(std::uint64_t{1} << 31), false},
      {"side of 2^31", std::uint32_t{1} << 31, 1, limits(std::uint64_t{1} << 40), false},
      {"too many plane values", 16384, 16384, limits(std::uint64_t{1} << 40), false},
      {"no workgroups", 64, 64, limits(64 * kMiB, 0), false},
      {"too few workgroups", 64, 64, limits(64 * kMiB, 7), false},
      {"just enough workgroups", 64, 64, limits(64 * kMiB, 8), true},
  };
  for (const Case& c : cases) EXPECT_EQ(build_gpu_plan(c.w, c.h, c.lim) != nullptr, c.fits) << c.name;
  // The bindings are generous here, so the memory budget alone can cause the refusal.
  DeviceLimits small_budget = limits(std::uint64_t{1} << 31);
  small_budget.memory_budget = 4 * 285296 + 4 * 1024 + kFirstCapacityBytes;  // below the 64 x 64 needs
  EXPECT_EQ(build_gpu_plan(64, 64, small_budget), nullptr);
}

TEST(GpuPlanTest, BufferGrowth) {
  struct Case {
    std::uint64_t capacity, request, limit;
    std::optional<std::uint64_t> grown;  // none: the limit error
  };
  // Growth takes the larger of the request and half again the old capacity, rounded up to 16: 1000
  // grows to 1500, then 1504. Under a limit of 1300 it falls back to 1296, the largest multiple of
  // 16 that fits and still covers the request of 1200.
  const Case cases[] = {
      {1048576, 2097152, std::uint64_t{1} << 30, 2097152},
      {16, 1000, std::uint64_t{1} << 30, 1008},
      {16, 20, std::uint64_t{1} << 30, 32},
      {4096, 100, 64, 4096},                       // fits already: never shrinks
      {1000, 1200, std::uint64_t{1} << 30, 1504},  // half again
      {1000, 1200, 1300, 1296},                    // held below the limit
      {16, 1300, 1300, std::nullopt},              // 1312 after rounding: over
  };
  for (const Case& c : cases) {
    const auto r = grown_capacity("cands", c.capacity, c.request, c.limit);
    if (c.grown) {
      EXPECT_EQ(r, *c.grown) << c.capacity << " " << c.request;
    } else {
      ASSERT_FALSE(r.has_value());
      // The message gives the requested size, not the rounded 1312. A fixed text is enough,
      // because one row of the table expects an error.
      EXPECT_EQ(r.error().text, "cands buffer requires 1300 bytes, device limit is 1300");
      EXPECT_EQ(r.error().kind, GpuError::Kind::BeyondLimits);
    }
  }
  EXPECT_EQ(next_power_of_two(70000), 131072u);
  // A value that is already a power of two stays as it is.
  EXPECT_EQ(next_power_of_two(131072), 131072u);
  EXPECT_EQ(next_power_of_two(131073), 262144u);
}

TEST(GpuPlanTest, DispatchLimits) {
  const auto pass = [](KernelId k, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
    return GpuPass{nx, ny, nz, {}, k};
  };
  // No passes need no groups, so even a limit of 0 is met.
  EXPECT_TRUE(check_dispatch_limits({}, 0));
  // 160 values in groups of 16 make 10 groups, the smallest limit that passes.
  const GpuPass blur = pass(KernelId::BlurH, 160, 16, 1);
  EXPECT_FALSE(check_dispatch_limits({&blur, 1}, 0));
  EXPECT_TRUE(check_dispatch_limits({&blur, 1}, 10));
  EXPECT_FALSE(check_dispatch_limits({&blur, 1}, 9));
  // Depth is not divided by a group size: five layers are five groups, which exceeds 4 although
  // width and height need one each.
  const GpuPass dog = pass(KernelId::Dog, 16, 16, 5);
  EXPECT_FALSE(check_dispatch_limits({&dog, 1}, 4));
  // 64-wide kernels spread g groups over rows of at most L: L = 4 holds up to 16 groups.
  const GpuPass refine_ok = pass(KernelId::Refine, 64 * 16, 1, 1);
  // One item more starts a 17th group, which no longer fits into 4 rows of 4.
  const GpuPass refine_over = pass(KernelId::Refine, 64 * 16 + 1, 1, 1);
  EXPECT_TRUE(check_dispatch_limits({&refine_ok, 1}, 4));
  EXPECT_FALSE(check_dispatch_limits({&refine_over, 1}, 4));
  // 321 items need 6 groups. With rows of at most 4 that becomes 4 x 2, so 8 groups run and the
  // last two have no items.
  EXPECT_EQ(workgroup_counts(pass(KernelId::Describe, 64 * 5 + 1, 1, 1), 4),
            (std::array<std::uint32_t, 3>{4, 2, 1}));
  EXPECT_EQ(workgroup_counts(pass(KernelId::Scan, 17, 33, 3), 100), (std::array<std::uint32_t, 3>{2, 3, 3}));
}

TEST(GpuPlanTest, CacheKeepsEightMostRecentSizes) {
  GpuPlanCache cache(limits(std::uint64_t{1} << 31));
  const auto first = cache.get(32, 32);
  EXPECT_EQ(cache.get(32, 32), first) << "one plan per size, shared";
  // A refusal is not stored: the size below stays at 1.
  EXPECT_EQ(cache.get(0, 5), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  // Seven new widths, 40 to 46, fill the cache to eight together with 32 x 32.
  for (std::uint32_t w = 40; w < 47; ++w) cache.get(w, 32);
  EXPECT_EQ(cache.size(), 8u);
  cache.get(32, 32);  // now the most recent: 40 x 32 is the oldest
  cache.get(50, 32);
  EXPECT_EQ(cache.size(), 8u);
  // Comparing pointers is meaningful because `first` keeps the old plan alive, so a rebuilt one
  // could not have the same address.
  EXPECT_EQ(cache.get(32, 32), first);
  const auto again = cache.get(40, 32);  // evicted, built anew
  EXPECT_NE(again, nullptr);
}

// Records the subsystem's log lines for one test.
class Lines {
 public:
  // Lines of every level are kept, so an unexpected message of any kind makes a comparison with
  // the expected list fail.
  Lines() {
    vandrelle::base::set_log_hook(
        [this](const vandrelle::base::LogLine& line) { lines_.push_back(std::string(line.text)); });
  }
  ~Lines() { vandrelle::base::reset_log_hook(); }
  std::vector<std::string> lines_;
};

using Env = std::map<std::string, std::string>;
// The map is copied into the closure, since callers pass temporaries. Unset and empty stay
// distinct, which the backend table relies on: an empty value warns, an unset one does not.
backend::EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
}

TEST(GpuSettingsTest, BackendSet) {
  const BackendSet all{true, true, true};
  struct Case {
    std::optional<std::string> value;
    BackendSet set;
    std::vector<std::string> warnings;
  };
  // Entries are trimmed, compared without regard to case, and skipped when blank. An unknown entry
  // warns but does not cancel the valid ones. If nothing remains, the default set is used with a
  // second warning.
  const Case cases[] = {
      {std::nullopt, all, {}},
      {" Vulkan , ,gl", {true, false, false}, {"ignoring unknown VANDRELLE_SIFT_WGPU_BACKENDS entry gl"}},
      {"gl",
       all,
       {"ignoring unknown VANDRELLE_SIFT_WGPU_BACKENDS entry gl",
        "VANDRELLE_SIFT_WGPU_BACKENDS=gl selects no backend, using the default"}},
      {"vk,MTL", {true, true, false}, {}},
      {"d3d12", {false, false, true}, {}},
      {"", all, {"VANDRELLE_SIFT_WGPU_BACKENDS= selects no backend, using the default"}},
  };
  for (const Case& c : cases) {
    Env env;
    if (c.value) env["VANDRELLE_SIFT_WGPU_BACKENDS"] = *c.value;
    // Created anew for each case and before the call, so the lines belong to this value alone.
    Lines log;
    EXPECT_EQ(read_backend_set(lookup(env)), c.set) << c.value.value_or("(unset)");
    EXPECT_EQ(log.lines_, c.warnings) << c.value.value_or("(unset)");
  }
}

TEST(GpuSettingsTest, SoftwareAdaptersAndFilter) {
  // Denial is a short list: unset, blank, "0", "off" and "false" in any case. Other values such as
  // "yes" count as permission.
  const std::pair<std::optional<std::string>, bool> allow[] = {
      {std::nullopt, false}, {"0", false}, {"", false},    {"  ", false}, {"OFF", false},
      {"False", false},      {"1", true},  {"true", true}, {"yes", true},
  };
  for (const auto& [value, allowed] : allow) {
    Env env;
    if (value) env["VANDRELLE_SIFT_WGPU_ALLOW_CPU"] = *value;
    EXPECT_EQ(read_allow_cpu(lookup(env)), allowed) << value.value_or("(unset)");
  }
  // The filter is trimmed and lowercased, and an unset variable gives an empty filter.
  EXPECT_EQ(read_adapter_filter(lookup({{"VANDRELLE_SIFT_WGPU_ADAPTER", "  LLVMpipe "}})), "llvmpipe");
  EXPECT_EQ(read_adapter_filter(lookup({})), "");
}

TEST(GpuSettingsTest, AdapterOrder) {
  const DeviceType types[] = {DeviceType::Cpu,         DeviceType::IntegratedGpu, DeviceType::Other,
                              DeviceType::DiscreteGpu, DeviceType::IntegratedGpu, DeviceType::VirtualGpu};
  // Discrete devices come first, then integrated, virtual, other and software ones. The two
  // integrated devices keep their original order, 1 before 4.
  EXPECT_EQ(adapter_order(types), (std::vector<std::size_t>{3, 1, 4, 5, 2, 0}));
}

TEST(GpuSettingsTest, DeviceErrorCellKeepsTheFirstError) {
  ErrorCell cell;
  EXPECT_FALSE(cell.get().has_value());
  cell.store("device lost (Unknown): vkQueueSubmit failed");
  cell.store("a later error");
  EXPECT_EQ(cell.get(), "device lost (Unknown): vkQueueSubmit failed");
  EXPECT_EQ(device_type_name(DeviceType::Cpu), "Cpu");
  EXPECT_EQ(device_type_name(DeviceType::DiscreteGpu), "DiscreteGpu");
}

TEST(GpuSettingsTest, SelfTestImage) {
  // The image has to stay identical on every machine, so single pixels are pinned. The values fit
  // a ramp of 60 + x + y / 2: the disc's centre at (20, 22) has 91 there, and 230 - 45.5 is
  // truncated to 184.
  const std::vector<std::uint8_t> px = self_test_pixels();
  ASSERT_EQ(px.size(), 4096u);
  EXPECT_EQ(px[0], 60);              // ramp start
  EXPECT_EQ(px[63 * 64 + 63], 154);  // 123 + 31.5, truncated
  EXPECT_EQ(px[22 * 64 + 20], 184);  // first disc's centre: 230 - (80 + 11) / 2
}

}  // namespace
}  // namespace sift_simd::gpu
