// The failures of the name matcher, with the English texts the search route passes on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrelle::search::matcher {

// Fixed texts; "comilation" is spelled as the search clients have always received it.
inline constexpr std::string_view kUnsupportedSearchMode = "unsupported search mode";
inline constexpr std::string_view kPatternCompilationFailed = "Pattern comilation failed, {} at {}";
inline constexpr std::string_view kPatternHasNulText = "Pattern expression contains NUL byte";
inline constexpr std::string_view kCreateMainScanner = "create main scanner";
inline constexpr std::string_view kCreatePathScanner = "Failed to create path scanner";
inline constexpr std::string_view kCreatePathScannerSingle = "create path scanner failed";
inline constexpr std::string_view kCreateFallbackScanner = "create Unicode fallback scanner";
inline constexpr std::string_view kUnexpectedOperatorUsage = "unexpected operator usage";
// The bounds of query_limits.hpp; the route sends these texts with its 400.
inline constexpr std::string_view kPatternTooLong = "Pattern too long: {} bytes, at most {}";
inline constexpr std::string_view kPatternTooManyWildcards = "Pattern has too many wildcards: {}, at most {}";
inline constexpr std::string_view kPatternTooMuchRepetition =
    "Pattern repeats too much: {} positions, at most {}";
inline constexpr std::string_view kSearchOverBudget = "Search took longer than its budget of {} ms";

class Error {
 public:
  enum class Code {
    kUnsupportedMode,    // caller: a mode other than wildcard and regex
    kPatternHasNul,      // caller: a query or term with a NUL byte
    kCompileFailed,      // caller: the library rejected a pattern
    kScratch,            // environment: a scratch space could not be allocated
    kLibrary,            // environment: another library call failed
    kTooLong,            // caller: the query or path filter has more bytes than allowed
    kTooManyWildcards,   // caller: more `*` and `?` than allowed
    kTooMuchRepetition,  // caller: a regular expression expands to too many positions
    kOverBudget,         // environment: the scan ran out of its time budget and stopped
  };

  static Error unsupported_mode() { return {Code::kUnsupportedMode, std::string(kUnsupportedSearchMode)}; }
  static Error pattern_has_nul() { return {Code::kPatternHasNul, std::string(kPatternHasNulText)}; }
  // `library_message` is the library's text; `index` the pattern's position in its set.
  static Error compile_failed(std::string_view library_message, int index);
  static Error scratch(std::string_view text) { return {Code::kScratch, std::string(text)}; }
  static Error library(std::string message) { return {Code::kLibrary, std::move(message)}; }
  static Error too_long(std::size_t bytes, std::size_t limit);
  static Error too_many_wildcards(std::size_t count, std::size_t limit);
  static Error too_much_repetition(std::size_t positions, std::size_t limit);
  static Error over_budget(long long limit_ms);

  // True for the refusals of a query that is too costly to run (the bounds and the budget): the
  // search route sends their text, where other failures answer a bare 400.
  bool is_cost_refusal() const {
    return code_ == Code::kTooLong || code_ == Code::kTooManyWildcards || code_ == Code::kTooMuchRepetition ||
           code_ == Code::kOverBudget;
  }

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_;
  std::string message_;
};

}  // namespace vandrelle::search::matcher
