// The case fold of highlighting: one code point in, one code point out, so a folded query word
// keeps its length and positions found in folded text are positions in the original.
//
// fold_highlight_char(c): take the full upper-case mapping of c when it is one code point (else
// keep c), then the full lower-case mapping of that when it is one code point (else keep it).
// So A and the fullwidth A fold to their small forms, the Kelvin sign to k, the final sigma to σ,
// while ß (upper case SS) and İ (lower case i + combining dot) stay as they are.
// Pure; thread-safe.
#pragma once

namespace vandrelle::search::highlight {

char32_t fold_highlight_char(char32_t c);

}  // namespace vandrelle::search::highlight
