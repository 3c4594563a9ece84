// One end of a key range: included, excluded or absent. Keys are byte strings compared as
// unsigned bytes (std::string_view comparison does exactly that).
#pragma once

#include <string>
#include <string_view>

namespace textrix::fst {

struct KeyBound {
  enum class Kind { kIncluded, kExcluded, kUnbounded };

  Kind kind = Kind::kUnbounded;
  std::string key;  // empty and unused when unbounded

  static KeyBound included(std::string_view key) { return {Kind::kIncluded, std::string(key)}; }
  static KeyBound excluded(std::string_view key) { return {Kind::kExcluded, std::string(key)}; }
  static KeyBound unbounded() { return {}; }

  bool is_unbounded() const { return kind == Kind::kUnbounded; }
};

}  // namespace textrix::fst
