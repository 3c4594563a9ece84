// NameFilter: the compiled conditions of one name-search request (drives, kind and extensions,
// size and date bounds, path filter, name query, match targets and text options), tested
// against one entry given by its plain attributes and texts.
//
// This is the index-independent core of the name matcher; index_search.hpp walks the sorted
// views of the name index with it. A filter is built once per search, then shared read-only by
// all threads of the scan; each thread keeps its own MatchScratch.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/search/matcher/error.hpp"
#include "core/search/matcher/name_scanner.hpp"
#include "core/search/matcher/text_options.hpp"
#include "core/search/query.hpp"

namespace vandrelle::search::matcher {

// One entry as the filter sees it. `full_path` is asked for only when the path filter or a
// full-path search needs it; it writes the path into the given buffer.
struct EntryView {
  std::uint8_t drive = 0;
  std::string_view name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

// Working state of one thread of a scan.
struct MatchScratch {
  ScannerScratch scanner;
  std::optional<PatternScratch> path;
  std::string path_buffer;
  std::string text_buffer;
  std::string convert_buffer;
};

class NameFilter {
 public:
  // Compiles the main-path conditions. No value (and no error) when the result is bound to be
  // empty: a path expression without terms, a name query that matches nothing, a drive scope
  // listing no drive. Errors: those of the path filter's compile, then those of
  // compile_name_scanner (kUnsupportedMode included).
  static std::expected<std::optional<NameFilter>, Error> compile(const SearchQuery& query);

  // The one-character form, for a one-byte wildcard query without wildcard_param: no scanner, a
  // path filter whose compile failure is tolerated (it then sees no term found). No value when
  // the drive scope lists no drive.
  static std::optional<NameFilter> compile_single_char(const SearchQuery& query);

  // A scratch for one thread. Errors (kScratch): "create main scanner", "Failed to create path
  // scanner" ("create path scanner failed" in the one-character form).
  std::expected<MatchScratch, Error> make_scratch() const;

  // Checks done before any text: drive set, kind, extension, size and date bounds.
  bool drive_allowed(std::uint8_t drive) const;
  bool attributes_pass(const EntryView& entry) const;
  // True when the path filter or the search target needs the entry's full path.
  bool needs_full_path() const;
  // The path filter; true without one.
  bool path_passes(MatchScratch& scratch, std::string_view full_path) const;
  // The search target: tests each enabled rendering of `text` (the name, or the full path for a
  // full-path search). The only error is the fallback's scratch failure.
  std::expected<bool, Error> text_matches(MatchScratch& scratch, std::string_view text) const;
  // What the query text is tested against.
  SearchTarget target() const;

  // How the text test can be answered once per distinct name instead of once per entry.
  //   kPerName       the target is the name: the answer depends on the name's bytes alone
  //   kPerComponent  the target is the full path, but the query is one word without a separator
  //                  tested as is (no pinyin, no text options): a path matches exactly when one
  //                  of its names does, and an empty path never matches
  //   kNone          anything else (the path must be composed and tested whole)
  enum class DistinctForm : std::uint8_t { kNone, kPerName, kPerComponent };
  DistinctForm distinct_form() const;
  // The word every matching name contains, and whether names with non-ASCII bytes can match
  // without containing it byte for byte (caseless search). An empty word when there is none.
  std::string_view required_word() const;
  bool word_is_caseless() const;
  // For a full-path search by regular expression, case sensitive and tested as is: a word without
  // separator that every match contains, so it lies inside one name of the path (a necessary
  // condition, not the answer: the path must still be tested whole). Empty when there is none.
  std::string_view path_regex_word() const;
  // For a full-path search by wildcard query outside the per-component form (a term with a
  // separator or a wildcard, several terms joined by and), tested as is: for each term every match
  // holds, its longest piece without separator and wildcard (and, when caseless, without non-ASCII
  // bytes), so each lies inside one name of a matching path, up to ASCII case when `caseless`.
  // Necessary conditions only: the path must still be tested whole. No words when there are none.
  struct PathWords {
    std::vector<std::string> words;
    bool caseless = false;
  };
  PathWords path_words() const;
  // For a full-path wildcard search that is a plain conjunction of terms, case sensitive, without
  // any option, tested as is: each term as a word of printable ASCII without separator or
  // wildcard, alone (`sep` 0: a path holds it exactly when one of its names does) or followed by
  // one separator `sep` (a path holds it exactly when a name on its chain ends with the word and a
  // name that is not only separators follows, joined by `sep`, or a name holds the word and `sep`
  // itself). Unlike path_words, the whole condition: no path needs composing. Empty when any term
  // has another shape.
  struct PathTerm {
    std::string word;
    char sep = 0;
  };
  std::vector<PathTerm> exact_path_terms() const;
  // True when the kind, extension, size or date conditions are set (they need the entry's record).
  bool has_attribute_conditions() const;
  // True when a path filter is set (it needs the entry's full path).
  bool has_path_filter() const;

  // The scanner's fallback compile failure seen during the scan, to be reported once it ends.
  std::optional<Error> deferred_error() const;

  NameFilter(NameFilter&&) noexcept;
  NameFilter& operator=(NameFilter&&) noexcept;
  ~NameFilter();

 private:
  NameFilter();
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// A full test of one entry. `path_of` is called at most once, only when the path is needed, and
// returns the entry's full path (a view that stays valid until the call returns).
template <typename PathOf>
std::expected<bool, Error> entry_matches(const NameFilter& filter, MatchScratch& scratch,
                                         const EntryView& entry, PathOf&& path_of) {
  if (!filter.drive_allowed(entry.drive) || !filter.attributes_pass(entry)) return false;
  std::string_view path;
  if (filter.needs_full_path()) {
    path = path_of();
    if (!filter.path_passes(scratch, path)) return false;
  }
  switch (filter.target()) {
    case SearchTarget::name:
      return filter.text_matches(scratch, entry.name);
    case SearchTarget::full_path:
      return filter.text_matches(scratch, path);
    case SearchTarget::other:
      break;
  }
  return false;
}

}  // namespace vandrelle::search::matcher
