// The GPU path on a real Vulkan device: Mesa's CPU device (lavapipe) on machines without a GPU,
// allowed through VANDRELLE_SIFT_WGPU_ALLOW_CPU. The tests skip when no Vulkan device exists at
// all. CTest runs them under the Khronos validation layer; any validation message fails them.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "sift_simd/backend/messages.hpp"
#include "sift_simd/backend/runtime.hpp"
#include "sift_simd/gpu/vulkan_context.hpp"
#include "sift_simd/pipeline/cpu_pipeline.hpp"
#include "sift_simd/pipeline/extrema.hpp"
#include "sift_simd/pipeline/numeric.hpp"
#include "sift_simd/pipeline/scale_space.hpp"
#include "sift_simd/tests/kernel_levels.hpp"
#include "sift_simd/tests/test_images.hpp"

namespace sift_simd::gpu {
namespace {

using Env = std::map<std::string, std::string>;
// The map is captured by value, so the returned lookup keeps working after the temporary map of a
// call such as `lookup({{...}})` is gone. A name that is not in the map gives nullopt, which
// differs from a variable set to an empty string.
backend::EnvLookup lookup(Env env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
}

// Every warning of the subsystem (validation messages among them) during one test.
class Warnings {
 public:
  // The hook captures `this`, so the object has to stay at one address until the destructor takes
  // the hook out again.
  Warnings() {
    vandrelle::base::set_log_hook([this](const vandrelle::base::LogLine& line) {
      if (line.level != vandrelle::base::LogLevel::warning) return;
      // Extractions run on several threads in some tests, and a warning may be logged from any of
      // them, so the vector is guarded.
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(line.text));
    });
  }
  ~Warnings() {
    // The hook goes first: after this line no new text is appended while `lines_` is read and then
    // destroyed.
    vandrelle::base::reset_log_hook();
    EXPECT_TRUE(lines_.empty()) << "first warning: " << (lines_.empty() ? "" : lines_.front());
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One context for the whole suite: creating a device and compiling nine pipelines takes a while.
class GpuDeviceTest : public ::testing::Test {
 protected:
  // Creation happens before any test object exists, so the `warnings_` member cannot watch it and
  // a local recorder does. A failure is stored, not asserted, which lets SetUp choose between
  // skipping and failing for every test of the suite.
  static void SetUpTestSuite() {
    Warnings w;
    // Two slots, and software devices are permitted so that a machine without a GPU still runs the
    // suite.
    auto created = create_vulkan_sift_context(2, lookup({{"VANDRELLE_SIFT_WGPU_ALLOW_CPU", "1"}}));
    if (created) {
      context_ = *created;
    } else {
      init_error_ = created.error().text;
    }
  }
  // Drops the suite's reference while the process is still fully running. A static shared_ptr
  // would otherwise hold the device until static destruction.
  static void TearDownTestSuite() { context_.reset(); }
  void SetUp() override {
    // Only the text for "no adapter" leads to a skip. Any other creation error is a real failure
    // and is reported by every test of the fixture.
    if (!context_) {
      if (init_error_ == messages::kGpuNoAdapter) GTEST_SKIP() << "no Vulkan device on this machine";
      FAIL() << "GPU context: " << init_error_;
    }
  }
  static inline std::shared_ptr<VulkanSiftContext> context_;
  static inline std::string init_error_;
  // Constructed with the test object, before SetUp, and destroyed after the test body has
  // returned, so its check also covers warnings logged while the body's locals are torn down.
  Warnings warnings_;
};

// Picks the last entry of the runnable kernel sets, so the list must not be empty.
const pipeline::PipelineKernels& cpu_kernels() { return *sift_simd::testing::runnable_kernels().back(); }

// Tally of one comparison. `close_bytes` counts descriptor bytes over the pairs found, so its
// reference value is `pairs * kDescriptorBytes`, and `in_order` stays true when there are fewer
// than two pairs.
struct Pairing {
  std::size_t pairs = 0;
  std::size_t close_bytes = 0;
  bool in_order = true;
};

// Pairs GPU keypoints with the CPU's one to one (same size, position within 1e-3 px, angle within
// 0.1 degree), searching near the expected index since both lists are in the same order.
Pairing pair_keypoints(const SiftFeatures& cpu, const SiftFeatures& gpu) {
  Pairing p;
  // A GPU keypoint can serve as partner once. Without this, two CPU keypoints at nearly the same
  // place could both claim the same one and hide a lost keypoint.
  std::vector<bool> used(gpu.size(), false);
  std::size_t last = 0;
  for (std::size_t i = 0; i < cpu.size(); ++i) {
    const SiftFeaturePoint& a = cpu.keypoints[i];
    // The window is 16 indices to either side, cut at the ends of the GPU list: i = 20 with 30 GPU
    // keypoints gives 4 to 29. The test on i keeps the unsigned subtraction from wrapping. If the
    // GPU list is much shorter, lo can pass hi and the keypoint simply stays unpaired.
    const std::size_t lo = i > 16 ? i - 16 : 0, hi = std::min(gpu.size(), i + 17);
    for (std::size_t j = lo; j < hi; ++j) {
      const SiftFeaturePoint& b = gpu.keypoints[j];
      const float da = std::fabs(a.angle - b.angle);
      // Angles wrap at 360 degrees, so the shorter way round is compared: 359.95 and 0.02 differ
      // by 359.93 directly but by 0.07 across zero, and they pair.
      if (used[j] || std::fabs(a.x - b.x) > 1e-3f || std::fabs(a.y - b.y) > 1e-3f ||
          std::fabs(a.size - b.size) > 1e-3f || std::min(da, 360.0f - da) > 0.1f)
        continue;
      used[j] = true;
      // The first pair has no predecessor to compare with. Equality cannot occur, because `last`
      // is already marked as used.
      if (p.pairs > 0 && j < last) p.in_order = false;
      last = j;
      ++p.pairs;
      // Descriptors are compared after the keypoints have paired and do not influence the pairing.
      // A difference of up to 2 per byte still counts as close.
      const auto da_bytes = cpu.descriptor(i), db = gpu.descriptor(j);
      for (std::size_t k = 0; k < kDescriptorBytes; ++k)
        if (std::abs(int{da_bytes[k]} - int{db[k]}) <= 2) ++p.close_bytes;
      // The first match in the window is taken, not the nearest one, which the tight tolerances
      // make acceptable.
      break;
    }
  }
  return p;
}

struct Image {
  std::string name;
  cv::Mat mat;
};

// Inputs for the comparison with the CPU: flat areas with hard edges, noise, natural texture, and
// sizes that are tiny or only three rows high, where borders dominate.
std::vector<Image> differential_images() {
  cv::Mat checker(96, 128, CV_8UC1);
  // Cells are 12 pixels wide: (12, 0) gives 1 + 0, odd, so 220, while (12, 12) gives 1 + 1, even,
  // so 30.
  for (int y = 0; y < checker.rows; ++y)
    for (int x = 0; x < checker.cols; ++x)
      checker.at<std::uint8_t>(y, x) = ((x / 12 + y / 12) % 2) != 0 ? 220 : 30;
  // The Mat built over this vector does not own the pixels, and the vector dies with the function.
  // The clone() below gives the returned image its own memory, and the const_cast merely satisfies
  // the Mat constructor.
  const std::vector<std::uint8_t> self = self_test_pixels();
  return {
      {"self-test", cv::Mat(64, 64, CV_8UC1, const_cast<std::uint8_t*>(self.data())).clone()},
      {"checkerboard", checker},
      {"noise", sift_simd::testing::noise_image(97, 61, 5)},
      {"natural", sift_simd::testing::natural_image(320, 240, 11)},
      {"7x5", sift_simd::testing::noise_image(7, 5, 3)},
      {"1001x3", sift_simd::testing::noise_image(1001, 3, 4)},
  };
}

TEST_F(GpuDeviceTest, DescribesTheDevice) {
  const std::string d = context_->description();
  EXPECT_NE(d.find(" (Vulkan, "), std::string::npos) << d;
  // llvmpipe renders on the CPU, so the device type shown at the end must say so. Other device
  // names are checked for the common part of the format alone.
  if (d.starts_with("llvmpipe")) {
    EXPECT_TRUE(d.ends_with(") (Vulkan, Cpu)")) << d;
  }
  EXPECT_EQ(context_->max_slots(), 2u);
  EXPECT_GE(context_->slots_created(), 1u) << "the self-test's slot stays in the pool";
}

// Runs each image through the GPU with a trace and rebuilds the same stages with the CPU kernels.
// Scale space and candidates must agree exactly, while the later stages are compared within
// tolerances.
TEST_F(GpuDeviceTest, ScaleSpaceAndCandidatesEqualTheCpuBitForBit) {
  for (const Image& img : differential_images()) {
    SCOPED_TRACE(img.name);
    const GreyImage view = sift_simd::testing::view_of(img.mat);
    // The options hold a plain pointer to the trace, so it has to outlive the run. The run fills
    // in the planes and candidates read below.
    RunOptions::Trace trace;
    RunOptions options;
    options.trace = &trace;
    const auto gpu = context_->run(view, options);
    ASSERT_TRUE(gpu.has_value()) << gpu.error().text;
    // The plan supplies the offsets at which each octave's planes start inside `trace.planes`,
    // counted in floats.
    const auto plan = context_->plans().get(view.width, view.height);
    ASSERT_NE(plan, nullptr);
    const std::vector<pipeline::Octave> octaves = pipeline::build_octaves(cpu_kernels(), view);
    ASSERT_EQ(octaves.size(), plan->octaves.size());
    std::vector<Cand> cpu_cands;
    for (std::uint32_t o = 0; o < octaves.size(); ++o) {
      const pipeline::Octave& oc = octaves[o];
      const GpuOctave& g = plan->octaves[o];
      ASSERT_EQ(oc.width, g.width);
      const std::size_t n = std::size_t{oc.width} * oc.height;
      // memcmp over 4 * n bytes is stricter than comparing floats: it tells -0 from +0, so a
      // different sign of zero already fails.
      for (int k = 0; k < 6; ++k)
        EXPECT_EQ(std::memcmp(oc.gauss[k].data(), trace.planes.data() + g.gauss[k], 4 * n), 0)
            << "octave " << o << " gauss " << k;
      for (int s = 0; s < 5; ++s)
        EXPECT_EQ(std::memcmp(oc.dog[s].data(), trace.planes.data() + g.dog[s], 4 * n), 0)
            << "octave " << o << " dog " << s;
      // Octaves are scanned in rising order and appended, so the list grows in the order the
      // sorted GPU candidates are compared with.
      for (const pipeline::Candidate& c : pipeline::scan_octave_extrema(cpu_kernels(), oc, o))
        cpu_cands.push_back(Cand{c.octave, c.scale, c.y, c.x});
    }
    // The GPU list is sorted by (octave, scale, y, x), whereas the CPU list is left as it was
    // scanned. The comparison by index therefore also checks that the CPU scan delivers this
    // order.
    auto key = [](const Cand& c) { return std::tuple(c.octave, c.scale, c.y, c.x); };
    std::sort(trace.candidates.begin(), trace.candidates.end(),
              [&](const Cand& a, const Cand& b) { return key(a) < key(b); });
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(trace.candidates.size(), cpu_cands.size());
    for (std::size_t i = 0; i < cpu_cands.size(); ++i)
      EXPECT_EQ(key(trace.candidates[i]), key(cpu_cands[i])) << i;

    // Refinement, orientation and descriptors use polynomial exp/atan2/sincos on the GPU.
    const SiftFeatures cpu = pipeline::run_pipeline(cpu_kernels(), view);
    ASSERT_EQ(gpu->descriptors.size(), gpu->size() * kDescriptorBytes);
    const Pairing p = pair_keypoints(cpu, *gpu);
    // Dividing by the longer list makes lost and surplus keypoints count alike.
    const std::size_t most = std::max(cpu.size(), gpu->size());
    // Integer form of "at least 99 percent". With 250 keypoints 248 pairs pass (24800 >= 24750)
    // and 247 do not. Below 100 keypoints every one has to pair: 98 of 99 gives 9800 against 9801.
    // Two empty lists pass.
    EXPECT_GE(p.pairs * 100, most * 99) << p.pairs << " pairs of " << cpu.size() << " / " << gpu->size();
    EXPECT_GE(p.close_bytes * 100, p.pairs * kDescriptorBytes * 99);
    EXPECT_TRUE(p.in_order);
  }
}

// Takes one run at default capacities as the reference, then repeats it unchanged and with buffers
// that are too small at first. Every result must be identical to the reference, bytes of the
// descriptors included.
TEST_F(GpuDeviceTest, RunsAreDeterministicAndSmallCapacitiesGrow) {
  const cv::Mat img = sift_simd::testing::natural_image(320, 240, 12);
  const GreyImage view = sift_simd::testing::view_of(img);
  const auto first = context_->run(view);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  // More than 40 keypoints guarantee that the capacities of 4 and 8 below are really exceeded.
  // With a poorer image the growth path would not be entered.
  ASSERT_GT(first->size(), 40u);
  const auto again = context_->run(view);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->keypoints, first->keypoints);
  EXPECT_EQ(again->descriptors, first->descriptors);
  struct Case {
    std::uint32_t candidates, keypoints;
  };
  // Too few candidates, too few keypoints, then both, so each counter overflows alone and together
  // with the other.
  for (const Case c : {Case{8, 131072}, Case{65536, 8}, Case{4, 4}}) {
    RunOptions::Trace trace;
    RunOptions options{c.candidates, c.keypoints, &trace};
    const auto grown = context_->run(view, options);
    ASSERT_TRUE(grown.has_value()) << grown.error().text;
    // More than one submission is the proof that detection was repeated after growing. Equal
    // results alone would not show it.
    EXPECT_GT(trace.detection_submissions, 1u) << c.candidates << "/" << c.keypoints;
    EXPECT_EQ(grown->keypoints, first->keypoints) << c.candidates << "/" << c.keypoints;
    EXPECT_EQ(grown->descriptors, first->descriptors);
  }
}

TEST_F(GpuDeviceTest, ImagesWithoutAPlanAreRefusedWithoutDisablingTheGpu) {
  // A default GreyImage stands for the empty image, for which no plan can be built.
  const GreyImage empty{};
  const auto r = context_->run(empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "image does not fit the GPU memory budget");
  EXPECT_EQ(r.error().kind, GpuError::Kind::BeyondLimits);
  // The refusal concerns this image alone, so the device stays in use for others, as the 64 x 64
  // query below confirms.
  EXPECT_FALSE(r.error().disables_gpu());
  EXPECT_FALSE(context_->plan_fits(0, 3));
  EXPECT_TRUE(context_->plan_fits(64, 64));
}

TEST_F(GpuDeviceTest, OneSlotServesConcurrentExtractionsInTurn) {
  // A context of its own, because the shared one has two slots and would not force the threads to
  // queue.
  auto created = create_vulkan_sift_context(0, lookup({{"VANDRELLE_SIFT_WGPU_ALLOW_CPU", "on"}}));
  ASSERT_TRUE(created.has_value()) << created.error().text;
  const std::shared_ptr<VulkanSiftContext> one = *created;
  EXPECT_EQ(one->max_slots(), 1u) << "a slot count of 0 counts as 1";
  // Two different sizes make the single slot change plans between runs, so data left over from the
  // other image would show up as a mismatch.
  const cv::Mat a = sift_simd::testing::natural_image(160, 120, 1);
  const cv::Mat b = sift_simd::testing::natural_image(200, 100, 2);
  // Both references are computed before any thread starts, so they come from runs without
  // competition.
  const auto ra = one->run(sift_simd::testing::view_of(a));
  const auto rb = one->run(sift_simd::testing::view_of(b));
  ASSERT_TRUE(ra && rb);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // Four threads with two rounds each make eight runs, alternating between the images by parity.
  // `t` is captured by value since the loop variable changes while the threads run. Mismatches are
  // counted atomically and asserted after the join.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const cv::Mat& img = t % 2 == 0 ? a : b;
      const auto& expected = t % 2 == 0 ? *ra : *rb;
      for (int round = 0; round < 2; ++round) {
        const auto r = one->run(sift_simd::testing::view_of(img));
        if (!r || r->keypoints != expected.keypoints || r->descriptors != expected.descriptors) ++mismatches;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Still one slot after eight competing runs: the threads waited for it instead of adding
  // another.
  EXPECT_EQ(one->slots_created(), 1u);
}

TEST_F(GpuDeviceTest, RuntimeRoutesToTheDeviceAndReportsIt) {
  const backend::EnvLookup env = lookup({{"VANDRELLE_SIFT_WGPU_ALLOW_CPU", "1"}});
  // The factory captures `env` by reference, so `env` is declared before the runtime and outlives
  // it. It converts the concrete context, or its error, to the result type the runtime expects.
  backend::SiftRuntime rt(backend::RuntimeDeps{env, backend::detect_cpu_features, [&](std::uint32_t slots) {
                                                 auto c = create_vulkan_sift_context(slots, env);
                                                 if (!c)
                                                   return backend::GpuContextResult(
                                                       std::unexpected(c.error()));
                                                 return backend::GpuContextResult(std::move(*c));
                                               }});
  const auto status = rt.gpu_status();
  ASSERT_TRUE(status.has_value()) << status.error().text;
  EXPECT_EQ(*status, context_->description());
  const cv::Mat big = sift_simd::testing::natural_image(256, 256, 3);
  const cv::Mat narrow = sift_simd::testing::natural_image(255, 256, 3);
  // A reason of 0 means the GPU takes the image, other values keep it on the CPU. One column less
  // (65280 pixels instead of 65536) is enough to change the answer under Auto.
  EXPECT_EQ(rt.route_reason(sift_simd::testing::view_of(big), SiftRouteHint::Auto), 0);
  EXPECT_NE(rt.route_reason(sift_simd::testing::view_of(narrow), SiftRouteHint::Auto), 0);
  EXPECT_NE(rt.route_reason(sift_simd::testing::view_of(big), SiftRouteHint::CpuOnly), 0);
  const SiftFeatures f = rt.extract(sift_simd::testing::view_of(big), SiftRouteHint::Auto);
  const auto direct = context_->run(sift_simd::testing::view_of(big));
  ASSERT_TRUE(direct.has_value());
  // Exact equality with a direct run is the evidence for the GPU, since CPU results are expected
  // to agree within tolerances only.
  EXPECT_EQ(f.keypoints, direct->keypoints) << "served by the GPU";
}

// Does not use the fixture, as it creates contexts under its own settings and expects them to be
// refused.
TEST(GpuAdapterTest, SoftwareDevicesNeedPermission) {
  // Without VANDRELLE_SIFT_WGPU_ALLOW_CPU a machine whose devices are all software ones has no
  // adapter; the adapter filter can also rule every device out.
  auto instance = VulkanInstance::create();
  if (!instance) GTEST_SKIP() << instance.error().text;
  const auto adapters = (*instance)->adapters();
  // all_of is true for an empty list, so an instance that reports no device at all also takes the
  // branch below and must give the same error.
  const bool only_software = std::all_of(adapters.begin(), adapters.end(),
                                         [](const AdapterInfo& a) { return a.type == DeviceType::Cpu; });
  if (only_software) {
    const auto r = create_vulkan_sift_context(1, lookup({}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, messages::kGpuNoAdapter);
    EXPECT_EQ(r.error().kind, GpuError::Kind::NoDevice);
  }
  // Software devices are permitted here, so the refusal has to come from the name filter.
  const auto filtered = create_vulkan_sift_context(
      1, lookup({{"VANDRELLE_SIFT_WGPU_ALLOW_CPU", "1"}, {"VANDRELLE_SIFT_WGPU_ADAPTER", "no such device"}}));
  ASSERT_FALSE(filtered.has_value());
  EXPECT_EQ(filtered.error().text, messages::kGpuNoAdapter);
  EXPECT_EQ(filtered.error().kind, GpuError::Kind::NoDevice);
  // Naming another backend leaves Vulkan out of the set, which must look the same to the caller as
  // a machine without an adapter.
  const auto no_vulkan = create_vulkan_sift_context(
      1, lookup({{"VANDRELLE_SIFT_WGPU_ALLOW_CPU", "1"}, {"VANDRELLE_SIFT_WGPU_BACKENDS", "metal"}}));
  ASSERT_FALSE(no_vulkan.has_value());
  EXPECT_EQ(no_vulkan.error().text, messages::kGpuNoAdapter);
  EXPECT_EQ(no_vulkan.error().kind, GpuError::Kind::NoDevice);
}

}  // namespace
}  // namespace sift_simd::gpu

namespace sift_simd::gpu {
namespace {

// The kernels' own exp, atan2, sine and cosine against the C library, and the rounding and
// conversion rules at their edges, run on the device through the probe kernel.
TEST_F(GpuDeviceTest, NumericHelpersAgainstTheCLibrary) {
  // NaN and the infinities feed the conversion edges. The checks below exclude them from the
  // helpers for which no result is specified.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<float, float>> inputs = {
      {0.0f, 0.0f},  {-88.0f, -0.0f}, {-1.0f, 1.0f},    {-0.5f, -1.0f}, {-87.0f, 0.3f},    {-12.5f, -2.0f},
      {2.5f, 1e-3f}, {-2.5f, 4.0f},   {6.2831f, -3.0f}, {3.1f, 0.7f},   {1.5707964f, 2.f}, {4.7f, -4.7f},
      {nan, 1.0f},   {inf, 0.0f},     {-inf, 5.0f},     {3e9f, 1.0f},   {-3e9f, -1.0f},    {999.6f, 0.5f},
  };
  // The bits are passed on unchanged, two words per input, which preserves -0 and NaN on the way
  // to the device.
  std::vector<std::uint32_t> words;
  for (const auto& [x, y] : inputs) {
    words.push_back(std::bit_cast<std::uint32_t>(x));
    words.push_back(std::bit_cast<std::uint32_t>(y));
  }
  auto slot = context_->acquire_slot();
  ASSERT_TRUE(slot.has_value()) << slot.error().text;
  GpuSlotOps& s = **slot;
  const auto n = static_cast<std::uint32_t>(inputs.size());
  // The probe writes eight floats per input into the planes, so n inputs need 8 * n plane values
  // and 2 * n input words. The buffers for later stages are not used.
  ASSERT_TRUE(s.ensure_capacities(SlotSizes{8 * std::uint64_t{n}, words.size(), 0, 0, 0, 0, 0}));
  ASSERT_TRUE(s.write_input(words));
  GpuPass probe{n, 1, 1, {}, KernelId::Probe};
  probe.params.count = n;
  ASSERT_TRUE(s.run_passes(std::span<const GpuPass>(&probe, 1)));
  const auto out = s.read_planes(8 * std::uint64_t{n});
  // Returned before the result is asserted, so a failed read does not keep the slot from the pool.
  context_->release_slot(std::move(*slot));
  ASSERT_TRUE(out.has_value());
  // The tolerance is relative for values above 1 in magnitude and absolute below: at rel = 1e-6 a
  // wanted 3.14 allows 3.14e-6, a wanted 0.001 still allows 1e-6. A NaN from the device fails,
  // because the comparison is false.
  const auto near = [](float got, float want, float rel) {
    return std::fabs(got - want) <= rel * std::max(1.0f, std::fabs(want));
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto [x, y] = inputs[i];
    // Layout per input: exp(x), atan2(y, x), sin(x), cos(x), rounded x, x converted to a 32-bit
    // integer, and x truncated into 0 to 1000. The eighth value is not checked.
    const float* r = out->data() + 8 * i;
    SCOPED_TRACE(::testing::Message() << "x=" << x << " y=" << y);
    // exp is checked for arguments up to zero; below -87 the expected result is exactly 0 instead
    // of the C library's tiny value.
    if (std::isfinite(x) && x <= 0.0f) {
      EXPECT_TRUE(near(r[0], x < -87.0f ? 0.0f : std::exp(x), 4e-7f)) << r[0] << " vs " << std::exp(x);
    }
    if (std::isfinite(x) && std::fabs(x) < 1e3f) {
      // Only y < 0 flips the sign: -0 counts as +0, unlike the C library.
      const float want = std::atan2(y == 0.0f ? 0.0f : y, x);
      EXPECT_TRUE(near(r[1], want, 1e-6f)) << r[1] << " vs " << want;
    }
    // Sine and cosine are checked over one turn from zero. The comparison is false for NaN, which
    // skips it without a separate test.
    if (x >= 0.0f && x < 6.2832f) {
      EXPECT_TRUE(near(r[2], std::sin(x), 1e-6f)) << r[2];
      EXPECT_TRUE(near(r[3], std::cos(x), 1e-6f)) << r[3];
    }
    // Infinities stay in this check, as rounding leaves them unchanged and equal infinities
    // compare equal.
    if (!std::isnan(x)) {
      EXPECT_EQ(r[4], std::round(x));
    }
    // NaN is expected to become 0. The integer is turned back into a float because the probe
    // returns floats.
    const float sat = std::isnan(x) ? 0.0f : static_cast<float>(pipeline::f2i_sat<std::int32_t>(x));
    EXPECT_EQ(r[5], sat);
    // Examples: 999.6 gives 999, 3e9 and +inf give 1000, -2.5 gives 0. Writing `!(x > 0.0f)` sends
    // zero and negatives down the same path.
    const float clamped = std::isnan(x) || !(x > 0.0f) ? 0.0f : x >= 1000.0f ? 1000.0f : std::trunc(x);
    EXPECT_EQ(r[6], clamped);
  }
  // The edges the kernels rely on, exactly.
  EXPECT_EQ((*out)[0], 1.0f) << "exp_f(0)";
  EXPECT_EQ((*out)[8], 0.0f) << "exp_f(-88)";
  EXPECT_EQ((*out)[1], 0.0f) << "atan2_f(0, 0)";
  // Indices are 8 * input + output, so 8 * 3 + 1 is the atan2 of the fourth pair (-0.5, -1).
  EXPECT_EQ((*out)[8 * 3 + 1], std::atan2(-1.0f, -0.5f));
  EXPECT_EQ((*out)[8 * 1 + 1], std::numbers::pi_v<float>) << "atan2_f(-0, x < 0) is pi, not -pi";
  // A tie separates the rounding rules: away from zero gives 3, to even would give 2.
  EXPECT_EQ((*out)[8 * 6 + 4], 3.0f) << "round_away(2.5)";
  EXPECT_EQ((*out)[8 * 7 + 4], -3.0f) << "round_away(-2.5)";
}

}  // namespace
}  // namespace sift_simd::gpu

namespace sift_simd::gpu {
namespace {

// A device error (a validation error, a lost device) fails every later run on the device, and
// the runtime then switches the GPU off for the process and answers from the CPU.
TEST_F(GpuDeviceTest, DeviceErrorFailsRunsAndSwitchesTheGpuOff) {
  // Forcing the GPU backend is what makes Auto choose it for a 120 x 100 image, which is far
  // smaller than the 255 x 256 one that Auto leaves to the CPU without this setting.
  const backend::EnvLookup env =
      lookup({{"VANDRELLE_SIFT_WGPU_ALLOW_CPU", "1"}, {"VANDRELLE_SIFT_BACKEND", "gpu"}});
  // A second reference to the runtime's context, through which the test reaches the device. The
  // suite's shared context is left alone, since the stored error is permanent.
  std::shared_ptr<VulkanSiftContext> doomed;
  backend::SiftRuntime rt(backend::RuntimeDeps{env, backend::detect_cpu_features, [&](std::uint32_t slots) {
                                                 auto c = create_vulkan_sift_context(slots, env);
                                                 if (!c)
                                                   return backend::GpuContextResult(
                                                       std::unexpected(c.error()));
                                                 // Copied before the move in the next statement
                                                 // empties `c`.
                                                 doomed = *c;
                                                 return backend::GpuContextResult(std::move(*c));
                                               }});
  const cv::Mat img = sift_simd::testing::natural_image(120, 100, 6);
  const GreyImage view = sift_simd::testing::view_of(img);
  // Also ensures that the runtime has called its factory, so `doomed` is set from here on.
  ASSERT_EQ(rt.route_reason(view, SiftRouteHint::Auto), 0);
  ASSERT_NE(doomed, nullptr);
  // Puts the error where a real device fault would be recorded. The cell keeps its first error, so
  // later runs on this device report this text, prefixed with "Vulkan: ".
  doomed->device().errors().store("device lost (Unknown): injected by the test");
  const auto direct = doomed->run(view);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().text, "Vulkan: device lost (Unknown): injected by the test");
  EXPECT_EQ(direct.error().kind, GpuError::Kind::DeviceFault);
  EXPECT_TRUE(direct.error().disables_gpu());

