/*
 * Takes an extraction from routing to result: the router picks a backend from the settings, and a
 * failed GPU run is repeated on the CPU path, so the caller still gets an answer for that image.
 * The lazily filled values live in Rep, each behind its own once_flag. Filling the settings pulls
 * in the SIMD level, while the GPU cell is filled only when routing or a status call asks for it.
 */
#include "sift_simd/backend/runtime.hpp"

#include <mutex>

#include <fmt/format.h>

#include "sift_simd/backend/log.hpp"
#include "sift_simd/backend/messages.hpp"
#include "sift_simd/backend/reference_sift.hpp"
#include "sift_simd/pipeline/cpu_pipeline.hpp"
#include "sift_simd/pipeline/kernels.hpp"

namespace sift_simd::backend {

struct SiftRuntime::Rep {
  RuntimeDeps deps;
  std::once_flag level_once;
  SimdLevel level = SimdLevel::None;
  std::once_flag settings_once;
  SiftSettings settings;
  std::once_flag gpu_once;
  // Once gpu_once has run, this holds either an error or a non-null context; code that
  // dereferences it relies on that.
  GpuContextResult gpu = std::unexpected(GpuError{});
};

RuntimeDeps process_deps() { return RuntimeDeps{process_environment(), detect_cpu_features, init_sift_gpu}; }

SiftRuntime::SiftRuntime(RuntimeDeps deps) : rep_(std::make_unique<Rep>()) { rep_->deps = std::move(deps); }
SiftRuntime::~SiftRuntime() = default;

SimdLevel SiftRuntime::simd_level() {
  // If the callable throws, call_once leaves the flag unset and the next caller tries again.
  std::call_once(rep_->level_once, [this] {
    const auto value = rep_->deps.env("VANDRELLE_SIFT_SIMD_LEVEL");
    const bool prefer_avx2 =
        read_simd_level_override(value ? std::optional<std::string_view>(*value) : std::nullopt);
    rep_->level = choose_simd_level(rep_->deps.cpu_features(), prefer_avx2);
  });
  return rep_->level;
}

const SiftSettings& SiftRuntime::settings() {
  std::call_once(rep_->settings_once,
                 [this] { rep_->settings = read_sift_config(rep_->deps.env, simd_level()); });
  return rep_->settings;
}

std::shared_ptr<GpuSiftContext> SiftRuntime::get_gpu_context() {
  std::call_once(rep_->gpu_once, [this] {
    const std::uint32_t slots = read_gpu_slot_count(rep_->deps.env);
    rep_->gpu = rep_->deps.gpu_init(slots);
    if (rep_->gpu && *rep_->gpu) {
      log_line(LogLevel::notice,
               fmt::format(fmt::runtime(messages::kGpuReady), (*rep_->gpu)->description(), slots));
    } else {
      if (rep_->gpu)
        rep_->gpu =
            std::unexpected(GpuError::no_device(std::string(messages::kGpuNotBuilt)));  // a null context
      log_line(LogLevel::notice,
               fmt::format(fmt::runtime(messages::kGpuUnavailable), rep_->gpu.error().text));
    }
  });
  // The cell keeps its context after a switch-off; only the flag changes, and runs that already
  // hold the pointer can finish.
  if (!rep_->gpu || (*rep_->gpu)->disabled.load()) return nullptr;
  return *rep_->gpu;
}

void SiftRuntime::disable_gpu(GpuSiftContext& context, std::string_view error) {
  log_line(LogLevel::warning,
           fmt::format(fmt::runtime(messages::kGpuFailed), error, backend_name(settings().cpu_path)));
  context.disabled.store(true);
}

SiftFeatures SiftRuntime::run_cpu(SiftBackend backend, const GreyImage& image, SiftThreads threads,
                                  const KeypointChoice* keep) {
  // The backend value only says "a SIMD build"; the build itself follows the level, which is
  // where the router took the value from. A level without SIMD has no build to run.
  if (backend != SiftBackend::Fallback) {
    switch (simd_level()) {
      case SimdLevel::Avx512:
        return pipeline::run_pipeline(pipeline::avx512_kernels(), image, threads, keep);
      case SimdLevel::Avx2:
        return pipeline::run_pipeline(pipeline::avx2_kernels(), image, threads, keep);
      case SimdLevel::None:
        break;
    }
  }
  // The reference extractor takes no filter, so keep is applied to its full result; the pipelines
  // above receive it as an argument.
  SiftFeatures all = run_reference_sift(image);
  if (keep) return pipeline::keep_chosen(std::move(all), *keep);
  return all;
}

SiftFeatures SiftRuntime::extract(const GreyImage& image, SiftRouteHint hint, SiftThreads threads,
                                  const KeypointChoice* keep) {
  RouteAnswer route =
      route_sift_backend(settings(), hint, image.width, image.height, [this] { return get_gpu_context(); });
  if (route.backend != SiftBackend::Gpu) return run_cpu(route.backend, image, threads, keep);
  auto result = route.gpu->run(image);
  if (result) return keep ? pipeline::keep_chosen(std::move(*result), *keep) : std::move(*result);
  // An error of this kind concerns one image, so the context stays enabled for later ones.
  if (!result.error().disables_gpu()) {
    log_line(LogLevel::warning, fmt::format(fmt::runtime(messages::kGpuImageToCpu), result.error().text));
    return run_cpu(settings().cpu_path, image, threads, keep);
  }
  // The flag is set before the CPU rerun, so other calls stop choosing the GPU while this image is
  // still being worked on.
  disable_gpu(*route.gpu, result.error().text);
  return run_cpu(settings().cpu_path, image, threads, keep);
}

std::uint8_t SiftRuntime::route_reason(const GreyImage& image, SiftRouteHint hint) {
  // Asks the same router as extract, so it can create the GPU context as a side effect, but it
  // extracts nothing.
  const RouteAnswer route =
      route_sift_backend(settings(), hint, image.width, image.height, [this] { return get_gpu_context(); });
  return static_cast<std::uint8_t>(route.backend);
}

std::expected<std::string, GpuError> SiftRuntime::gpu_status() {
  // The returned pointer is dropped because null would not tell a failed creation from a later
  // switch-off; the cell and the flag do.
  get_gpu_context();  // forces the cell
  if (!rep_->gpu) return std::unexpected(rep_->gpu.error());
  const std::string description = (*rep_->gpu)->description();
  if ((*rep_->gpu)->disabled.load())
    return std::unexpected(
        GpuError::disabled(fmt::format(fmt::runtime(messages::kGpuDisabled), description)));
  return description;
}

SiftRuntime& process_runtime() {
  static SiftRuntime runtime(process_deps());
  return runtime;
}

}  // namespace sift_simd::backend
