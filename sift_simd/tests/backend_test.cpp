/*
 * Checks the backend layer from environment settings up to whole extractions. Settings, processor
 * features and GPU are injected as a map, a CpuFeatures value and a FakeGpu, and the tests then
 * compare answers, call counters and captured log lines. The runtime tests build their own
 * SiftRuntime, since it remembers its settings and a failed GPU, while the public API tests go
 * through the process-wide one. LogCapture replaces the process-wide log hook, so one capture has
 * to end before the next begins. Tests that compare pipeline results run real kernels and
 * therefore depend on what this processor supports.
 */
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "sift_simd/backend/env.hpp"
#include "sift_simd/backend/messages.hpp"
#include "sift_simd/backend/reference_sift.hpp"
#include "sift_simd/backend/runtime.hpp"
#include "sift_simd/backend/settings.hpp"
#include "sift_simd/backend/simd_level.hpp"
#include "sift_simd/pipeline/cpu_pipeline.hpp"
#include "sift_simd/tests/kernel_levels.hpp"
#include "sift_simd/tests/test_images.hpp"

namespace sift_simd::backend {
namespace {

using Env = std::map<std::string, std::string>;
using Status = std::expected<std::string, GpuError>;

Status failed(GpuError error) { return std::unexpected(std::move(error)); }

// Copies the map into the closure: RuntimeFixture::make passes a parameter that is gone once it
// returns, while the runtime keeps the lookup.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Collects the log lines of one test; removes itself at the end.
class LogCapture {
 public:
  LogCapture() {
    // The hook may be called from several threads at once, hence the lock inside. It holds this,
    // so the object must stay in place until the destructor resets the hook.
    vandrelle::base::set_log_hook([this](const vandrelle::base::LogLine& line) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(line.target, "sift_simd::backend");
      lines_.push_back({line.level, std::string(line.text)});
    });
  }
  ~LogCapture() { vandrelle::base::reset_log_hook(); }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [level, text] : lines_)
      if (level == vandrelle::base::LogLevel::warning) out.push_back(text);
    return out;
  }
  std::vector<std::string> infos() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [level, text] : lines_)
      if (level == vandrelle::base::LogLevel::notice) out.push_back(text);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<vandrelle::base::LogLevel, std::string>> lines_;
};

// Cases start from the full set and clear one flag, so a changed level can be traced to that flag.
// The set is a claim, not a detection: a runtime given it may pick AVX-512 kernels this machine
// lacks.
CpuFeatures all_features() {
  CpuFeatures f;
  for (bool* b :
       {&f.sse3, &f.ssse3, &f.sse41, &f.sse42, &f.popcnt, &f.avx, &f.avx2, &f.bmi1, &f.bmi2, &f.fma, &f.lzcnt,
        &f.avx512f, &f.avx512bw, &f.avx512cd, &f.avx512dq, &f.avx512vl, &f.os_avx, &f.os_avx512})
    *b = true;
  return f;
}

TEST(MessagesTest, Catalogue) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {messages::kLogTarget, "sift_simd::backend"},
      {messages::kRoutingLine, "SIFT routing: default {}, CPU path {}, kill switch {}"},
      {messages::kUnknownBackend, "unknown {}={}, using auto"},
      {messages::kInvalidUnsigned, "ignoring invalid {}={}"},
      {messages::kUnknownSimdLevel, "unknown {}={}, using the best SIMD level"},
      {messages::kGpuDisabled, "{} was disabled after a runtime failure"},
  };
  for (const auto& [actual, expected] : table) EXPECT_EQ(actual, expected);
}

