// ocr [--screen] IMAGE: the lines that the OCR engine reads in a picture file, one per line on
// standard output: the four corners (top-left, top-right, bottom-right, bottom-left, in pixels), the
// confidence, then the text. With --screen the picture is read as a capture of the screen (the
// desktop's languages first, no levelling), as the context window reads its snapshot.
//
//   12.0,40.0 388.0,40.0 388.0,86.0 12.0,86.0 0.962 Invoice 4711
//
// A picture that cannot be read or recognised prints the reason on standard error (status 1); a
// wrong number of arguments gives status 2. Engine log lines are not printed.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/ocr/image.hpp"
#include "core/ocr/ocr.hpp"

int main(int argc, char** argv) {
  const bool screen = argc == 3 && std::string(argv[1]) == "--screen";
  if (argc != 2 && !screen) {
    std::fputs("usage: ocr [--screen] IMAGE\n", stderr);
    return 2;
  }
  const char* file = argv[argc - 1];
  vandrelle::base::set_log_hook(vandrelle::base::LogHook{});
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "ocr: cannot open {}\n", file);
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto picture = vandrelle::ocr::decode_picture(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!picture) {
    fmt::print(stderr, "ocr: {}\n", picture.error().message());
    return 1;
  }
  vandrelle::ocr::ImageView view;
  view.width = picture->width;
  view.height = picture->height;
  view.channels = 3;
  view.data = picture->pixels.data();
  view.stride_bytes = static_cast<std::size_t>(picture->width) * 3;
  auto regions = vandrelle::ocr::ocr_image(
      view, screen ? vandrelle::ocr::OcrSource::screen : vandrelle::ocr::OcrSource::picture);
  if (!regions) {
    fmt::print(stderr, "ocr: {}\n", regions.error().message());
    return 1;
  }
  for (const auto& r : *regions) {
    const auto& p = r.points;
    fmt::print("{:.1f},{:.1f} {:.1f},{:.1f} {:.1f},{:.1f} {:.1f},{:.1f} {:.3f} {}\n", p[0], p[1], p[2], p[3],
               p[4], p[5], p[6], p[7], r.confidence, r.text);
  }
  return 0;
}
