#include "desktop/core/snapshot_ocr.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/ocr/ocr.hpp"
#include "core/util/pinyin/pinyin.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"

namespace vandrelle::desktop {

namespace {

// A float to a signed 32-bit value, saturating; not a number gives 0.
std::int32_t saturate(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::vector<ContextText> map_ocr_regions(const std::vector<SnapshotRegion>& regions,
                                         const OcrSnapshot& snapshot) {
  const float sx = static_cast<float>(std::max(snapshot.window_width, 1)) /
                   static_cast<float>(snapshot.width == 0 ? 1u : snapshot.width);
  const float sy = static_cast<float>(std::max(snapshot.window_height, 1)) /
                   static_cast<float>(snapshot.height == 0 ? 1u : snapshot.height);
  std::vector<ContextText> rows;
  for (std::size_t index = 0; index < regions.size(); ++index) {
    const SnapshotRegion& region = regions[index];
    std::array<float, 8> mapped{};
    float min_x = std::numeric_limits<float>::quiet_NaN(), max_x = min_x, min_y = min_x, max_y = min_x;
    for (std::size_t c = 0; c < 4; ++c) {
      const float x = region.points[2 * c] * sx + static_cast<float>(snapshot.origin_x);
      const float y = region.points[2 * c + 1] * sy + static_cast<float>(snapshot.origin_y);
      mapped[2 * c] = x;
      mapped[2 * c + 1] = y;
      // fmin/fmax skip a value that is not a number.
      min_x = std::fmin(min_x, x);
      max_x = std::fmax(max_x, x);
      min_y = std::fmin(min_y, y);
      max_y = std::fmax(max_y, y);
    }
    ScreenRect bounds{saturate(std::floor(min_x)), saturate(std::floor(min_y)),
                      saturate(std::ceil(max_x - min_x)), saturate(std::ceil(max_y - min_y))};
    if (bounds.width <= 1 || bounds.height <= 1) continue;
    ContextText row;
    row.id = fmt::format("ocr-{}", index);
    row.text = region.text;
    row.search_pinyin = pinyin::to_pinyin(region.text);
    row.search_pinyin_initials = pinyin::to_pinyin_initials(region.text);
    row.confidence = region.confidence;
    row.points = mapped;
    row.bounds = bounds;
    rows.push_back(std::move(row));
  }
  return rows;
}

void ocr_context_snapshot(OcrSnapshot snapshot) {
  const auto start = std::chrono::steady_clock::now();
  const ocr::ImageView view{
      snapshot.width,      snapshot.height,     3,
      ocr::SampleType::u8, snapshot.rgb.data(), static_cast<std::size_t>(snapshot.width) * 3};
  std::expected<std::vector<ContextText>, DesktopError> result;
  if (snapshot.rgb.size() < static_cast<std::size_t>(snapshot.width) * snapshot.height * 3) {
    result = desktop_failure(DesktopError::Kind::failed,
                             std::string("OCR failed: the snapshot holds fewer pixels than its size"));
  } else if (auto regions = ocr::ocr_image(view, ocr::OcrSource::screen); !regions) {
    result =
        desktop_failure(DesktopError::Kind::failed, fmt::format("OCR failed: {}", regions.error().message()));
  } else {
    std::vector<SnapshotRegion> found;
    for (const auto& r : *regions) found.push_back({r.text, r.points, r.confidence});
    result = map_ocr_regions(found, snapshot);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (result)
    desktop_log(fmt::format("[CTX-INSPECT] ocr elapsed_ms={} regions={}", elapsed.count(), result->size()));
  else
    desktop_log(fmt::format("[CTX-INSPECT] ocr elapsed_ms={} error={}", elapsed.count(), result.error()));
  store_ocr_result(snapshot.session_id, std::move(result));
}

}  // namespace vandrelle::desktop