TEST(SettingsTest, KillSwitchAndBackendChoice) {
  struct Case {
    Env env;
    bool kill;
    SiftBackendChoice choice;
    std::vector<std::string> warnings;
  };
  // Values are trimmed and matched without regard to case; "no" is not among the off words. A
  // blank backend means Auto without a warning, whereas an unknown one also gives Auto but warns
  // with the trimmed, lower-case text, as " Metal " does.
  const Case cases[] = {
      {{}, false, SiftBackendChoice::Auto, {}},
      {{{"VANDRELLE_SIFT_SIMD", "  OFF \t"}}, true, SiftBackendChoice::Auto, {}},
      {{{"VANDRELLE_SIFT_SIMD", "false"}}, true, SiftBackendChoice::Auto, {}},
      {{{"VANDRELLE_SIFT_SIMD", "0"}}, true, SiftBackendChoice::Auto, {}},
      {{{"VANDRELLE_SIFT_SIMD", "no"}}, false, SiftBackendChoice::Auto, {}},
      {{{"VANDRELLE_SIFT_SIMD", "1"}}, false, SiftBackendChoice::Auto, {}},
      {{{"VANDRELLE_SIFT_BACKEND", "AVX512"}}, false, SiftBackendChoice::Simd, {}},
      {{{"VANDRELLE_SIFT_BACKEND", " cpu "}}, false, SiftBackendChoice::Simd, {}},
      {{{"VANDRELLE_SIFT_BACKEND", "GPU"}}, false, SiftBackendChoice::Gpu, {}},
      {{{"VANDRELLE_SIFT_BACKEND", "wgpu"}}, false, SiftBackendChoice::Gpu, {}},
      {{{"VANDRELLE_SIFT_BACKEND", "Original"}}, false, SiftBackendChoice::Original, {}},
      {{{"VANDRELLE_SIFT_BACKEND", "scalar"}}, false, SiftBackendChoice::Original, {}},
      {{{"VANDRELLE_SIFT_BACKEND", "   "}}, false, SiftBackendChoice::Auto, {}},
      {{{"VANDRELLE_SIFT_BACKEND", " Metal "}},
       false,
       SiftBackendChoice::Auto,
       {"unknown VANDRELLE_SIFT_BACKEND=metal, using auto"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    const SiftSettings s = read_sift_config(lookup(c.env), SimdLevel::Avx2);
    EXPECT_EQ(s.kill_switch, c.kill);
    EXPECT_EQ(s.choice, c.choice);
    // The path follows the level passed in, whatever the backend variable says: even AVX512
    // selects only the Simd choice and leaves Avx2 here.
    EXPECT_EQ(s.cpu_path, SiftBackend::Avx2);
    EXPECT_EQ(log.warnings(), c.warnings);
  }
}

TEST(SettingsTest, UnsignedVariables) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t min_pixels;
    std::uint32_t slots;
    bool warns;
  };
  // Both variables get the same text but treat it differently: slots are limited to 1 to 16, while
  // the pixel minimum takes the full 64-bit range. So 0 gives 0 and 1, 64 gives 64 and 16, and
  // 2^64 overflows and falls back to the defaults 65536 and 2.
  const Case cases[] = {
      {std::nullopt, 65536, 2, false},
      {"+1000", 1000, 16, false},
      {" 5 ", 5, 5, false},
      {"0", 0, 1, false},
      {"64", 64, 16, false},
      {"18446744073709551615", UINT64_MAX, 16, false},
      {"18446744073709551616", 65536, 2, true},
      {"-5", 65536, 2, true},
      {"1e6", 65536, 2, true},
      {"", 65536, 2, true},
      {"   ", 65536, 2, true},
      {"+", 65536, 2, true},
      {"++1", 65536, 2, true},
  };
  for (const Case& c : cases) {
    const std::string shown = c.value.value_or("<unset>");
    Env env;
    // An unset variable stays out of the map, because an empty value is a different case: it is
    // invalid and warns.
    if (c.value) env = {{"VANDRELLE_SIFT_GPU_MIN_PIXELS", *c.value}, {"VANDRELLE_SIFT_GPU_SLOTS", *c.value}};
    LogCapture log;
    // This call comes before read_gpu_slot_count because the warnings below are checked in that
    // order.
    EXPECT_EQ(read_sift_config(lookup(env), SimdLevel::None).gpu_min_pixels, c.min_pixels) << shown;
    EXPECT_EQ(read_gpu_slot_count(lookup(env)), c.slots) << shown;
    const auto warnings = log.warnings();
    if (c.warns) {
      ASSERT_EQ(warnings.size(), 2u) << shown;
      // The message carries the untrimmed value.
      EXPECT_EQ(warnings[0], "ignoring invalid VANDRELLE_SIFT_GPU_MIN_PIXELS=" + *c.value);
      EXPECT_EQ(warnings[1], "ignoring invalid VANDRELLE_SIFT_GPU_SLOTS=" + *c.value);
    } else {
      EXPECT_TRUE(warnings.empty()) << shown;
    }
  }
}

