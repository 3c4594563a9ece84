// ocr [--screen] IMAGE...: the lines that the OCR engine reads in picture files, one per line on
// standard output: the four corners (top-left, top-right, bottom-right, bottom-left, in pixels), the
// confidence, then the text. With --screen a picture is read as a capture of the screen (the
// desktop's languages first, no levelling), as the context window reads its snapshot. With more than
// one picture each one's lines follow a line "== IMAGE"; one engine reads them all in turn.
//
//   12.0,40.0 388.0,40.0 388.0,86.0 12.0,86.0 0.962 Invoice 4711
//
// A picture that cannot be read or recognised prints the reason on standard error (status 1, the
// other pictures are still read); no picture gives status 2. Engine log lines are not printed.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/ocr/image.hpp"
#include "core/ocr/ocr.hpp"

namespace {

bool read_one(const char* file, vandrelle::ocr::OcrSource source) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "ocr: cannot open {}\n", file);
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto picture = vandrelle::ocr::decode_picture(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!picture) {
    fmt::print(stderr, "ocr: {}\n", picture.error().message());
    return false;
  }
  vandrelle::ocr::ImageView view;
  view.width = picture->width;
  view.height = picture->height;
  view.channels = 3;
  view.data = picture->pixels.data();
  view.stride_bytes = static_cast<std::size_t>(picture->width) * 3;
  auto regions = vandrelle::ocr::ocr_image(view, source);
  if (!regions) {
    fmt::print(stderr, "ocr: {}\n", regions.error().message());
    return false;
  }
  for (const auto& r : *regions) {
    const auto& p = r.points;
    fmt::print("{:.1f},{:.1f} {:.1f},{:.1f} {:.1f},{:.1f} {:.1f},{:.1f} {:.3f} {}\n", p[0], p[1], p[2], p[3],
               p[4], p[5], p[6], p[7], r.confidence, r.text);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  auto source = vandrelle::ocr::OcrSource::picture;
  if (argc > 1 && std::string(argv[1]) == "--screen") {
    source = vandrelle::ocr::OcrSource::screen;
    first = 2;
  }
  if (first >= argc) {
    std::fputs("usage: ocr [--screen] IMAGE...\n", stderr);
    return 2;
  }
  vandrelle::base::set_log_hook(vandrelle::base::LogHook{});
  // One engine for the whole run: the pictures are read one after the other.
  ::setenv("VANDRELLE_OCR_ENGINE_POOL_SIZE", "1", 0);
  bool ok = true;
  for (int i = first; i < argc; ++i) {
    if (argc - first > 1) fmt::print("== {}\n", argv[i]);
    ok = read_one(argv[i], source) && ok;
  }
  return ok ? 0 : 1;
}
