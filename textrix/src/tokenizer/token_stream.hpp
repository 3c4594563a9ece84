// TokenStream: the cursor over the tokens of one analyzed text.
//
// Contract: `advance` moves to the next token and says whether there is one; `token` and
// `token_mut` give the current token and may only be called after an `advance` that returned
// true (streams that can tell stop the process otherwise). A stream borrows its analyzer's
// reusable state and the text; it must be dropped before the analyzer is used again. One thread
// at a time.
#pragma once

#include <functional>

#include "textrix/src/schema/token.hpp"

namespace textrix {

class TokenStream {
 public:
  virtual ~TokenStream() = default;

  virtual bool advance() = 0;
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;

  // `advance`, then the current token when there is one, else nullptr.
  const Token* next() { return advance() ? &token() : nullptr; }

  // Calls `consumer` with every remaining token, in order.
  void process(const std::function<void(const Token&)>& consumer) {
    while (advance()) consumer(token());
  }
};

}  // namespace textrix
