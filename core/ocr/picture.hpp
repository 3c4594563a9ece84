// The recognizer that document extraction calls for the pictures it finds (a PDF page's images,
// the pictures inside Word, Excel and PowerPoint packages, picture files of the image handler).
#pragma once

#include <expected>
#include <string>

#include "core/extract/extract.hpp"

namespace vandrelle::ocr {

// The text of one picture through the process-wide pool (`ocr_image_text`): decoded pixels (grey or
// RGB rows) are read as they are; encoded bytes are decoded first, their format recognised from the
// bytes. Errors: the engine's message, or the decoder's ("Preprocessing error: ..."). Thread-safe.
std::expected<std::string, extract::Error> recognize_picture(const extract::Picture& picture);

// Installs recognize_picture as the extraction's recognizer, so that the OCR handler names read
// pictures. Called once by the program at start.
void install_picture_recognizer();

}  // namespace vandrelle::ocr
