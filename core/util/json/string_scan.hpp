// The first byte of a text that a JSON string cannot carry as it is ('"', '\\' or a control
// character below 0x20): the writer's escaper and the reader share base's scan. Private to this module.
#pragma once

#include <string_view>

#include "base/json_escape.hpp"

namespace vandrelle::json::detail {

inline std::size_t first_special(std::string_view text, std::size_t from = 0) {
  return base::first_json_special(text, from);
}

}  // namespace vandrelle::json::detail
