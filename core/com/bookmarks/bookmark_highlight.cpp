#include "core/com/bookmarks/bookmark_highlight.hpp"

#include <algorithm>

#include "base/text_case.hpp"
#include "base/utf8.hpp"
#include "core/com/bookmarks/text_util.hpp"

namespace vandrelle::com::bookmarks {

namespace hl = search::highlight;
using records::BookmarkSearchBy;

namespace {

constexpr std::size_t kMaxBytes = 24576;
constexpr std::size_t kMaxUtf16 = 8192;

bool within_limits(std::string_view text) {
  if (text.empty() || text.size() > kMaxBytes) return false;
  std::size_t units = 0;
  for (char32_t c : decode_utf8(text)) units += c > 0xFFFF ? 2 : 1;
  return units <= kMaxUtf16;
}

std::string encode(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) base::append_utf8(out, c);
  return out;
}

struct Pager {
  const BookmarkHighlighter& h;
  search::matcher::PatternScratch* scratch;

  std::vector<hl::Span> raw_name(std::string_view text, bool allow_forms, hl::TermFilter filter) const {
    std::vector<hl::Span> spans;
    const search::MatchTargets targets{h.match_sets.plain, allow_forms && h.match_sets.pinyin,
                                       allow_forms && h.match_sets.pinyin_first_letter};
    if (!targets.any()) return spans;
    const bool fold = !h.options.case_sensitive;
    hl::highlight_name(text, h.terms, targets, fold, fold, h.normalise, /*ascii_single_pass=*/false, h.flag,
                       filter, scratch, spans);
    return spans;
  }

  std::vector<std::uint32_t> text(std::string_view t, bool allow_forms) const {
    if (!within_limits(t)) return {};
    return hl::merge_highlight_spans(t, raw_name(t, allow_forms, hl::TermFilter::kAll));
  }

  // Domains are lower case, so the text is always folded, whatever the case rule says.
  std::vector<hl::Span> domain_raw(std::string_view t) const {
    std::vector<hl::Span> spans;
    if (!h.match_sets.plain) return spans;
    hl::MappedText m = hl::lowercase_mapped(hl::mapped_identity(t));
    if (h.normalise) m = hl::normalize_mapped(m, *h.normalise);
    hl::highlight_text_spans(h.terms, m, h.flag, hl::TermFilter::kAll, scratch, spans);
    return spans;
  }

  std::vector<std::uint32_t> url(const std::string& u, const std::string& domain) const {
    if (!within_limits(u) || !h.match_sets.plain) return {};
    const std::u32string c = decode_utf8(u);
    std::vector<hl::Span> spans;
    auto shifted = [&](std::vector<hl::Span> more, std::size_t by) {
      for (auto& s : more)
        spans.push_back({static_cast<std::uint32_t>(s.start + by), static_cast<std::uint32_t>(s.end + by)});
    };
    std::size_t path_start = 0;
    const std::size_t sep = c.find(U"://");
    if (sep != std::u32string::npos) {
      const std::size_t auth_start = sep + 3;
      std::size_t auth_end = c.find_first_of(U"#/?", auth_start);
      if (auth_end == std::u32string::npos) auth_end = c.size();
      const std::u32string_view authority = std::u32string_view(c).substr(auth_start, auth_end - auth_start);
      const std::size_t at = authority.rfind(U'@');
      const std::size_t host_start = auth_start + (at == std::u32string_view::npos ? 0 : at + 1);
      const std::u32string_view host_part = std::u32string_view(c).substr(host_start, auth_end - host_start);
      std::size_t host_end = auth_end;
      if (!host_part.empty() && host_part.front() == U'[') {
        const std::size_t close = host_part.find(U']');
        host_end = close == std::u32string_view::npos ? auth_end : host_start + close + 1;
      } else if (const std::size_t colon = host_part.rfind(U':'); colon != std::u32string_view::npos) {
        const auto digits = host_part.substr(colon + 1);
        if (std::all_of(digits.begin(), digits.end(), [](char32_t d) { return d >= U'0' && d <= U'9'; }))
          host_end = host_start + colon;
      }
      std::size_t hs = host_start;
      const std::string host_text = encode(std::u32string_view(c).substr(host_start, host_end - host_start));
      if (host_text.size() > 3 && ascii_lower(host_text.substr(0, 4)) == "www.") hs += 4;
      if (hs < host_end) {
        const std::string piece = encode(std::u32string_view(c).substr(hs, host_end - hs));
        if (base::unicode_lower(piece) == domain) shifted(domain_raw(piece), hs);
      }
      path_start = auth_end;
    }
    if (path_start < c.size()) {
      const std::string path = encode(std::u32string_view(c).substr(path_start));
      std::vector<hl::Span> more;
      const search::MatchTargets plain{true, false, false};
      const bool fold = !h.options.case_sensitive;
      hl::highlight_name(path, h.terms, plain, fold, fold, h.normalise, false, h.flag,
                         hl::TermFilter::kLiteralOnly, scratch, more);
      shifted(std::move(more), path_start);
    }
    std::vector<hl::Span> whole;
    const bool fold = !h.options.case_sensitive;
    hl::highlight_name(u, h.terms, {true, false, false}, fold, fold, h.normalise, false, h.flag,
                       hl::TermFilter::kWildcardOnly, scratch, whole);
    spans.insert(spans.end(), whole.begin(), whole.end());
    return hl::merge_highlight_spans(u, std::move(spans));
  }
};

}  // namespace

