/*
 * Builds the text of both error types: the model layer's kinds each fill a format template with
 * the detail, while the engine's kinds put a prefix in front of it. An InferenceError wrapped by
 * OcrError::inference is already formatted, so its message carries both prefixes, outer one first.
 */
#include "core/ocr/ocr_error.hpp"

#include <fmt/format.h>

#include "core/ocr/messages.hpp"

namespace vandrelle::ocr {

std::string InferenceError::message() const {
  switch (kind) {
    case Kind::invalid_parameter:
      return fmt::format(fmt::runtime(msg::kSessionInvalidParameter), detail);
    case Kind::runtime_error:
      return fmt::format(fmt::runtime(msg::kSessionRuntimeError), detail);
    case Kind::model_load_error:
      return fmt::format(fmt::runtime(msg::kSessionModelLoad), detail);
    case Kind::backend_unavailable:
      return fmt::format(fmt::runtime(msg::kSessionBackendUnavailable), detail);
  }
  // Reached only if kind holds a value outside the enumerators; the detail is then returned bare.
  return detail;
}

std::string OcrError::message() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::inference:
      prefix = msg::kInferencePrefix;
      break;
    case Kind::invalid_parameter:
      prefix = msg::kInvalidParameterPrefix;
      break;
    case Kind::preprocess:
      prefix = msg::kPreprocessPrefix;
      break;
    case Kind::postprocess:
      prefix = msg::kPostprocessPrefix;
      break;
    case Kind::charset:
      prefix = msg::kCharsetPrefix;
      break;
  }
  return std::string(prefix) + detail;
}

}  // namespace vandrelle::ocr
