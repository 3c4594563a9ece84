// `Explanation`: a tree telling how a score came about: a value, a description, optional child
// explanations and optional context texts. Owned; copies are deep.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "textrix/src/query/doc_set.hpp"

namespace textrix {

class Explanation {
 public:
  Explanation(std::string description, Score value) : description_(std::move(description)), value_(value) {}

  Score value() const { return value_; }
  const std::string& description() const { return description_; }
  // Absent until the first add_detail / add_context.
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

  void add_detail(Explanation child);
  void add_context(std::string text);

 private:
  std::string description_;
  Score value_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

}  // namespace textrix
