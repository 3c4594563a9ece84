// `FutureResult<T>`: the answer of a job run on the segment updater's thread. Either known at
// once (an error made on the spot) or a one-shot receiver with a fixed failure text: when the job
// ends without answering, waiting yields SystemError with that text. Waited on once, by one thread.
#pragma once

#include <future>
#include <string>

#include "textrix/common/textrix_error.hpp"

namespace textrix {

inline constexpr std::string_view kUpdaterFutureFailed =
    "A segment_updater future did not succeed. This should never happen.";

template <class T>
class FutureResult {
 public:
  static FutureResult ready(TextrixResult<T> value) {
    std::promise<TextrixResult<T>> p;
    p.set_value(std::move(value));
    return FutureResult(p.get_future(), "");
  }
  FutureResult(std::future<TextrixResult<T>> future, std::string failure)
      : future_(std::move(future)), failure_(std::move(failure)) {}

  TextrixResult<T> wait() {
    try {
      return future_.get();
    } catch (const std::future_error&) {
      return fail(TextrixError::system_error(failure_));
    }
  }

 private:
  std::future<TextrixResult<T>> future_;
  std::string failure_;
};

}  // namespace textrix