TEST(SettingsTest, RoutingLine) {
  // The line is logged while the settings are read, so the capture has to exist first.
  LogCapture log;
  read_sift_config(lookup({{"VANDRELLE_SIFT_BACKEND", "simd"}, {"VANDRELLE_SIFT_SIMD", "off"}}),
                   SimdLevel::Avx512);
  EXPECT_EQ(log.infos(),
            (std::vector<std::string>{"SIFT routing: default Simd, CPU path Avx512, kill switch true"}));
}

TEST(SimdLevelTest, LevelFromFeatures) {
  struct Case {
    const char* name;
    void (*edit)(CpuFeatures&);
    bool prefer_avx2;
    SimdLevel level;
  };
  // A missing AVX-512 part or its OS state lowers the level to Avx2; a missing part that AVX2 also
  // relies on, such as LZCNT or FMA, leaves None. Asking for AVX2 only lowers Avx512 and cannot
  // raise None, as the case without YMM state shows.
  const Case cases[] = {
      {"everything", [](CpuFeatures&) {}, false, SimdLevel::Avx512},
      {"everything, AVX2 asked", [](CpuFeatures&) {}, true, SimdLevel::Avx2},
      {"no AVX512BW", [](CpuFeatures& f) { f.avx512bw = false; }, false, SimdLevel::Avx2},
      {"no ZMM state from the OS", [](CpuFeatures& f) { f.os_avx512 = false; }, false, SimdLevel::Avx2},
      {"no LZCNT", [](CpuFeatures& f) { f.lzcnt = false; }, false, SimdLevel::None},
      {"no FMA", [](CpuFeatures& f) { f.fma = false; }, false, SimdLevel::None},
      {"no YMM state from the OS", [](CpuFeatures& f) { f.os_avx = false; }, true, SimdLevel::None},
      {"AVX2 only, AVX2 asked", [](CpuFeatures& f) { f.avx512f = false; }, true, SimdLevel::Avx2},
  };
  for (const Case& c : cases) {
    CpuFeatures f = all_features();
    c.edit(f);
    EXPECT_EQ(choose_simd_level(f, c.prefer_avx2), c.level) << c.name;
  }
  EXPECT_EQ(cpu_path_for(SimdLevel::Avx512), SiftBackend::Avx512);
  EXPECT_EQ(cpu_path_for(SimdLevel::Avx2), SiftBackend::Avx2);
  EXPECT_EQ(cpu_path_for(SimdLevel::None), SiftBackend::Fallback);
}

TEST(SimdLevelTest, Override) {
  struct Case {
    std::optional<std::string_view> value;
    bool prefer_avx2;
    bool warns;
  };
  // avx2 is the one value that changes the outcome; avx512, Auto and an empty text leave the best
  // level without a warning, and an unknown name does the same with one.
  const Case cases[] = {{std::nullopt, false, false}, {"", false, false},       {"avx2", true, false},
                        {" AVX2 ", true, false},      {"avx512", false, false}, {"Auto", false, false},
                        {" SSE4 ", false, true}};
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(read_simd_level_override(c.value), c.prefer_avx2) << c.value.value_or("<unset>");
    EXPECT_EQ(log.warnings().size(), c.warns ? 1u : 0u);
  }
  LogCapture log;
  read_simd_level_override(" SSE4 ");
  EXPECT_EQ(log.warnings().at(0), "unknown VANDRELLE_SIFT_SIMD_LEVEL=sse4, using the best SIMD level");
}

TEST(SimdLevelTest, ThisProcessorIsDetected) {
  // The detection must agree with the compiler's own view of this processor.
  __builtin_cpu_init();
  const CpuFeatures f = detect_cpu_features();
  // The feature bit alone is not enough: the OS must also save the wider registers, and the
  // compiler's builtin takes both into account.
  EXPECT_EQ(f.avx2 && f.os_avx, static_cast<bool>(__builtin_cpu_supports("avx2")));
  EXPECT_EQ(f.avx512bw && f.os_avx512, static_cast<bool>(__builtin_cpu_supports("avx512bw")));
  EXPECT_EQ(f.fma, static_cast<bool>(__builtin_cpu_supports("fma")));
}