  std::vector<std::string> warnings;
  // The fixture's recorder fails a test on any warning, so the expected one is collected by a hook
  // of this test's own.
  vandrelle::base::set_log_hook([&](const vandrelle::base::LogLine& line) {
    if (line.level == vandrelle::base::LogLevel::warning) warnings.push_back(std::string(line.text));
  });
  // The caller gets features, not an error: the runtime meets the fault, logs it once and computes
  // the image on the CPU.
  const SiftFeatures f = rt.extract(view, SiftRouteHint::Auto);
  // The hook refers to the local vector, so it is removed before the checks and before the vector
  // goes out of scope.
  vandrelle::base::reset_log_hook();
  EXPECT_EQ(f.keypoints, rt.run_cpu(rt.settings().cpu_path, view).keypoints) << "answered by the CPU";
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("injected by the test"), std::string::npos) << warnings[0];
  // From now on the status names the disabled device instead of repeating the fault, and Auto
  // stops choosing the GPU.
  const auto status = rt.gpu_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, doomed->description() + " was disabled after a runtime failure");
  EXPECT_EQ(status.error().kind, GpuError::Kind::Disabled);
  EXPECT_NE(rt.route_reason(view, SiftRouteHint::Auto), 0);
}

}  // namespace
}  // namespace sift_simd::gpu

