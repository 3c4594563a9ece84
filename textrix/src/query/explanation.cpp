/*
 * Appends child explanations and context texts, creating each list on first use so that an
 * untouched one stays absent.
 */
#include "textrix/src/query/explanation.hpp"

namespace textrix {

void Explanation::add_detail(Explanation child) {
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void Explanation::add_context(std::string text) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(text));
}

}  // namespace textrix
