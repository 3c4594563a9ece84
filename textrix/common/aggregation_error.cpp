/*
 * Renders an aggregation error as text in two forms, a message for people and a debug form for
 * diagnostics. The variant decides which fields are read: the text, the parse error, or the limit
 * with the current amount.
 */
#include "textrix/common/aggregation_error.hpp"

#include <fmt/format.h>

#include "textrix/common/byte_count.hpp"
#include "textrix/common/debug_text.hpp"

namespace textrix {

std::string AggregationError::display() const {
  switch (variant) {
    case Variant::InternalError:
      return "InternalError: " + text;
    case Variant::InvalidRequest:
      return "InvalidRequest: " + text;
    // The wrapped parse failure shows in its debug form: variant name and quoted text.
    case Variant::DateHistogramParseError:
      return "Date histogram parse error: " + parse_error.debug();
    case Variant::MemoryExceeded:
      // Both amounts go through the byte formatter here, whereas the debug form prints them as raw
      // numbers.
      return fmt::format("Aborting aggregation because memory limit was exceeded. Limit: {}, Current: {}",
                         format_byte_count(limit), format_byte_count(current));
    case Variant::BucketLimitExceeded:
      return fmt::format("Aborting aggregation because bucket limit was exceeded. Limit: {}, Current: {}",
                         limit, current);
  }
  // Reached just when `variant` holds a value outside the cases above; the result is then an empty
  // string.
  return {};
}

std::string AggregationError::debug() const {
  switch (variant) {
    case Variant::InternalError:
      // Quoting the text keeps its extent visible inside the parentheses.
      return fmt::format("InternalError({})", debug_quote(text));
    case Variant::InvalidRequest:
      return fmt::format("InvalidRequest({})", debug_quote(text));
    case Variant::DateHistogramParseError:
      return fmt::format("DateHistogramParseError({})", parse_error.debug());
    case Variant::MemoryExceeded:
      // Doubled braces are fmt's escape for literal ones.
      return fmt::format("MemoryExceeded {{ limit: {}, current: {} }}", limit, current);
    case Variant::BucketLimitExceeded:
      return fmt::format("BucketLimitExceeded {{ limit: {}, current: {} }}", limit, current);
  }
  return {};
}

}  // namespace textrix
