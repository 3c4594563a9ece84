#include <expected>

#include <fmt/format.h>

#include "base/program_module.hpp"
#include "sift_simd/backend/log.hpp"
#include "sift_simd/backend/messages.hpp"
#include "sift_simd/backend/reference_sift.hpp"

// Defined when the extractor is linked into the program (every user of the library but the daemon's
// executable); the executable loads it from its module instead.
extern "C" bool vandrelle_reference_sift(const sift_simd::GreyImage& image, sift_simd::SiftFeatures& out,
                                         std::string& error) __attribute__((weak));

namespace sift_simd::backend {

namespace {

using Extract = decltype(&vandrelle_reference_sift);

// Loaded by the first extraction, once for the process; a module that cannot be loaded is said once.
const std::expected<Extract, std::string>& reference_extractor() {
  static const std::expected<Extract, std::string> loaded = []() -> std::expected<Extract, std::string> {
    if (vandrelle_reference_sift != nullptr) return &vandrelle_reference_sift;
    auto entry = vandrelle::base::open_program_module(kReferenceModuleName, kReferenceEntryName);
    if (!entry) {
      log_line(LogLevel::warning,
               fmt::format(fmt::runtime(messages::kFallbackFailed), entry.error().message));
      return std::unexpected(entry.error().message);
    }
    return reinterpret_cast<Extract>(*entry);
  }();
  return loaded;
}

}  // namespace

SiftFeatures run_reference_sift(const GreyImage& image) {
  SiftFeatures out;
  if (image.width == 0 || image.height == 0) return out;
  const auto& extract = reference_extractor();
  if (!extract) return out;
  std::string error;
  if (!(*extract)(image, out, error)) {
    log_line(LogLevel::warning, fmt::format(fmt::runtime(messages::kFallbackFailed), error));
    return SiftFeatures{};
  }
  return out;
}

}  // namespace sift_simd::backend
