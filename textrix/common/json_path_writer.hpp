// `JsonPathWriter`: builds the flattened path of a value inside a JSON field. Segments are joined
// by the byte 0x01; with `expand_dots` on, a '.' inside a pushed segment also becomes 0x01, so
// the key "a.b" reads as the two segments a and b. The 0x00 that ends a path inside a JSON term
// belongs to the term layout, not to this writer. Owned by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace textrix {

inline constexpr char kJsonPathSegmentSep = '\x01';

class JsonPathWriter {
 public:
  JsonPathWriter() = default;

  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }

  // Appends a segment (preceded by 0x01 unless it is the first).
  void push(std::string_view segment);
  // Removes the last pushed segment; does nothing when none is left.
  void pop();
  // Removes every segment.
  void clear();

  std::string_view as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<std::size_t> indexes_;  // text length before each pushed segment
  bool expand_dots_ = false;
};

}  // namespace textrix