namespace sift_simd::gpu {
namespace {

// Reads that the prefetch of the last submission does not cover go to the device directly (an
// image with more than 8192 keypoints takes this path), with the same bytes.
TEST_F(GpuDeviceTest, DirectReadBacksMatchThePrefetch) {
  const cv::Mat img = sift_simd::testing::natural_image(256, 192, 14);
  const GreyImage view = sift_simd::testing::view_of(img);
  const auto plan = context_->plans().get(view.width, view.height);
  ASSERT_NE(plan, nullptr);
  // The slot is held for the whole test, because its buffers are read again after the extraction
  // has finished.
  auto slot = context_->acquire_slot();
  ASSERT_TRUE(slot.has_value()) << slot.error().text;
  GpuSlotOps& s = **slot;
  const auto result = run_sift_gpu_on_slot(s, *plan, view, RunOptions{});
  ASSERT_TRUE(result.has_value()) << result.error().text;
  const auto k = static_cast<std::uint32_t>(result->size());
  ASSERT_GT(k, 10u);
  // The descriptor pass prefetched descriptors only: the keypoint records come from `kps`.
  auto records = s.read_keypoints(k);
  ASSERT_TRUE(records.has_value());
  // The records lie in the buffer in the order the device wrote them. Sorting by candidate
  // position and then peak reproduces the order of the result, so both can be compared by index.
  std::sort(records->begin(), records->end(), [](const RawKeypoint& a, const RawKeypoint& b) {
    return std::tie(a.octave, a.cand_scale, a.cand_y, a.cand_x, a.peak) <
           std::tie(b.octave, b.cand_scale, b.cand_y, b.cand_x, b.peak);
  });
  for (std::uint32_t i = 0; i < k; ++i) {
    // Device coordinates refer to the doubled image of octave 0, so they are halved for the
    // result: 101 becomes 50.5. The angle needs no conversion.
    EXPECT_EQ((*records)[i].x * 0.5f, result->keypoints[i].x) << i;
    EXPECT_EQ((*records)[i].angle, result->keypoints[i].angle) << i;
  }
  // A write forgets the prefetch: the descriptors are then copied from `desc` again.
  ASSERT_TRUE(s.write_counters(0, 0));
  // A descriptor takes 32 words, four bytes in each. The descriptors already lie in result order
  // and are not sorted here.
  const auto words = s.read_descriptor_words(32 * std::uint64_t{k});
  ASSERT_TRUE(words.has_value());
  // Bytes are packed lowest first: word 33, byte 2 is byte 134 of the result, that is byte 6 of
  // the second descriptor.
  for (std::size_t i = 0; i < words->size(); ++i)
    for (std::size_t b = 0; b < 4; ++b)
      ASSERT_EQ(((*words)[i] >> (8 * b)) & 0xFF, result->descriptors[4 * i + b]) << i;
  // A write larger than its buffer is refused.
  const std::vector<std::uint32_t> too_many(plan->input_words() + 1024 * 1024, 0);
  // The 1024 * 1024 extra words give a wide margin, because a buffer may have more capacity than
  // this plan needs.
  const auto refused = s.write_input(too_many);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "write exceeds buffer input");
  context_->release_slot(std::move(*slot));
}

}  // namespace
}  // namespace sift_simd::gpu
