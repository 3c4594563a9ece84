/*
 * Finds one indexed document, repeats the query over its stored text and returns that text with
 * the hits marked, as JSON. The path is resolved to a drive and inode, these and the modification
 * value to a document address, and the address to the text that is scanned and marked up. A lookup
 * or scan that fails becomes an ordinary reply whose kind and message explain it, not an HTTP
 * error. A document address has meaning only for the searcher that gave it, so a single searcher
 * is used from the lookup to the loading of the text.
 */
#include "core/com/content_search/match_preview.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/com/content_search/content_query.hpp"
#include "core/com/content_search/snippets.hpp"
#include "core/com/search_annotations/annotation_state.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/media_type.hpp"
#include "core/records/space_map_records.hpp"
#include "core/search/matcher/expression.hpp"
#include "core/search/matcher/pattern_set.hpp"
#include "textrix/src/query/boolean_query.hpp"
#include "textrix/src/query/term_query.hpp"
#include "textrix/src/search/collector.hpp"
#include "textrix/src/search/top_docs_collector.hpp"

namespace vandrelle::com::content_search {

namespace {

namespace mx = vandrelle::search::matcher;

constexpr std::string_view kNotFound = "Indexed file was not found. Please refresh the search results.";
constexpr std::string_view kChanged = "The indexed content changed after the search results were generated.";
constexpr std::string_view kUnresolved =
    "The indexed document could not be resolved for the selected result.";
constexpr std::string_view kGone = "The indexed document is no longer available for preview.";
constexpr std::string_view kEmpty = "Indexed content is empty or unavailable for the selected file.";
constexpr std::string_view kNoPositions = "Unable to derive highlight positions for the current query.";
constexpr std::string_view kTooMany =
    "Too many matches are present in the visible window, so only the first portion is highlighted.";

// Adapts read_modified_value, which returns its result, to the status and out-parameter form that
// json::custom is given in read_json. On error `out` is left as it was.
json::Status read_modified_into(json::Reader& r, std::uint64_t& out) {
  auto v = records::read_modified_value(r);
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

// Builds the replies that carry no html. Callers pass `chars` only once the text has been loaded,
// so a reply without a count ended before there was any text to measure.
ContentMatchPreviewReply note(std::string_view kind, std::string_view message,
                              std::optional<std::uint64_t> chars = std::nullopt) {
  ContentMatchPreviewReply reply;
  reply.kind = std::string(kind);
  reply.message = std::string(message);
  reply.char_count = chars;
  return reply;
}

// The document of (drive, inode) indexed with the modification value `modified`.
std::optional<textrix::DocAddress> find_indexed_document(const textrix::Searcher& searcher,
                                                         const content::ContentIndex& index,
                                                         std::uint8_t drive, std::uint64_t inode,
                                                         std::uint64_t modified) {
  std::vector<textrix::QueryPtr> both;
  both.push_back(std::make_unique<textrix::TermQuery>(textrix::Term::from_u64(index.drive_idx, drive),
                                                      textrix::RecordOption::Basic));
  both.push_back(std::make_unique<textrix::TermQuery>(textrix::Term::from_u64(index.inode, inode),
                                                      textrix::RecordOption::Basic));
  const textrix::BooleanQuery query = textrix::BooleanQuery::intersection_of(std::move(both));
  // The two terms leave out the modification value, so several candidates are taken and the loop
  // picks the one that carries it. If two documents share drive 2 and inode 500 with the values 10
  // and 20, a request for 20 passes over the first and returns the second.
  auto collector = textrix::TopDocsCollector::with_limit(8);
  if (!collector) return std::nullopt;
  auto top = textrix::search(searcher, query, *collector);
  if (!top) return std::nullopt;
  for (const auto& [score, address] : *top) {
    if (address.segment_ord >= searcher.segment_readers().size()) continue;
    const auto& fast = searcher.segment_readers()[address.segment_ord]->fast_fields();
    auto d = fast.u64("drive_idx");
    auto i = fast.u64("inode");
    auto m = fast.u64("modified_time");
    // A segment that lacks one of the columns cannot confirm the match, so its candidate is
    // skipped and the others are still tried.
    if (!d || !i || !m) continue;
    if (d->first(address.doc_id) == drive && i->first(address.doc_id) == inode &&
        m->first(address.doc_id) == modified)
      return address;
  }
  return std::nullopt;
}

}  // namespace

json::Status read_json(json::Reader& r, ContentMatchPreviewReqJson& out) {
  return json::read_record(
      r, "ContentMatchPreviewReqJson",
      {json::required("path", out.path),
       json::custom<read_modified_into>("modified", json::Presence::kRequired, out.modified),
       json::required("search_content", out.search_content), json::required("mode", out.mode),
       json::optional("linear", out.linear), json::optional("fuzzy_distance", out.fuzzy_distance)});
}

// Unset members are left out of the object, not written as null: a reply made by note() holds
// kind, message and at times char_count.
std::string write_preview_reply(const ContentMatchPreviewReply& reply) {
  json::Writer w;
  w.begin_object();
  w.key("kind");
  w.string(reply.kind);
  if (reply.html) {
    w.key("html");
    w.string(*reply.html);
  }
  if (reply.match_count) {
    w.key("match_count");
    w.number(*reply.match_count);
  }
  if (reply.char_count) {
    w.key("char_count");
    w.number(*reply.char_count);
  }
  if (reply.truncated) {
    w.key("truncated");
    w.boolean(*reply.truncated);
  }
  if (reply.message) {
    w.key("message");
    w.string(*reply.message);
  }
  w.end_object();
  return std::move(w).take();
}

// Works in one of two ways: the fuzzy, regular and prefix modes of the index look for the terms
// themselves, while regex and the linear wildcard compile patterns and scan the text. Any other
// pairing of mode and `linear` gives an empty list and no error, which build_match_preview then
// reports as having no positions.
std::expected<std::vector<TextHit>, ContentQueryError> derive_highlight_hits(
    std::string_view text, const ContentMatchPreviewReqJson& request, std::size_t limit) {
  const bool linear = request.linear.value_or(false);
  const std::string& mode = request.mode;
  // The search's own bounds: a pattern the search refuses to compile is not compiled here either.
  if (auto refusal = linear_query_refusal(mode, linear, request.search_content))
    return query_failure(ContentQueryFailure::request, std::move(*refusal));
  const mx::ExpressionTree tree = mx::parse_expression_tree(request.search_content);
  std::vector<std::string> terms = mx::dedup_terms(tree);
  if (!linear && (mode == "fuzzy" || mode == "regular" || mode == "prefix")) {
    // Words and phrases are found as typed (caseless), never read as patterns.
    if (mode == "prefix")
      for (std::string& t : terms)
        while (!t.empty() && t.back() == '*') t.pop_back();
    // Only fuzzy allows edits; the other two modes look for exact terms at distance 0. Prefix
    // terms have lost their trailing stars by now, so "repo**" is looked for as "repo".
    const std::uint8_t distance =
        mode == "fuzzy" ? request.fuzzy_distance.value_or(kDefaultFuzzyDistance) : 0;
    return find_all_term_hits(text, build_term_records(terms), distance, limit);
  }
  // Each pattern is written as the search writes it, so the marks are what the search found: the
  // linear scan compiles the text as typed (caseless), the index's regex is lowered with its
  // escapes kept (\W is not \w). Lowering the whole text here instead would turn \W into \w and,
  // in a locale taken from LANG, a Turkish "I" into a dotless i the text does not hold.
  std::vector<std::string> patterns;
  const bool wildcard = linear && mode == "wildcard";
  if (linear && mode == "regex") {
    // The whole search text is one pattern here, while the other two branches make one pattern per
    // term of the parsed expression.
    patterns.push_back(request.search_content);
  } else if (wildcard) {
    // Pattern i must come from terms[i]: the scan callback uses the reported id as an index into
    // `terms`.
    for (const std::string& t : terms) patterns.push_back(content_wildcard_to_regex(t));
  } else if (!linear && mode == "regex") {
    for (const std::string& t : terms) patterns.push_back(lowercase_regex_pattern(t));
  } else {
    return std::vector<TextHit>{};
  }
  if (patterns.empty()) return std::vector<TextHit>{};
  auto set = mx::PatternSet::compile(patterns, mx::kHighlightFlagsCaseless);
  if (!set) return query_failure(ContentQueryFailure::request, set.error().message());
  auto scratch = set->make_scratch("create scanner failed");
  if (!scratch) return query_failure(ContentQueryFailure::index, scratch.error().message());
  // The scanner reports every end of a match ("colou", "colour" for colo\w+): one hit per start,
  // its longest end, is what a reader counts, so the limit counts starts. Counting the scanner's
  // reports instead stopped a preview at a fraction of the limit without saying it was cut.
  std::vector<TextHit> out;
  std::unordered_map<std::uint64_t, std::size_t> at_start;  // start -> its hit in `out`
  std::unordered_set<std::string> seen;
  set->scan(*scratch, text, [&](unsigned id, unsigned long long from, unsigned long long to) {
    // Reports (3, 8) and then (3, 9) leave one hit from 3 to 9: the first stores the hit's index
    // under start 3, the second finds it and only raises the end. The map is shared by all
    // patterns, so two patterns matching at the same start also merge into one hit.
    const auto [it, fresh] = at_start.try_emplace(from, out.size());
    if (!fresh) {
      out[it->second].end = std::max<std::uint64_t>(out[it->second].end, to);
    } else {
      // At the limit, known starts may still grow and only a new one is refused. try_emplace has
      // by then stored an index that `out` does not hold, so the scan must not go on after this
      // return: another report at the same start would read past the end.
      if (out.size() >= limit) return true;
      out.push_back({from, to});
    }
    // Done for repeated starts too, because a second term may begin where another already did and
    // still has to count towards the expression.
    if (wildcard && id < terms.size()) seen.insert(terms[id]);
    return false;
  });
  // The marks stand only if the terms found satisfy the whole expression. When it needs two terms
  // and the text holds one, the hits gathered for that one are dropped.
  if (wildcard && !mx::expression_matches_term_set(tree, seen)) return std::vector<TextHit>{};
  // Hits were added in the order their starts were first reported; this puts them in text order.
  // No two share a start, so the comparison has no ties.
  std::sort(out.begin(), out.end(), [](const TextHit& a, const TextHit& b) { return a.start < b.start; });
  return out;
}

// The order of the steps decides the kind: whatever fails up to loading the document is "stale",
// and whatever fails once it is loaded is "unsupported".
ContentMatchPreviewReply build_match_preview(const ContentMatchPreviewReqJson& request,
                                             content::ContentService& service,
                                             const ntfs_cache::CoreData& core, std::shared_mutex& core_lock) {
  const textrix::Searcher searcher = service.reader().searcher();
  std::optional<textrix::DocAddress> address;
  {
    // Held while the path is resolved and its drive and inode are matched to a document. It is
    // released before the text is loaded and scanned, which no longer uses `core` and may take
    // long.
    std::shared_lock lock(core_lock);
    const auto where = search_annotations::locate_path_in_drives(
        core, search_annotations::normalize_path_string(request.path));
    if (!where) return note("stale", kNotFound);
    // Tests for any difference, not just for an older value: a request whose value is newer than
    // the indexed one is refused as well.
    if (service.shared().indexed_modified({where->drive, where->inode}) != request.modified)
      return note("stale", kChanged);
    address = find_indexed_document(searcher, service.index(), where->drive, where->inode, request.modified);
    if (!address) return note("stale", kUnresolved);
  }
  auto doc = searcher.doc(*address);
  if (!doc) return note("stale", kGone);
  std::string text;
  // A document without a body value leaves `text` empty and gets the same reply as one whose body
  // is empty.
  if (auto value = doc->get_first(service.index().body)) text = std::string(value->as_str());
  if (text.empty()) return note("unsupported", kEmpty);
  auto hits = derive_highlight_hits(text, request, kPreviewHitLimit);
  if (!hits)
    return note("unsupported", "Failed to prepare indexed preview highlights: " + hits.error().message,
                count_chars(text));
  if (hits->empty()) return note("unsupported", kNoPositions, count_chars(text));
  PreviewMarkup markup = mark_content_hits(text, *hits);
  ContentMatchPreviewReply reply;
  reply.kind = "text";
  reply.html = std::move(markup.html);
  reply.match_count = markup.match_count;
  reply.char_count = markup.char_count;
  reply.truncated = false;
  if (hits->size() >= kPreviewHitLimit) reply.message = std::string(kTooMany);
  return reply;
}

http::Handler content_match_preview_handler(ContentSearchDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    std::optional<ContentMatchPreviewReqJson> request;
    // A content type other than JSON and a body that does not parse both leave `request` empty, so
    // they share one error reply.
    if (http::has_json_content_type(context.request)) {
      auto parsed = json::parse<ContentMatchPreviewReqJson>(http::json_body_text(context.request));
      if (parsed) request = std::move(*parsed);
    }
    if (!request) return http::render_bad_request(context.reply, "Invalid JSON payload");
    if (request->path.empty()) return http::render_bad_request(context.reply, "path is required");
    const search::CoreHandle core = deps.core(context);
    if (!core.lock || !core.data || !*core.data) return http::render_json_error(context.reply, 500, "");
    const ContentMatchPreviewReply reply =
        build_match_preview(*request, *deps.service, **core.data, *core.lock);
    http::reply_json(context.reply, write_preview_reply(reply));
  };
}

}  // namespace vandrelle::com::content_search
