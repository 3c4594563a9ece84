/*
 * Turns a request record's texts and numbers into the enums and optional values of SearchQuery.
 * The helpers compare texts exactly, case included, and map an unknown mode, target or sort key to
 * a value of its own instead of failing, so decoding has no error path.
 */
#include "core/search/query.hpp"

#include "core/records/search_request.hpp"

namespace vandrelle::search {

namespace {

QueryMode mode_of(std::string_view text) {
  if (text == "regex") return QueryMode::regex;
  if (text == "wildcard") return QueryMode::wildcard;
  return QueryMode::unsupported;
}

SearchTarget target_of(std::string_view text) {
  if (text == "name") return SearchTarget::name;
  if (text == "full_path") return SearchTarget::full_path;
  return SearchTarget::other;
}

SortKey sort_of(std::string_view text) {
  if (text == "name") return SortKey::name;
  if (text == "ext") return SortKey::ext;
  if (text == "size") return SortKey::size;
  if (text == "modified") return SortKey::modified;
  if (text == "full_path") return SortKey::full_path;
  return SortKey::other;
}

MatchTargets targets_of(const std::optional<std::vector<std::string>>& plugins) {
  // No list means plain text only, while an empty list leaves every target off. A list of just
  // pinyin turns plain matching off too, since plain needs an empty string in the list.
  if (!plugins) return {true, false, false};
  MatchTargets t;
  for (const std::string& p : *plugins) {
    if (p.empty()) t.plain = true;
    if (p == "pinyin") t.pinyin = true;
    if (p == "pinyin_first_letter") t.initials = true;
  }
  return t;
}

}  // namespace

SearchQuery decode_search_query(const records::SearchReqJson& r) {
  SearchQuery q;
  q.mode = mode_of(r.mode);
  q.text = r.search_content;
  q.case_sensitive = r.case_sensitive;
  q.target = target_of(r.search_by);
  q.sort = sort_of(r.sort_by);
  q.ascending = r.sort_asc;
  q.kind = r.kind == 1 ? EntryKind::folders : r.kind == 2 ? EntryKind::files : EntryKind::any;
  if (r.ext) q.extensions = *r.ext;
  q.size_min = r.size_left;
  q.size_max = r.size_right;
  q.modified_min = r.modified_left;
  q.modified_max = r.modified_right;
  q.path = r.path;
  if (r.path_mode) {
    q.path_syntax = *r.path_mode == "regex"      ? PathSyntax::regex
                    : *r.path_mode == "wildcard" ? PathSyntax::wildcard
                                                 : PathSyntax::other;
  }
  if (r.wildcard_param) {
    const records::WildcardParam& w = *r.wildcard_param;
    // Filled by position, and all six fields are bool, so this order must follow the declaration
    // in WildcardOptions; a swap would still compile.
    q.wildcard = WildcardOptions{w.match_prefix,     w.match_suffix,       w.match_whole_word,
                                 w.match_diacritics, w.ignore_punctuation, w.ignore_whitespace};
  }
  q.targets = targets_of(r.content_plugin);
  // Without a scope drives stays unset, which searches every drive, unlike an empty list.
  if (r.drive_scope) q.drives = r.drive_scope->drive_indices;
  return q;
}

HighlightMode decode_highlight_mode(records::HighlightMode mode) {
  // Any value other than kLiteral decodes to match.
  return mode == records::HighlightMode::kLiteral ? HighlightMode::literal : HighlightMode::match;
}

}  // namespace vandrelle::search