// A GPU whose behaviour each test sets.
class FakeGpu : public GpuSiftContext {
 public:
  bool fits = true;
  bool fail_runs = false;
  bool refuse_image = false;  // the image exceeds a device limit: CPU for this call only
  std::atomic<int> runs{0};
  std::string description() const override { return "Fake adapter (Vulkan, DiscreteGpu)"; }
  // Refuses empty images even with fits set, which the 0 x 0 row of the decision table relies on.
  bool plan_fits(std::uint32_t w, std::uint32_t h) override { return fits && w > 0 && h > 0; }
  std::expected<SiftFeatures, GpuError> run(const GreyImage&) override {
    // Counted before the outcome is chosen, so failed and refused runs count as well.
    ++runs;
    // The error kind matters: after device_fault the runtime gives up the GPU, after beyond_limits
    // only this image moves to the CPU.
    if (fail_runs) return std::unexpected(GpuError::device_fault("device lost"));
    if (refuse_image)
      return std::unexpected(GpuError::beyond_limits("planes buffer requires 9 bytes, device limit is 8"));
    SiftFeatures f;
    // One keypoint with 128 descriptor bytes keeps the sizes consistent, and a result of size 1
    // tells the tests that the fake answered.
    f.keypoints.push_back({1, 2, 3, 4, 5});
    f.descriptors.assign(128, 7);
    return f;
  }
};

TEST(RoutingTest, DecisionTable) {
  struct Case {
    bool kill;
    SiftBackendChoice choice;
    bool gpu_ok;
    std::uint32_t w, h;
    SiftRouteHint hint;
    SiftBackend answer;
    bool asks_gpu;
  };
  using C = SiftBackendChoice;
  const auto A = SiftRouteHint::Auto, CPU = SiftRouteHint::CpuOnly;
  // 256 x 256 is exactly the minimum of 65536 pixels and goes to the GPU; 255 x 256 is 65280 and
  // does not. The Gpu choice ignores the minimum, so 10 x 10 passes. Auto asks for the context
  // even when the image proves too small, whereas the kill switch, Original, Simd and CpuOnly
  // decide without asking.
  const Case cases[] = {
      {true, C::Gpu, true, 512, 512, A, SiftBackend::Fallback, false},
      {true, C::Auto, true, 512, 512, CPU, SiftBackend::Fallback, false},
      {false, C::Original, true, 512, 512, A, SiftBackend::Fallback, false},
      {false, C::Simd, true, 512, 512, A, SiftBackend::Avx2, false},
      {false, C::Auto, true, 256, 256, A, SiftBackend::Gpu, true},
      {false, C::Auto, true, 255, 256, A, SiftBackend::Avx2, true},
      {false, C::Auto, true, 100, 100, A, SiftBackend::Avx2, true},
      {false, C::Auto, false, 512, 512, A, SiftBackend::Avx2, true},
      {false, C::Gpu, true, 10, 10, A, SiftBackend::Gpu, true},
      {false, C::Gpu, false, 10, 10, A, SiftBackend::Avx2, true},
      {false, C::Gpu, true, 0, 0, A, SiftBackend::Avx2, true},  // the plan refuses an empty image
      {false, C::Gpu, true, 512, 512, CPU, SiftBackend::Avx2, false},
  };
  for (const Case& c : cases) {
    const SiftSettings s{c.kill, c.choice, SiftBackend::Avx2, kDefaultGpuMinPixels};
    auto gpu = std::make_shared<FakeGpu>();
    gpu->fits = c.gpu_ok;
    int asked = 0;
    const RouteAnswer r = route_sift_backend(s, c.hint, c.w, c.h, [&] {
      ++asked;
      return std::static_pointer_cast<GpuSiftContext>(gpu);
    });
    const std::string name = std::string(choice_name(c.choice)) + " kill " + std::to_string(c.kill) + " " +
                             std::to_string(c.w) + "x" + std::to_string(c.h);
    EXPECT_EQ(r.backend, c.answer) << name;
    EXPECT_EQ(r.gpu != nullptr, c.answer == SiftBackend::Gpu) << name;
    EXPECT_EQ(asked > 0, c.asks_gpu) << name;
  }
  // A minimum of 0 counts as 1: every non-empty image that fits goes to the GPU.
  const SiftSettings zero{false, SiftBackendChoice::Auto, SiftBackend::Avx2, 0};
  auto gpu = std::make_shared<FakeGpu>();
  EXPECT_EQ(route_sift_backend(zero, SiftRouteHint::Auto, 1, 1, [&] { return gpu; }).backend,
            SiftBackend::Gpu);
}

