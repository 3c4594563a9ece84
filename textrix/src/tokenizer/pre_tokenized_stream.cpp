/*
 * Walks a borrowed span with an index that starts at -1, before the first token, and copies each
 * token out as it is reached.
 */
#include "textrix/src/tokenizer/pre_tokenized_stream.hpp"

#include "textrix/common/panic.hpp"

namespace textrix {

bool PreTokenizedStream::advance() {
  // The index stops at the size, so repeated calls after the end keep returning false.
  if (index_ < static_cast<long long>(tokens_.size())) ++index_;
  if (index_ >= static_cast<long long>(tokens_.size())) return false;
  current_ = tokens_[static_cast<std::size_t>(index_)];
  return true;
}

const Token& PreTokenizedStream::token() const {
  if (index_ < 0) panic("TokenStream not initialized. You should call advance() at least once.");
  if (index_ >= static_cast<long long>(tokens_.size())) panic("TokenStream used after its end");
  return current_;
}

Token& PreTokenizedStream::token_mut() {
  // Called for its range checks; the result is not needed.
  static_cast<const PreTokenizedStream*>(this)->token();
  return current_;
}

}  // namespace textrix
