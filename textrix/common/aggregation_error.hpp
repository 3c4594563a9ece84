// Failures of aggregations, carried by `TextrixError` and displayed by their own text.
#pragma once

#include <cstdint>
#include <string>

namespace textrix {

// An interval text of a date histogram that could not be parsed.
struct DateHistogramParseError {
  enum class Variant { UnitNotRecognized, NumberMissing, UnitMissing, InvalidOffset, OutOfBounds };
  Variant variant = Variant::UnitNotRecognized;
  std::string text;

  // e.g. "Unit not recognized in passed String 3x"
  std::string display() const;
  // e.g. `UnitNotRecognized("3x")`
  std::string debug() const;
};

struct AggregationError {
  enum class Variant {
    InternalError,
    InvalidRequest,
    DateHistogramParseError,
    MemoryExceeded,
    BucketLimitExceeded
  };
  Variant variant = Variant::InternalError;
  std::string text;                      // InternalError, InvalidRequest
  DateHistogramParseError parse_error;   // DateHistogramParseError
  std::uint64_t limit = 0, current = 0;  // MemoryExceeded (bytes), BucketLimitExceeded (u32)

  static AggregationError internal_error(std::string text);
  static AggregationError invalid_request(std::string text);
  static AggregationError date_histogram_parse(DateHistogramParseError e);
  static AggregationError memory_exceeded(std::uint64_t limit_bytes, std::uint64_t current_bytes);
  static AggregationError bucket_limit_exceeded(std::uint32_t limit, std::uint32_t current);

  std::string display() const;
  std::string debug() const;
  // Only a date-histogram parse failure has a cause.
  const DateHistogramParseError* cause() const {
    return variant == Variant::DateHistogramParseError ? &parse_error : nullptr;
  }
};

}  // namespace textrix
