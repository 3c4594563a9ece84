// The bounds a name query must keep before anything is compiled, and the time budget of a scan.
//
// Compiling a pattern costs time and memory that grow with its size, faster than linearly for
// wildcards (each one becomes ".*" or ".") and for counted repetition in a regular expression
// ("(?:.{99}){99}" is thirteen bytes and expands to ten thousand positions). A compile cannot be
// interrupted, so the only defence is to refuse such a query up front; the scan after it is
// interruptible and is held to a time budget instead.
//
// Pure functions and a small shared flag; thread-safe as stated per item.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/search/matcher/error.hpp"
#include "core/search/query.hpp"

namespace vandrelle::search::matcher {

// The query text ("search_content"): a file name has at most 255 bytes, so four of them joined by
// operators still fit. The path filter may hold a whole path (4096 bytes at most on Linux).
inline constexpr std::size_t kMaxQueryBytes = 1024;
inline constexpr std::size_t kMaxPathFilterBytes = 4096;
// `*` and `?` of a wildcard text (query and path filter counted apart).
inline constexpr std::size_t kMaxWildcards = 64;
// Positions a regular expression expands to once counted repetition is unrolled (see
// regex_expanded_positions): as many as the byte limit, so only counted repetition can pass it.
// Compiling the largest expression allowed (".{1024}") takes under a second.
inline constexpr std::size_t kMaxRegexPositions = 1024;

// The number of `*` and `?` in a wildcard text.
std::size_t count_wildcards(std::string_view text);

// An upper estimate of the positions a regular expression compiles to: every atom counts one, a
// group the sum of its branches, and a counted repetition {m}, {m,} or {m,n} multiplies its atom
// by the larger bound; *, + and ? multiply nothing. Saturates instead of overflowing.
std::size_t regex_expanded_positions(std::string_view pattern);

// The first bound the query breaks, checked on the query text, then on the path filter: the byte
// length, then the wildcards (wildcard syntax) or the expanded positions (regex syntax). None when
// the query keeps them all. An unsupported mode is left to the scanner's own refusal.
std::optional<Error> check_query_limits(const SearchQuery& query);

// The time a scan may take, shared by the pieces of one scan. A piece calls `spent()` between
// entries now and then; once the deadline passes it answers true from then on, for every piece.
class ScanBudget {
 public:
  explicit ScanBudget(std::chrono::milliseconds limit)
      : ScanBudget(limit, std::chrono::steady_clock::now()) {}
  // A budget that counts from `since` (when the scan was asked for, its wait included).
  ScanBudget(std::chrono::milliseconds limit, std::chrono::steady_clock::time_point since)
      : limit_(limit), deadline_(since + limit) {}

  bool spent() {
    if (spent_.load(std::memory_order_relaxed)) return true;
    if (std::chrono::steady_clock::now() < deadline_) return false;
    spent_.store(true, std::memory_order_relaxed);
    return true;
  }
  bool was_spent() const { return spent_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> spent_{false};
};

}  // namespace vandrelle::search::matcher
