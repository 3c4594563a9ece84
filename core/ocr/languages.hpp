// The language data the program carries (languages.cpp.in, generated) and which of it reads what.
#pragma once

#include <string_view>
#include <vector>

#include "core/ocr/engine.hpp"

namespace vandrelle::ocr {

LanguageData latin_data();
LanguageData chinese_data();
LanguageData orientation_data();

}  // namespace vandrelle::ocr
