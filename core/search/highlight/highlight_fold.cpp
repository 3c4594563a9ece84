#include "core/search/highlight/highlight_fold.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace vandrelle::search::highlight {
namespace {

// The full mapping of one code point when it is itself a single code point, else none.
template <typename Map>
bool single_mapping(char32_t c, Map map, char32_t& out) {
  UChar src[2];
  int32_t len = 0;
  UBool error = false;
  U16_APPEND(src, len, 2, static_cast<UChar32>(c), error);
  if (error) return false;
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = map(dest, 8, src, len, "", &status);
  if (U_FAILURE(status) || n <= 0 || n > 2) return false;
  int32_t i = 0;
  UChar32 first;
  U16_NEXT(dest, i, n, first);
  if (i != n) return false;  // more than one code point
  out = static_cast<char32_t>(first);
  return true;
}

}  // namespace

char32_t fold_highlight_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
  char32_t step = c;
  char32_t mapped;
  if (single_mapping(step, u_strToUpper, mapped)) step = mapped;
  if (single_mapping(step, u_strToLower, mapped)) step = mapped;
  return step;
}

}  // namespace vandrelle::search::highlight
