/*
 * Turns environment variables into settings, and settings into a backend for each image. Values
 * are trimmed and, where they are words, lowered before matching; an unknown backend word or a bad
 * number logs a warning and leaves the default. Routing applies its rules in order: kill switch,
 * CPU-only hint, configured choice, then the GPU's fit and the image size.
 */
#include "sift_simd/backend/settings.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "sift_simd/backend/log.hpp"
#include "sift_simd/backend/messages.hpp"

namespace sift_simd::backend {
namespace {

bool read_kill_switch(const EnvLookup& env) {
  const auto value = env("VANDRELLE_SIFT_SIMD");
  if (!value) return false;
  const std::string v = ascii_lower(trim(*value));
  // The sense is inverted: setting the variable to false, off or 0 turns the kill switch on, and
  // other values leave it off without a warning.
  return v == "false" || v == "off" || v == "0";
}

SiftBackendChoice read_backend_choice(const EnvLookup& env) {
  constexpr std::string_view kName = "VANDRELLE_SIFT_BACKEND";
  const auto value = env(kName);
  if (!value) return SiftBackendChoice::Auto;
  const std::string v = ascii_lower(trim(*value));
  if (v.empty() || v == "auto") return SiftBackendChoice::Auto;
  if (v == "gpu" || v == "wgpu") return SiftBackendChoice::Gpu;
  if (v == "cpu" || v == "simd" || v == "avx2" || v == "neon" || v == "avx512")
    return SiftBackendChoice::Simd;
  if (v == "scalar" || v == "original" || v == "fallback") return SiftBackendChoice::Original;
  log_line(LogLevel::warning, fmt::format(fmt::runtime(messages::kUnknownBackend), kName, v));
  return SiftBackendChoice::Auto;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view v) {
  // One leading plus is allowed: +5 gives 5, while a lone + or ++5 gives nothing.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. With n at 1844674407370955161, a next digit of
    // 5 gives exactly UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::string_view choice_name(SiftBackendChoice choice) {
  switch (choice) {
    case SiftBackendChoice::Auto:
      return "Auto";
    case SiftBackendChoice::Gpu:
      return "Gpu";
    case SiftBackendChoice::Simd:
      return "Simd";
    case SiftBackendChoice::Original:
      return "Original";
  }
  return "Auto";
}

std::optional<std::uint64_t> read_env_unsigned(const EnvLookup& env, std::string_view name) {
  const auto value = env(name);
  if (!value) return std::nullopt;
  if (auto n = parse_unsigned(trim(*value))) return n;
  log_line(LogLevel::warning, fmt::format(fmt::runtime(messages::kInvalidUnsigned), name, *value));
  return std::nullopt;
}

SiftSettings read_sift_config(const EnvLookup& env, SimdLevel level) {
  SiftSettings s;
  s.kill_switch = read_kill_switch(env);
  s.choice = read_backend_choice(env);
  s.cpu_path = cpu_path_for(level);
  s.gpu_min_pixels = read_env_unsigned(env, "VANDRELLE_SIFT_GPU_MIN_PIXELS").value_or(kDefaultGpuMinPixels);
  log_line(LogLevel::notice, fmt::format(fmt::runtime(messages::kRoutingLine), choice_name(s.choice),
                                         backend_name(s.cpu_path), s.kill_switch ? "true" : "false"));
  return s;
}

std::uint32_t read_gpu_slot_count(const EnvLookup& env) {
  const auto n = read_env_unsigned(env, "VANDRELLE_SIFT_GPU_SLOTS");
  if (!n) return kDefaultGpuSlots;
  // Clamped while still 64 bits wide: 4294967296 would narrow to 0, but here it becomes
  // kMaxGpuSlots. A setting of 0 becomes 1.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, kMaxGpuSlots));
}

RouteAnswer route_sift_backend(const SiftSettings& settings, SiftRouteHint hint, std::uint32_t width,
                               std::uint32_t height,
                               const std::function<std::shared_ptr<GpuSiftContext>()>& get_gpu_context) {
  if (settings.kill_switch) return {SiftBackend::Fallback, nullptr};
  if (hint == SiftRouteHint::CpuOnly) return {settings.cpu_path, nullptr};
  switch (settings.choice) {
    case SiftBackendChoice::Simd:
      return {settings.cpu_path, nullptr};
    case SiftBackendChoice::Original:
      return {SiftBackend::Fallback, nullptr};
    case SiftBackendChoice::Auto:
    case SiftBackendChoice::Gpu:
      break;
  }
  // The context is created here on the first call that may use it, whatever the image size.
  std::shared_ptr<GpuSiftContext> gpu = get_gpu_context();
  // A null pointer means there is no usable GPU, and the check keeps plan_fits from being called
  // on it.
  const bool fits = gpu && gpu->plan_fits(width, height);
  // Widened before multiplying, because 70000 by 70000 is 4900000000, which does not fit 32 bits.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // The floor of 1 keeps an image with no pixels from counting as big enough when the threshold is
  // 0.
  const bool big_enough = pixels >= std::max<std::uint64_t>(settings.gpu_min_pixels, 1);
  // The Gpu choice skips the size threshold but still needs an image that fits the device.
  if (fits && (settings.choice == SiftBackendChoice::Gpu || big_enough))
    return {SiftBackend::Gpu, std::move(gpu)};
  return {settings.cpu_path, nullptr};
}

}  // namespace sift_simd::backend
