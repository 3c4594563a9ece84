// The three analyzers every registry starts with.
//
// "raw": the whole text as one token (offsets 0 and the byte length, position 0), also for an
// empty text.
// "default": runs of alphanumeric characters (ASCII letters and digits, non-ASCII Alphabetic or
// Numeric characters), tokens of 40 bytes or more dropped (their position is still used up),
// then lower-cased.
// "whitespace": runs of characters other than tab, line feed, form feed, carriage return and
// space; nothing else is a separator; no filter.
#pragma once

#include <cstddef>
#include <memory>

#include "textrix/src/tokenizer/analyzer.hpp"

namespace textrix {

inline constexpr std::size_t kDefaultTokenLengthLimit = 40;

std::unique_ptr<Analyzer> make_raw_analyzer();
std::unique_ptr<Analyzer> make_default_analyzer();
std::unique_ptr<Analyzer> make_whitespace_analyzer();

}  // namespace textrix
