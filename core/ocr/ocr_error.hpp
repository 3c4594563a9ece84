// The errors of text recognition: the engine's `OcrError` and the model layer's `InferenceError`.
//
// Each error is a kind with a detail; its message is the kind's fixed prefix followed by the detail,
// and the prefixes are part of what callers log ("Image OCR failed for {}: {}"), so they never change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrelle::ocr {

// The model layer's failure (loading the language data, choosing a backend, running a line).
struct InferenceError {
  enum class Kind : std::uint8_t {
    invalid_parameter,    // caller's bug: empty model data, a strip that is not contiguous
    runtime_error,        // a run failed inside the engine
    model_load_error,     // the engine could not be built from the data
    backend_unavailable,  // the chosen backend has no runtime here (only the CPU has one)
  };
  Kind kind;
  std::string detail;

  static InferenceError invalid_parameter(std::string detail) {
    return {Kind::invalid_parameter, std::move(detail)};
  }
  static InferenceError runtime(std::string detail) { return {Kind::runtime_error, std::move(detail)}; }
  static InferenceError model_load(std::string detail) { return {Kind::model_load_error, std::move(detail)}; }
  static InferenceError backend_unavailable(std::string detail) {
    return {Kind::backend_unavailable, std::move(detail)};
  }
  // "Invalid parameter: {}", "Runtime error: {}", "Model loading failed: {}", "Backend unavailable: {}".
  std::string message() const;
};

// The engine's failure, the one error type of ocr_image and ocr_image_text.
struct OcrError {
  enum class Kind : std::uint8_t {
    inference,          // "MNN inference error: " + the model layer's message
    invalid_parameter,  // "Invalid parameter: "
    preprocess,         // "Preprocessing error: " (resizing, straightening, decoding a picture)
    postprocess,        // "Postprocessing error: "
    charset,            // "Charset parsing error: "
  };
  Kind kind;
  std::string detail;

  static OcrError inference(const InferenceError& e) { return {Kind::inference, e.message()}; }
  static OcrError invalid_parameter(std::string detail) {
    return {Kind::invalid_parameter, std::move(detail)};
  }
  static OcrError preprocess(std::string detail) { return {Kind::preprocess, std::move(detail)}; }
  static OcrError postprocess(std::string detail) { return {Kind::postprocess, std::move(detail)}; }
  static OcrError charset(std::string detail) { return {Kind::charset, std::move(detail)}; }
  std::string message() const;
};

}  // namespace vandrelle::ocr
