/*
 * Connects document extraction's picture reading to a module opened on demand, and keeps the
 * outcome, entry pointer or error text, for the pictures that follow.
 */
#include <expected>
#include <mutex>

#include "app/ocr_module.hpp"
#include "base/log.hpp"
#include "base/program_module.hpp"

namespace vandrelle::app {

namespace {

using Recognize = decltype(&vandrelle_recognize_picture);

// Loaded by the first picture, once for the process.
const std::expected<Recognize, std::string>& ocr_module() {
  // A local static is initialised once even if several threads bring the first pictures together.
  // A failure is kept as well, so a module put in place later is not tried until the process
  // restarts.
  static const std::expected<Recognize, std::string> loaded = []() -> std::expected<Recognize, std::string> {
    auto entry = base::open_program_module(kOcrModuleName, kOcrEntryName);
    if (!entry) {
      base::log(base::LogLevel::warning, "ocr",
                "Text recognition cannot be loaded: " + entry.error().message);
      return std::unexpected(entry.error().message);
    }
    // The cast checks nothing: the module must be built with the signature its header declares.
    return reinterpret_cast<Recognize>(*entry);
  }();
  return loaded;
}

std::expected<std::string, extract::Error> recognize_through_module(const extract::Picture& picture) {
  const auto& module = ocr_module();
  if (!module) return std::unexpected(extract::Error{"OCR engine is not available: " + module.error()});
  std::string out;
  if (!(*module)(picture, out)) return std::unexpected(extract::Error{std::move(out)});
  return out;
}

}  // namespace

void install_ocr_module_recognizer() { extract::set_picture_recognizer(recognize_through_module); }

}  // namespace vandrelle::app
