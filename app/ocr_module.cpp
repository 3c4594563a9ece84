// The module's entry over the recognition pool of core/ocr; the rest of the program it calls (the
// settings, the picture decoders, the log) comes from the executable.
#include "app/ocr_module.hpp"

#include "core/ocr/picture.hpp"

extern "C" bool vandrelle_recognize_picture(const vandrelle::extract::Picture& picture, std::string& out) {
  auto text = vandrelle::ocr::recognize_picture(picture);
  if (!text) {
    out = std::move(text.error().message);
    return false;
  }
  out = std::move(*text);
  return true;
}
