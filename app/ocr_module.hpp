// Text recognition as a module, vandrelle-ocr.so: the recognition library, its picture library and
// what they pull in (an HTTP client with its TLS and directory libraries, archive readers, OpenCV's
// core with BLAS and LAPACK) are mapped only by a daemon that has read a picture, never by one that
// only searches or syncs.
#pragma once

#include <string>

#include "core/extract/extract.hpp"

// The text of one picture (ocr::recognize_picture): true with the text in `out`, false with the
// error in `out`.
extern "C" bool vandrelle_recognize_picture(const vandrelle::extract::Picture& picture, std::string& out);

namespace vandrelle::app {

inline constexpr const char* kOcrModuleName = "vandrelle-ocr.so";
inline constexpr const char* kOcrEntryName = "vandrelle_recognize_picture";

// Installs document extraction's recognizer: the first picture loads the module (from beside the
// executable, else <prefix>/lib/vandrelle) and every picture is read through it. A module that cannot
// be loaded is said once in the log, and each picture then fails as without an engine: "OCR engine
// is not available: <why>".
void install_ocr_module_recognizer();

}  // namespace vandrelle::app
