// The content query: a content search request turned into a query of the content index, run, and
// its documents mapped back to entries of the file-name index.
//
// The search text never becomes query-language text: phrase and prefix queries are built from the
// tokens the `body` field's analyzer cuts from it, so quotes or operators in what a user types
// cannot change the query. Boolean expressions use the operator tokens of the name search
// ("<and>", "<or>", "<not>", "<left>", "<right>").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/content/content_index.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/records/space_map_records.hpp"
#include "textrix/src/query/phrase_prefix_query.hpp"
#include "textrix/src/query/query.hpp"
#include "textrix/src/search/searcher.hpp"

namespace vandrelle::com::content_search {

// One matching file: its entry in the name index, the indexed version and the document address.
struct ContentHit {
  std::uint64_t modified_time = 0;
  std::uint32_t slot = 0;
  std::uint32_t segment_ord = 0;
  std::uint32_t doc_id = 0;
  std::uint8_t drive = 0;
  float score = 0.0f;
  bool operator==(const ContentHit&) const = default;
};

inline constexpr std::uint8_t kDefaultFuzzyDistance = 2;
inline constexpr std::uint64_t kDefaultScoreTopK = 100;
// The longest a linear scan may run, the name search's budget: a scan that runs this long reads
// every stored text with a pattern that costs per text what no user waits for.
inline constexpr std::chrono::milliseconds kLinearScanBudget{10'000};

// Why a content search, a preview's highlights or a peer's reply failed. Only a `request` failure
// is the user's to mend: its message is for them; the others are the server's.
enum class ContentQueryFailure : std::uint8_t {
  request,      // an unknown mode, a pattern the parser refuses, one past the bounds, a scan over its budget
  index,        // the full-text index or the scanner failed
  name_search,  // the name search of a "file" ordering failed
  peer_reply,   // a peer's reply does not read, or a reply could not be written
};

struct ContentQueryError {
  ContentQueryFailure kind = ContentQueryFailure::index;
  std::string message;
  bool client_input() const { return kind == ContentQueryFailure::request; }
  bool operator==(const ContentQueryError&) const = default;
};

inline std::unexpected<ContentQueryError> query_failure(ContentQueryFailure kind, std::string message) {
  return std::unexpected(ContentQueryError{kind, std::move(message)});
}

// The bounds of the name search (search/matcher/query_limits.hpp) for a linear search's text: its
// length, and the wildcards of "wildcard" or the expanded positions of "regex". Compiling a pattern
// cannot be interrupted, so a text past them is refused before anything compiles. None for a text
// that keeps them, and for the indexed modes (their terms are looked up, not compiled into a scan).
std::optional<std::string> linear_query_refusal(std::string_view mode, bool linear, std::string_view text);

// The tokens of `text` as the `body` field's analyzer cuts them.
std::vector<std::string> body_tokens(const content::ContentIndex& index, std::string_view text);
// The same with each token's phrase offset (its position relative to the first token's).
std::vector<std::pair<std::uint32_t, std::string>> positioned_tokens(const content::ContentIndex& index,
                                                                     std::string_view text);

// One term of a typed phrase: its offset from the phrase's first term and its text.
struct PhraseTerm {
  std::uint32_t offset = 0;
  std::string text;
  bool operator==(const PhraseTerm&) const = default;
};
// The terms of `text` as the phrase query of "regular" (or, with `begun_last_word`, "prefix") mode
// looks for them: the body's tokens without blanks (and in a prefix phrase without the joined
// runs that end in the begun last part), in offset order; the last is the begun word of a prefix.
std::vector<PhraseTerm> typed_phrase_terms(const content::ContentIndex& index, std::string_view text,
                                           bool begun_last_word);

// A regular expression with its letters lower-cased as the indexed words are, except the letter
// of an escape (\W, \D) and a Unicode class name (\p{Lu}), which keep their meaning.
std::string lowercase_regex_pattern(std::string_view pattern);

// `text` as one double-quoted phrase of the query language, its quotes and backslashes escaped.
std::string quoted_phrase(std::string_view text);

// The query of one plain text in `mode`: "regular" and "prefix" go through the query parser as a
// quoted phrase (with "prefix" its last word only begun, one trailing "*" of the text dropped),
// "regex" is a pattern of whole words, "fuzzy" each word within `fuzzy_distance` edits. The error
// (`request`) names an unsupported mode ("Unsupported mode {}"), the parser's refusal or the
// engine's refusal of a pattern. With `prefixes`, every phrase-prefix query built is copied there.
std::expected<textrix::QueryPtr, ContentQueryError> build_text_query(
    const content::ContentIndex& index, std::string_view text, std::string_view mode,
    std::uint8_t fuzzy_distance, std::vector<textrix::PhrasePrefixQuery>* prefixes = nullptr);

// Whether a search text is an expression: it holds "<left>", "<and>", "<or>" or "<not>".
bool is_content_expression(std::string_view text);

// The query of a whole search text: an expression when it holds an operator token, else one text.
std::expected<textrix::QueryPtr, ContentQueryError> build_search_query(
    const content::ContentIndex& index, const records::ContentSearchReqJson& request,
    std::vector<textrix::PhrasePrefixQuery>* prefixes = nullptr);

// The query restricted to the drives of a (checked) scope; the query itself without a scope.
textrix::QueryPtr apply_drive_filter(textrix::QueryPtr query, const content::ContentIndex& index,
                                     const std::optional<records::DriveScopeJson>& scope);

// A wildcard term as a pattern of the scanner: "*" any run, "?" any one character, every other
// character itself; no anchors.
std::string content_wildcard_to_regex(std::string_view term);

// The linear search: the stored text of every document on the requested drives scanned with the
// request's pattern ("regex") or wildcard expression ("wildcard"), caselessly. Hits have score 0
// and come in the index's document order. A text past linear_query_refusal's bounds is refused
// before anything compiles; the scan stops once `budget` (kLinearScanBudget when none is given),
// counted from `asked_at` (now when none is given), is spent, and the search fails with the name
// search's over-budget text; a budget spent before the scan starts fails it at once. The scan runs
// on an arena of its own that holds at most half of the task pool's threads, shared by every linear
// scan of the process, so costly scans never hold the threads that other searches run on.
std::expected<std::vector<ContentHit>, ContentQueryError> linear_content_scan(
    const records::ContentSearchReqJson& request, const content::ContentIndex& index,
    const textrix::Searcher& searcher, const ntfs_cache::CoreData& core, std::shared_mutex& core_lock,
    std::optional<std::chrono::milliseconds> budget = std::nullopt,
    std::chrono::steady_clock::time_point asked_at = {});

// The (drive, slot) list of a name search in its order.
using NameOrder = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
// The name search of a "file" ordering, awaited once the query's documents are collected (it runs
// beside the query); its error fails the search.
using AwaitNameOrder = std::function<std::expected<NameOrder, ContentQueryError>()>;

// Runs the request over `searcher` and orders the hits by `sort_by` and `sort_asc`. Documents whose
// file is not (or no longer) in the name index are skipped. Takes the read side of `core_lock`.
// "file" ordering keeps only files that the name-search condition returns, in its order; it is
// served when the caller gives `name_order`, else it is empty. With `warnings`, it receives what
// the answer leaves out: a phrase prefix whose last word begins more words than are tried (at
// most 50 in each segment of the index). A linear search's budget counts from `asked_at` (see
// linear_content_scan).
std::expected<std::vector<ContentHit>, ContentQueryError> run_content_query(
    const records::ContentSearchReqJson& request, const content::ContentIndex& index,
    const textrix::Searcher& searcher, const ntfs_cache::CoreData& core, std::shared_mutex& core_lock,
    const AwaitNameOrder& name_order = {}, std::vector<std::string>* warnings = nullptr,
    std::chrono::steady_clock::time_point asked_at = {});

}  // namespace vandrelle::com::content_search
