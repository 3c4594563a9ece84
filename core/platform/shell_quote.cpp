/*
 * Wraps text in single quotes for sh; each inner quote closes, escapes and reopens them: it's
 * becomes 'it'\''s'.
 */
#include "core/platform/shell_quote.hpp"

namespace vandrelle::platform {

std::string shell_single_quote(std::string_view text) {
  if (text.empty()) return "''";
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace vandrelle::platform
