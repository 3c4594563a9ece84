// Pinyin transcriptions of Chinese names, so that a name written in Han characters can be found
// and highlighted by its Latin spelling ("zhongwen") or its initials ("zw").
//
// The table holds at most one plain reading per character: lower-case ASCII without tone marks.
// Polyphonic characters are not expanded (重 reads zhong, 行 xing, 乐 le). Characters without a
// reading (accented Latin, kana, symbols) are copied unchanged, ASCII runs too, and readings are
// joined without separators. Inputs are valid UTF-8; nothing fails. Thread-safe (the table is a
// constant generated at build time).
#pragma once

#include <string>
#include <string_view>

namespace vandrelle::pinyin {

// The plain reading of one code point, or the empty view when it has none.
std::string_view reading_of(char32_t cp);

// Every character with a reading replaced by that reading: 中文abc gives zhongwenabc.
std::string to_pinyin(std::string_view text);
// Every character with a reading replaced by the reading's first letter: 北京 gives bj.
std::string to_pinyin_initials(std::string_view text);

}  // namespace vandrelle::pinyin
