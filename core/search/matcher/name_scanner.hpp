// NameScanner: a name query compiled once per search, answering for each entry text whether it
// matches.
//
// The cheapest form that gives the same answer is chosen:
//   literal         one exact word (or a caseless ASCII word without letters): substring search
//   ASCII caseless  one caseless ASCII word with a letter: candidate search on its first letter
//                   with ASCII folding; texts with non-ASCII bytes that no candidate matched go
//                   to a database compiled from the same word on first need (the fallback)
//   database        every other query: all distinct terms in one database, one hit bit per term,
//                   combined by the query's expression (regex queries: one pattern, no expression)
//   match nothing   no terms, unbalanced groups, or more than 64 distinct terms
//
// A scanner is immutable once compiled except for its fallback slot, which is filled at most
// once under a once-only guard; it is shared read-only by all threads of a search. Each thread
// keeps its own ScannerScratch.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/search/matcher/error.hpp"
#include "core/search/matcher/pattern_set.hpp"
#include "core/search/query.hpp"

namespace vandrelle::search::matcher {

enum class ScannerForm : std::uint8_t { kLiteral, kAsciiCaseless, kDatabase, kMatchNothing };

// Scratch spaces of one thread: the main database's (made at once) and the fallback's (made on
// first need).
struct ScannerScratch {
  PatternScratch main;
  std::optional<PatternScratch> fallback;
};

class NameScanner {
 public:
  ScannerForm form() const;
  // The database form's compiled set, or null.
  const PatternSet* database() const;

  // The one word of the literal and ASCII caseless forms (every match contains it, up to ASCII
  // case in the caseless form); empty in the other forms.
  std::string_view word() const;
  // The terms every match of a wildcard query holds (each tested as its own pattern): the one
  // word of the literal and caseless forms, the terms of a plain conjunction in the database form;
  // empty where no term is needed (an or, a not, a regular expression).
  std::span<const std::string> required_terms() const;

  // Scratch for one thread; kScratch "create main scanner" when the database's allocation fails.
  std::expected<ScannerScratch, Error> make_scratch() const;

  // Whether `text` matches. The only error is kScratch "create Unicode fallback scanner"; a
  // fallback that failed to compile makes the text not match and is reported by
  // fallback_error() once the scan is over.
  std::expected<bool, Error> is_match(ScannerScratch& scratch, std::string_view text) const;

  // The fallback's compile failure, if the fallback was needed and did not compile.
  std::optional<Error> fallback_error() const;

  NameScanner(NameScanner&&) noexcept;
  NameScanner& operator=(NameScanner&&) noexcept;
  ~NameScanner();

 private:
  friend std::expected<NameScanner, Error> compile_name_scanner(std::string_view, QueryMode,
                                                                const WildcardOptions&, bool);
  NameScanner();
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// Compiles the name query of a request; with `options.match_diacritics` the query loses its marks as
// the entries' texts do (fold_diacritics). Errors: kUnsupportedMode (QueryMode::unsupported),
// kPatternHasNul, kCompileFailed, kLibrary.
std::expected<NameScanner, Error> compile_name_scanner(std::string_view query, QueryMode mode,
                                                       const WildcardOptions& options, bool case_sensitive);

}  // namespace vandrelle::search::matcher
