// PatternSet: a list of patterns compiled into one block-mode database of the multi-pattern
// scanner library, pattern i reporting id i.
//
// Patterns compiled with the prefilter flag may be accepted in an approximate form whose
// reports are a superset of the real matches. A set therefore also tries the exact form (the
// same flags without prefilter) and scans that one when it compiles; when only the approximate
// form compiles, every report is confirmed with an independent exact engine before the caller
// sees it. Either way `scan` reports real matches only.
//
// A compiled set is immutable and shared read-only between threads; each thread scans with its
// own PatternScratch.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/search/matcher/error.hpp"

namespace vandrelle::search::matcher {

// Per-pattern flag bits of the scanner library.
inline constexpr unsigned kFlagCaseless = 0x1;
inline constexpr unsigned kFlagSingleMatch = 0x8;
inline constexpr unsigned kFlagUtf8 = 0x20;
inline constexpr unsigned kFlagPrefilter = 0x80;
inline constexpr unsigned kFlagSomLeftmost = 0x100;
// The flag sets in use.
inline constexpr unsigned kNameFlagsCaseless = 0xA9;
inline constexpr unsigned kNameFlagsCaseSensitive = 0xA8;
inline constexpr unsigned kHighlightFlagsCaseless = 0x121;
inline constexpr unsigned kHighlightFlagsCaseSensitive = 0x120;

class PatternSet;

// The working space of one thread for one PatternSet. Move-only.
class PatternScratch {
 public:
  PatternScratch();
  PatternScratch(PatternScratch&&) noexcept;
  PatternScratch& operator=(PatternScratch&&) noexcept;
  ~PatternScratch();
  bool valid() const;

 private:
  friend class PatternSet;
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

class PatternSet {
 public:
  // Compiles `patterns` (ids 0..n-1) with one flag set for all. Errors: kPatternHasNul for a
  // pattern with a NUL byte (checked first), kCompileFailed with the library's message and the
  // failing index, kLibrary when the exact engine cannot compile a pattern it must confirm.
  static std::expected<PatternSet, Error> compile(std::span<const std::string> patterns, unsigned flags);

  // A scratch space for this set; kScratch with `failure_text` when allocation fails.
  std::expected<PatternScratch, Error> make_scratch(std::string_view failure_text) const;

  // Scans `text` and calls on_hit(id, from, to) for every confirmed report (`from` is only
  // meaningful with the leftmost-start flag); on_hit returns true to stop the scan.
  // Thread-safe with one scratch per thread. Returns false when the library failed.
  template <typename OnHit>
  bool scan(PatternScratch& scratch, std::string_view text, OnHit&& on_hit) const {
    struct Thunk {
      static bool call(void* ctx, unsigned id, unsigned long long from, unsigned long long to) {
        return (*static_cast<OnHit*>(ctx))(id, from, to);
      }
    };
    return scan_raw(scratch, text, &Thunk::call, &on_hit);
  }

  std::size_t size() const;
  // True when the reports come from the approximate form and are confirmed one by one.
  bool confirms_reports() const;

  PatternSet(PatternSet&&) noexcept;
  PatternSet& operator=(PatternSet&&) noexcept;
  ~PatternSet();

 private:
  using HitFn = bool (*)(void*, unsigned, unsigned long long, unsigned long long);
  bool scan_raw(PatternScratch& scratch, std::string_view text, HitFn fn, void* ctx) const;
  PatternSet();
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

}  // namespace vandrelle::search::matcher
