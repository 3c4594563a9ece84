// Every text this module writes, byte for byte in one place.
#pragma once

#include <string_view>

namespace vandrelle::ocr::msg {

// Message prefixes of the error kinds.
inline constexpr std::string_view kInferencePrefix = "MNN inference error: ";
// Ends in a space because the detail is appended directly; the session variant below takes it
// through a placeholder instead.
inline constexpr std::string_view kInvalidParameterPrefix = "Invalid parameter: ";
inline constexpr std::string_view kPreprocessPrefix = "Preprocessing error: ";
inline constexpr std::string_view kPostprocessPrefix = "Postprocessing error: ";
inline constexpr std::string_view kCharsetPrefix = "Charset parsing error: ";
// Session messages are format strings with one placeholder for the detail, so they cannot stand in
// for the plain prefixes above.
inline constexpr std::string_view kSessionInvalidParameter = "Invalid parameter: {}";
inline constexpr std::string_view kSessionRuntimeError = "Runtime error: {}";
inline constexpr std::string_view kSessionModelLoad = "Model loading failed: {}";
inline constexpr std::string_view kSessionBackendUnavailable = "Backend unavailable: {}";

// Details.
inline constexpr std::string_view kModelDataEmpty = "Model data is empty";
inline constexpr std::string_view kEngineCreationFailed = "Engine creation failed";
inline constexpr std::string_view kInputNotContiguous = "Input data must be contiguous";
inline constexpr std::string_view kDynamicInferenceFailed = "Dynamic inference failed";
inline constexpr std::string_view kTargetHeightZero = "Recognition target height must be greater than 0";
// The trailing colon and space leave room for the cause, unlike the complete sentences around it.
inline constexpr std::string_view kImageResizeFailed = "Image resize failed: ";
inline constexpr std::string_view kRenderRegionFailed = "Failed to render recognition region: ";
// Filled in the order width, height, limit. The text reaches fmt through fmt::runtime, so a
// malformed or surplus placeholder shows up as an exception when the message is built, not as a
// compile error.
inline constexpr std::string_view kPictureTooLarge =
    "picture of {} x {} pixels is above the limit of {} pixels";
inline constexpr std::string_view kPictureUndecodable =
    "the picture's format is not recognised or its data is damaged";
inline constexpr std::string_view kUnsupportedPixels = "unsupported pixel layout";

// Information lines (target "ocr").
inline constexpr std::string_view kEngineInit = "[OCR] engine_init elapsed_ms={} success={}";
// Placeholders are filled by position, so reordering the fields here means reordering the
// arguments wherever the line is formatted.
inline constexpr std::string_view kInference = "[OCR] inference elapsed_ms={} width={} height={} regions={}";

// The variables read by the pool, the engine and the run.
inline constexpr std::string_view kPoolSizeVar = "VANDRELLE_OCR_ENGINE_POOL_SIZE";
inline constexpr std::string_view kEngineThreadsVar = "VANDRELLE_OCR_ENGINE_THREADS";
// The value "1" makes every read run alone across all pools, which keeps recognitions_peak at 1
// however many engines exist.
inline constexpr std::string_view kSerializeVar = "VANDRELLE_MNN_SERIALIZE";

}  // namespace vandrelle::ocr::msg
