// Which language data reads which pictures.

#include "core/ocr/languages.hpp"

#include <cstdlib>
#include <string>

#include "core/ocr/ocr.hpp"

namespace vandrelle::ocr {

// Latin first: its reader settles most lines at once, and the simplified Chinese reader takes the
// words that the Latin one cannot read. The orientation data levels pictures of pages.
std::vector<LanguageData> embedded_languages() { return {latin_data(), chinese_data(), orientation_data()}; }

std::vector<LanguageData> screen_languages(std::string_view locale) {
  // "zh", "zh_CN.UTF-8", "zh-Hans": a Chinese desktop's screens are read as Chinese first.
  const bool chinese = locale.size() >= 2 && locale.substr(0, 2) == "zh" &&
                       (locale.size() == 2 || locale[2] == '_' || locale[2] == '-' || locale[2] == '.');
  if (chinese) return {chinese_data(), latin_data()};
  return {latin_data(), chinese_data()};
}

std::string desktop_locale() {
  // The order in which the desktop's programs look for their language (LANGUAGE is a list).
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string_view text(value);
    text = text.substr(0, text.find(':'));
    if (!text.empty()) return std::string(text);
  }
  return {};
}

}  // namespace vandrelle::ocr