// Builds runtimes on a faked environment, processor and GPU. The factory holds this, so the
// fixture must outlive its runtimes; the tests declare it first. init_error is read when the
// factory runs and the flags of gpu on each run, so both may change after make.
struct RuntimeFixture {
  std::shared_ptr<FakeGpu> gpu = std::make_shared<FakeGpu>();
  std::atomic<int> inits{0};
  std::optional<GpuError> init_error;
  std::uint32_t slots_seen = 0;

  std::unique_ptr<SiftRuntime> make(Env env, CpuFeatures features = all_features()) {
    return std::make_unique<SiftRuntime>(RuntimeDeps{lookup(env), [features] { return features; },
                                                     [this](std::uint32_t slots) -> GpuContextResult {
                                                       ++inits;
                                                       slots_seen = slots;
                                                       if (init_error) return std::unexpected(*init_error);
                                                       return gpu;
                                                     }});
  }
};

TEST(RuntimeTest, GpuFailureFallsBackAndSwitchesTheGpuOff) {
  if (!testing::cpu_has_avx2()) GTEST_SKIP() << "needs the AVX2 build to compare";
  RuntimeFixture fx;
  fx.gpu->fail_runs = true;
  CpuFeatures avx2_only = all_features();
  // Clearing one AVX-512 flag makes the runtime choose Avx2, the build the expected result below
  // is computed with.
  avx2_only.avx512f = false;
  auto rt = fx.make({{"VANDRELLE_SIFT_GPU_SLOTS", "64"}}, avx2_only);
  // 320 x 240 is 76800 pixels, above the default minimum, so Auto starts with the GPU.
  const cv::Mat img = testing::natural_image(320, 240, 9);
  LogCapture log;
  EXPECT_EQ(rt->route_reason(testing::view_of(img), SiftRouteHint::Auto), 0);
  const SiftFeatures f = rt->extract(testing::view_of(img), SiftRouteHint::Auto);
  const SiftFeatures cpu = pipeline::run_pipeline(pipeline::avx2_kernels(), testing::view_of(img));
  EXPECT_EQ(f.keypoints, cpu.keypoints);
  EXPECT_EQ(f.descriptors, cpu.descriptors);
  EXPECT_EQ(fx.gpu->runs, 1);
  EXPECT_EQ(fx.slots_seen, 16u);
  EXPECT_EQ(
      rt->gpu_status(),
      failed(GpuError::disabled("Fake adapter (Vulkan, DiscreteGpu) was disabled after a runtime failure")));
  // The route changes without another attempt: the failure is remembered by the runtime.
  EXPECT_EQ(rt->route_reason(testing::view_of(img), SiftRouteHint::Auto),
            static_cast<std::uint8_t>(SiftBackend::Avx2));
  rt->extract(testing::view_of(img), SiftRouteHint::Auto);
  EXPECT_EQ(fx.gpu->runs, 1) << "no GPU run after the switch-off";
  EXPECT_EQ(fx.inits, 1);
  const auto warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("device lost"), std::string::npos);
  EXPECT_NE(warnings[0].find("Avx2"), std::string::npos);
}

TEST(RuntimeTest, ImageBeyondADeviceLimitGoesToTheCpuAndKeepsTheGpu) {
  if (!testing::cpu_has_avx2()) GTEST_SKIP() << "needs the AVX2 build to compare";
  RuntimeFixture fx;
  fx.gpu->refuse_image = true;
  // The image runs on this machine's CPU: its real features, not the faked full set.
  auto rt = fx.make({{"VANDRELLE_SIFT_BACKEND", "gpu"}}, detect_cpu_features());
  // 120 x 90 is 10800 pixels, below the default minimum; only the backend variable set to gpu
  // sends it to the GPU.
  const cv::Mat img = testing::natural_image(120, 90, 4);
  LogCapture log;
  const SiftFeatures f = rt->extract(testing::view_of(img), SiftRouteHint::Auto);
  // Takes the last of the runnable kernels as the one the runtime picks from the detected
  // features.
  const auto& best = *testing::runnable_kernels().back();
  EXPECT_EQ(f.keypoints, pipeline::run_pipeline(best, testing::view_of(img)).keypoints);
  EXPECT_EQ(rt->gpu_status(), Status("Fake adapter (Vulkan, DiscreteGpu)")) << "still enabled";
  fx.gpu->refuse_image = false;
  EXPECT_EQ(rt->extract(testing::view_of(img), SiftRouteHint::Auto).size(), 1u)
      << "the next image uses the GPU";
  EXPECT_EQ(fx.gpu->runs, 2);
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_NE(log.warnings()[0].find("device limit is 8"), std::string::npos);
}

