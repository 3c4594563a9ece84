// Analyzer: turns a text into a token stream. An analyzer owns reusable state (a token, a
// lower-casing buffer) that its streams borrow, so a stream must be dropped before the analyzer
// makes the next one. Analyzers are copied out of a registry for each user with `clone_boxed`;
// a copy shares nothing with its source. One thread at a time per analyzer.
#pragma once

#include <memory>
#include <string_view>

#include "textrix/src/tokenizer/token_stream.hpp"

namespace textrix {

class Analyzer {
 public:
  virtual ~Analyzer() = default;

  // The stream over `text`; `text` must outlive the stream.
  virtual std::unique_ptr<TokenStream> token_stream(std::string_view text) = 0;
  virtual std::unique_ptr<Analyzer> clone_boxed() const = 0;
};

}  // namespace textrix
