// extract HANDLER FILE: the text `extract_office_text` gives, on standard output, with the OCR
// engine installed for the OCR handler names (pdf_ocr_handler, image_ocr_handler, ...) as in the
// daemon.
//
// The dispatch never fails, so neither does this tool: an unreadable file or an unknown handler
// prints nothing. Only a wrong number of arguments is an error (status 2).

#include <cstdio>
#include <string>

#include "core/extract/extract.hpp"
#ifdef EXTRACT_HAS_OCR
#include "base/log.hpp"
#include "core/ocr/picture.hpp"
#endif

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: extract HANDLER FILE\n", stderr);
    return 2;
  }
#ifdef EXTRACT_HAS_OCR
  vandrelle::base::set_log_hook(vandrelle::base::LogHook{});  // the engine's timing lines
  vandrelle::ocr::install_picture_recognizer();
#endif
  const std::string text = vandrelle::extract::extract_office_text(argv[2], argv[1]);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