TEST(RuntimeTest, WorkingGpuServesLargeImages) {
  RuntimeFixture fx;
  auto rt = fx.make({});
  // The runtime already exists here, yet the ready line below is captured: it is logged on first
  // use, not when the runtime is built.
  LogCapture log;
  const cv::Mat big = testing::noise_image(256, 256, 1);
  const SiftFeatures f = rt->extract(testing::view_of(big), SiftRouteHint::Auto);
  EXPECT_EQ(f.size(), 1u);
  EXPECT_EQ(fx.gpu->runs, 1);
  EXPECT_EQ(rt->gpu_status(), Status("Fake adapter (Vulkan, DiscreteGpu)"));
  const cv::Mat small = testing::noise_image(255, 256, 1);
  // Only the route is asked for: extracting would run AVX-512 kernels, which the faked features
  // claim but this machine may lack.
  EXPECT_EQ(rt->route_reason(testing::view_of(small), SiftRouteHint::Auto),
            static_cast<std::uint8_t>(SiftBackend::Avx512));
  EXPECT_EQ(log.infos().back(),
            "GPU compute: SIFT backend ready on Fake adapter (Vulkan, DiscreteGpu) (2 slots)");
}

TEST(RuntimeTest, KillSwitchAndCpuOnlyNeverTouchTheGpu) {
  RuntimeFixture fx;
  auto killed = fx.make({{"VANDRELLE_SIFT_SIMD", "off"}});
  const cv::Mat img = testing::natural_image(160, 120, 4);
  for (auto hint : {SiftRouteHint::Auto, SiftRouteHint::CpuOnly})
    EXPECT_EQ(killed->route_reason(testing::view_of(img), hint), 4);
  const SiftFeatures f = killed->extract(testing::view_of(img), SiftRouteHint::Auto);
  const SiftFeatures ref = run_reference_sift(testing::view_of(img));
  EXPECT_EQ(f.keypoints, ref.keypoints);
  EXPECT_EQ(f.descriptors, ref.descriptors);
  // This runtime extracts on the CPU, so it gets the detected features rather than the full set.
  auto cpu_only = fx.make({}, detect_cpu_features());
  cpu_only->extract(testing::view_of(img), SiftRouteHint::CpuOnly);
  // Both runtimes share the fixture, so one pair of counters covers them. The image's small size
  // is not the reason for 0, since Auto asks for a context even below the minimum.
  EXPECT_EQ(fx.inits, 0);
  EXPECT_EQ(fx.gpu->runs, 0);
}

TEST(RuntimeTest, NoSimdLevelMeansFallbackAndFailedInitIsReported) {
  RuntimeFixture fx;
  fx.init_error = GpuError::no_device("no adapter found");
  CpuFeatures none = all_features();
  // Without LZCNT no SIMD level is left, and the avx512 override cannot bring one back.
  none.lzcnt = false;
  auto rt = fx.make({{"VANDRELLE_SIFT_SIMD_LEVEL", "avx512"}}, none);
  LogCapture log;
  // 300 x 300 is 90000 pixels, enough for Auto to want the GPU, so the failed creation is what
  // leads to 4.
  const cv::Mat img = testing::noise_image(300, 300, 2);
  EXPECT_EQ(rt->route_reason(testing::view_of(img), SiftRouteHint::Auto), 4);
  EXPECT_EQ(rt->route_reason(testing::view_of(img), SiftRouteHint::CpuOnly), 4);
  EXPECT_EQ(rt->gpu_status(), failed(GpuError::no_device("no adapter found")));
  EXPECT_EQ(fx.inits, 1) << "a failed creation is not retried";
  const auto infos = log.infos();
  EXPECT_NE(std::find(infos.begin(), infos.end(), "GPU compute: SIFT backend unavailable: no adapter found"),
            infos.end());
}

