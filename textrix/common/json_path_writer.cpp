/*
 * Keeps one path string plus a stack of its earlier lengths, so pop is a truncation.
 */
#include "textrix/common/json_path_writer.hpp"

#include <algorithm>

namespace textrix {

void JsonPathWriter::push(std::string_view segment) {
  const std::size_t start = path_.size();
  indexes_.push_back(start);
  // Tests the segment count, not the text, so an empty first segment still gets a separator after
  // it.
  if (indexes_.size() > 1) path_ += kJsonPathSegmentSep;
  path_.append(segment);
  if (expand_dots_)
    std::replace(path_.begin() + static_cast<std::ptrdiff_t>(start), path_.end(), '.', kJsonPathSegmentSep);
}

void JsonPathWriter::pop() {
  if (indexes_.empty()) return;
  path_.resize(indexes_.back());
  indexes_.pop_back();
}

void JsonPathWriter::clear() {
  path_.clear();
  indexes_.clear();
}

}  // namespace textrix
