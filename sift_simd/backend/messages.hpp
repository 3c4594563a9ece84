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
// The GPU path is not part of this build; init_sift_gpu answers with this text.
inline constexpr std::string_view kGpuNotBuilt = "this build has no GPU compute backend";
// exception text of the reference extractor.
inline constexpr std::string_view kFallbackFailed = "reference SIFT extractor failed: {}";

}  // namespace sift_simd::messages