TEST(RuntimeTest, SettingsAreReadOnce) {
  int reads = 0;
  Env env = {{"VANDRELLE_SIFT_BACKEND", "original"}};
  // This lookup captures env by reference, unlike lookup(), so a later read would see the changed
  // value and raise the counter.
  SiftRuntime rt(RuntimeDeps{
      [&](std::string_view name) -> std::optional<std::string> {
        ++reads;
        const auto it = env.find(std::string(name));
        return it == env.end() ? std::nullopt : std::optional(it->second);
      },
      all_features,
      [](std::uint32_t) -> GpuContextResult { return std::unexpected(GpuError::no_device("none")); }});
  const GreyImage empty{};
  EXPECT_EQ(rt.route_reason(empty, SiftRouteHint::Auto), 4);
  // Taken after the first call, so the test does not depend on whether the settings are read at
  // construction or on first use.
  const int after_first = reads;
  env["VANDRELLE_SIFT_BACKEND"] = "simd";
  EXPECT_EQ(rt.route_reason(empty, SiftRouteHint::Auto), 4);
  EXPECT_EQ(reads, after_first);
}

TEST(PublicApiTest, ProcessRuntimeServesTheBestBuild) {
  // The process environment of the test run leaves the SIFT variables unset; this build has no
  // GPU, so Auto ends on the CPU path of this processor.
  const cv::Mat img = testing::natural_image(200, 150, 8);
  const SiftFeatures f = extract_sift_features(testing::view_of(img), SiftRouteHint::Auto);
  const auto& best = *testing::runnable_kernels().back();
  if (testing::cpu_has_avx2()) {
    const SiftFeatures expected = pipeline::run_pipeline(best, testing::view_of(img));
    EXPECT_EQ(f.keypoints, expected.keypoints);
    EXPECT_EQ(f.descriptors, expected.descriptors);
  }
  const GreyImage empty{};
  const SiftFeatures none = extract_sift_features(empty, SiftRouteHint::Auto);
  EXPECT_TRUE(none.keypoints.empty());
  EXPECT_TRUE(none.descriptors.empty());
  // Without VANDRELLE_SIFT_WGPU_ALLOW_CPU a machine whose only Vulkan device is a software one
  // (CI's lavapipe) has no adapter; a machine with a real GPU may answer its description.
  if (const auto status = sift_gpu_status(); !status) {
    EXPECT_EQ(status.error().text, std::string(messages::kGpuNoAdapter));
  }
}

TEST(PublicApiTest, ConcurrentCallsAgree) {
  // Calls on many threads at once, each thread reusing its recycled planes and gradient buffers
  // across images of different sizes, give the single-threaded results.
  std::vector<cv::Mat> images;
  // Sizes run from 127 x 93 to 238 x 162, so that recycled blocks meet images they were not sized
  // for.
  for (std::uint32_t seed = 1; seed <= 4; ++seed)
    images.push_back(testing::natural_image(90 + 37 * seed, 70 + 23 * seed, seed));
  // Filled before the threads start and only read afterwards, so they need no lock for it.
  std::vector<SiftFeatures> expected;
  for (const cv::Mat& img : images)
    expected.push_back(extract_sift_features(testing::view_of(img), SiftRouteHint::CpuOnly));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < images.size(); ++i) {
          // Shifts the start by thread and round: thread 5 in round 1 begins with image 2, so
          // different sizes are in work at the same time.
          const std::size_t k = (i + t + round) % images.size();
          const SiftFeatures f = extract_sift_features(testing::view_of(images[k]), SiftRouteHint::CpuOnly);
          if (f.keypoints != expected[k].keypoints || f.descriptors != expected[k].descriptors) ++mismatches;
        }
    });
  // Joining first makes the count final and keeps the captured locals alive while threads use
  // them.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(EnvTest, InvalidUtf8CountsAsUnset) {
  EXPECT_TRUE(is_valid_utf8("avx2"));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  ::setenv("VANDRELLE_SIFT_TEST_PROBE", "\xff\xfe", 1);
  // The variable is set, yet bytes that are not UTF-8 read as no value.
  EXPECT_FALSE(process_environment()("VANDRELLE_SIFT_TEST_PROBE").has_value());
  ::setenv("VANDRELLE_SIFT_TEST_PROBE", " avx2 ", 1);
  // The spaces survive: trimming is left to the code that interprets a setting.
  EXPECT_EQ(process_environment()("VANDRELLE_SIFT_TEST_PROBE"), " avx2 ");
  ::unsetenv("VANDRELLE_SIFT_TEST_PROBE");
}

}  // namespace
}  // namespace sift_simd::backend
