// FacetTokenStream: the tokens of one facet value, which the segment writer indexes so that a
// facet matches itself and every ancestor. For the encoded path a 0x00 b it yields the root
// (empty text), then "a", then "a" 0x00 "b": each token extends the previous one; offsets and
// position stay 0.
#pragma once

#include <cstddef>
#include <string_view>

#include "textrix/src/tokenizer/token_stream.hpp"

namespace textrix {

class FacetTokenStream final : public TokenStream {
 public:
  // `encoded_path`: the facet's segments joined by 0x00 (empty for the root); must outlive the
  // stream.
  explicit FacetTokenStream(std::string_view encoded_path);

  bool advance() override;
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  enum class State { RootNotGiven, UpTo, Done };
  std::string_view path_;
  State state_ = State::RootNotGiven;
  std::size_t up_to_ = 0;  // State::UpTo: bytes of the path already in the token
  Token token_;
};

}  // namespace textrix
