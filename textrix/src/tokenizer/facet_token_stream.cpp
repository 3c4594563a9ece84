#include "textrix/src/tokenizer/facet_token_stream.hpp"

namespace textrix {

FacetTokenStream::FacetTokenStream(std::string_view encoded_path) : path_(encoded_path) {
  token_.position = 0;
}

bool FacetTokenStream::advance() {
  switch (state_) {
    case State::RootNotGiven:
      state_ = path_.empty() ? State::Done : State::UpTo;
      up_to_ = 0;
      return true;
    case State::UpTo: {
      // Later segments bring their separator along; searching strictly after `from` also keeps
      // an empty first segment from stalling the walk.
      const std::size_t from = up_to_;
      const std::size_t next_sep = path_.find('\0', from + 1);
      if (next_sep == std::string_view::npos) {
        token_.text.append(path_.substr(from));
        state_ = State::Done;
      } else {
        token_.text.append(path_.substr(from, next_sep - from));
        up_to_ = next_sep;
      }
      return true;
    }
    case State::Done:
      return false;
  }
  return false;
}

}  // namespace textrix