std::optional<BookmarkHighlighter> build_bookmark_highlighter(
    std::string_view query, const QueryOptions& options,
    const std::optional<std::vector<std::string>>& content_plugin, bool flag) {
  BookmarkHighlighter h;
  h.options = options;
  h.match_sets = match_sets_of(content_plugin);
  std::optional<hl::Highlighter> terms;
  if (options.mode == records::BookmarkMatchMode::kRegex) {
    terms = hl::build_regex_highlighter(trim_unicode(query), options.case_sensitive);
    h.flag = search::HighlightMode::match;
  } else {
    terms =
        hl::build_term_highlighter(query, options.case_sensitive, options.wildcard, !options.case_sensitive);
    if (options.wildcard.rewrites_text()) h.normalise = options.wildcard;
    h.flag = flag ? search::HighlightMode::literal : search::HighlightMode::match;
  }
  if (!terms) return std::nullopt;
  h.terms = std::move(*terms);
  return h;
}

std::vector<std::optional<BookmarkHighlight>> highlight_bookmarks(
    const std::vector<BookmarkHit>& page, const BookmarkHighlighter& h,
    const std::map<std::string, std::vector<records::BookmarkSource>>& sources_by_server,
    const std::map<std::string, std::string>& root_labels) {
  // One scratch for the page; without it the spans are still found, only without the pattern
  // set's start-of-match scan.
  std::optional<search::matcher::PatternScratch> scratch;
  if (h.terms.regex)
    if (auto s = h.terms.regex->make_scratch("bookmark highlight scratch")) scratch = std::move(*s);
  const Pager pager{h, scratch ? &*scratch : nullptr};
  const BookmarkSearchBy by = h.options.search_by;
  auto searched = [&](BookmarkSearchBy field) { return by == BookmarkSearchBy::kAll || by == field; };

  std::vector<std::optional<BookmarkHighlight>> out;
  out.reserve(page.size());
  for (const auto& hit : page) {
    const std::vector<records::BookmarkSource>* sources = nullptr;
    if (!sources_by_server.empty())
      if (auto it = sources_by_server.find(hit.server_name); it != sources_by_server.end())
        sources = &it->second;
    BookmarkHighlight r;
    if (searched(BookmarkSearchBy::kTitle)) r.title = pager.text(hit.title, true);
    if (searched(BookmarkSearchBy::kUrl)) {
      r.url = pager.url(hit.url, hit.domain);
      if (within_limits(hit.domain))
        r.domain = hl::merge_highlight_spans(hit.domain, pager.domain_raw(hit.domain));
    }
    if (searched(BookmarkSearchBy::kFolder) && h.match_sets.plain && !hit.occurrences.empty()) {
      const auto* occ = &hit.occurrences.front();
      for (const auto& o : hit.occurrences)
        if (o.source_id == hit.preferred_source_id) {
          occ = &o;
          break;
        }
      std::string folder = occ->folder_path;
      if (sources)
        for (const auto& s : *sources)
          if (s.id == occ->source_id) {
            folder = make_folder_text(root_labels, occ->folder_root, occ->folder_path, s.browser);
            break;
          }
      r.folder = pager.text(folder, false);
      if (!r.folder.empty()) r.folder_text = std::move(folder);
    }
    if (r.empty())
      out.emplace_back();
    else
      out.emplace_back(std::move(r));
  }
  return out;
}

}  // namespace vandrelle::com::bookmarks
