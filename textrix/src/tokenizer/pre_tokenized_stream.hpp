// PreTokenizedStream: hands out tokens produced outside the engine (a pre-tokenized text value)
// in their stored order. `token` before the first `advance`, or after the stream ended, is a
// programming error and stops the process.
#pragma once

#include <span>

#include "textrix/src/tokenizer/token_stream.hpp"

namespace textrix {

class PreTokenizedStream final : public TokenStream {
 public:
  // `tokens` must outlive the stream.
  explicit PreTokenizedStream(std::span<const Token> tokens) : tokens_(tokens) {}

  bool advance() override;
  const Token& token() const override;
  Token& token_mut() override;

 private:
  std::span<const Token> tokens_;
  long long index_ = -1;
  Token current_;  // a copy of the token at index_, so that token_mut may change it
};

}  // namespace textrix
