#pragma once
// Every text the subsystem logs or returns, in one place. The {} placeholders are filled with
// fmt in the order given beside each entry.

#include <string_view>

namespace sift_simd::messages {

// Log target of every line of the subsystem.
inline constexpr std::string_view kLogTarget = "sift_simd::backend";

// choice name, CPU path name, "true" or "false".
inline constexpr std::string_view kRoutingLine = "SIFT routing: default {}, CPU path {}, kill switch {}";
// variable name, trimmed lower-case value.
inline constexpr std::string_view kUnknownBackend = "unknown {}={}, using auto";
// variable name, untrimmed value.
inline constexpr std::string_view kInvalidUnsigned = "ignoring invalid {}={}";
// variable name, trimmed lower-case value.
inline constexpr std::string_view kUnknownSimdLevel = "unknown {}={}, using the best SIMD level";
// GPU description.
inline constexpr std::string_view kGpuDisabled = "{} was disabled after a runtime failure";
// GPU description, slot count.
inline constexpr std::string_view kGpuReady = "GPU compute: SIFT backend ready on {} ({} slots)";
// error text.
inline constexpr std::string_view kGpuUnavailable = "GPU compute: SIFT backend unavailable: {}";
// error text, CPU path name.
inline constexpr std::string_view kGpuFailed =
    "GPU compute: SIFT backend failed ({}); using {} for the rest of the process";
// A null context handed to the runtime (a fault of the GPU layer, not a user condition).
inline constexpr std::string_view kGpuNotBuilt = "this build has no GPU compute backend";
// No usable adapter: no loader, no device, or every device skipped.
inline constexpr std::string_view kGpuNoAdapter = "no Vulkan adapter found";
// A run that meets an image without a plan.
inline constexpr std::string_view kGpuImageTooLarge = "image does not fit the GPU memory budget";
// error text. An image beyond a device limit is served by the CPU; the GPU stays enabled.
inline constexpr std::string_view kGpuImageToCpu = "GPU compute: one image goes to the CPU ({})";
// variable name, entry.
inline constexpr std::string_view kUnknownBackendEntry = "ignoring unknown {} entry {}";
// variable name, value unchanged.
inline constexpr std::string_view kNoBackendSelected = "{}={} selects no backend, using the default";
// adapter description.
inline constexpr std::string_view kSkipCpuAdapter =
    "GPU compute: skipping {}: software adapter; set VANDRELLE_SIFT_WGPU_ALLOW_CPU=1 to allow it";
// adapter description, variable name, filter.
inline constexpr std::string_view kSkipFiltered = "GPU compute: skipping {}: {} is {}";
// adapter description.
inline constexpr std::string_view kSkipWeakAdapter =
    "GPU compute: skipping {} (insufficient compute support)";
// adapter description, error text.
inline constexpr std::string_view kAdapterUnusable = "GPU compute: adapter {} is unusable: {}";
// adapter description, error text: the entry of the failure list.
inline constexpr std::string_view kAdapterFailure = "{}: {}";
// exception text of the reference extractor.
inline constexpr std::string_view kFallbackFailed = "reference SIFT extractor failed: {}";

}  // namespace sift_simd::messages
