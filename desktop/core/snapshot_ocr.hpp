// The recognition of the screenshot taken with a context capture: the text regions found in the
// picture become rows in screen coordinates (the picture scaled onto the captured window and moved
// to its position), stored into the window inspection only while it still belongs to the same
// session.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <vector>

#include "desktop/core/window_inspection.hpp"

namespace vandrelle::desktop {

// One region as the recognition reports it: corners in picture pixels.
struct SnapshotRegion {
  std::string text;
  std::array<float, 8> points{};
  float confidence = 0;
};

// Rows "ocr-{index}" in screen coordinates; regions of at most one pixel in width or height are
// left out and their index is not reused.
std::vector<ContextText> map_ocr_regions(const std::vector<SnapshotRegion>& regions,
                                         const OcrSnapshot& snapshot);

// The body of the thread "context-ocr-snapshot": recognises, logs, stores (for the snapshot's
// session only) and wakes the waiters.
void ocr_context_snapshot(OcrSnapshot snapshot);

}  // namespace vandrelle::desktop
