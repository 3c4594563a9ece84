// Token: one unit of analyzed text, as token streams hand it out and as pre-tokenized text
// carries it. Offsets are byte offsets into the analyzed text; `position` counts positions in the
// token sequence (for the content analyzer, words and Han characters).
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace textrix {

struct Token {
  std::size_t offset_from = 0;  // byte offset of the token's first byte
  std::size_t offset_to = 0;    // byte offset one past its last byte
  // Starts at the largest value so that the first increment wraps to 0.
  std::size_t position = std::numeric_limits<std::size_t>::max();
  std::string text;                 // owned, reused from token to token
  std::size_t position_length = 1;  // positions the token spans

  // Back to the start values, keeping the text's capacity.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = std::numeric_limits<std::size_t>::max();
    text.clear();
    position_length = 1;
  }

  friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace textrix
