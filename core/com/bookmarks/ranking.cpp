/*
 * Turns bookmark lists from several sources into one ranked list of hits. compile_bookmark_query
 * makes a search text into terms, pattern sets and a boolean expression. rank_bookmarks then
 * groups items that share an address key, scans the texts of each group, scores the groups that
 * match, and sorts and trims them. Bit i of every term mask stands for terms[i], so terms,
 * patterns and expression atoms must keep one order. Per-item preparation is memoised for the
 * process behind a mutex, and the rest of the work uses the caller's data and locals.
 */
#include "core/com/bookmarks/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <xxhash.h>

#include "base/text_case.hpp"
#include "base/utf8.hpp"
#include "core/com/bookmarks/text_util.hpp"
#include "core/search/matcher/text_options.hpp"

namespace vandrelle::com::bookmarks {

using records::BookmarkSortBy;
using records::BrowserKind;
using records::FolderRoot;
using search::matcher::PatternScratch;
using search::matcher::PatternSet;

namespace {

// ICU decides beyond ASCII, and ideographs are alphabetic there. A match that follows another Han
// character therefore counts as being inside a word in start_factor.
bool alnum_cp(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// A term's pattern text: runs of '*' are one '*' (the scanner refuses a pattern that can match the
// empty text, which "**" would become).
std::string collapse_stars(std::string_view term) {
  std::string out;
  for (char c : term)
    if (!(c == '*' && !out.empty() && out.back() == '*')) out.push_back(c);
  return out;
}

// The result is exactly -1, 0 or 1, so callers can multiply it by a direction or negate it. Bytes
// compare as unsigned, which for UTF-8 is code point order.
int cmp_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
template <class T>
int cmp_values(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
// A NaN on either side compares as equal, which leaves the decision to the next criterion.
int cmp_score(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return 0;
  return cmp_values(a, b);
}

// The last use wins over the date added; a hit with neither has no time.
std::optional<std::int64_t> time_of(const BookmarkHit& h) {
  return h.last_used_ms ? h.last_used_ms : h.date_added_ms;
}

// Ascending time with the hits without a time first.
int cmp_time_asc(const BookmarkHit& a, const BookmarkHit& b) {
  const auto ta = time_of(a), tb = time_of(b);
  if (!ta || !tb) return ta ? 1 : (tb ? -1 : 0);
  return cmp_values(*ta, *tb);
}

// Uses the first of title, domain and URL that is not blank, so an untitled bookmark sorts by its
// domain instead of gathering at one end. Trimming only tests for blankness; the key keeps its
// outer spaces.
std::string title_sort_key(const BookmarkHit& h) {
  for (const std::string* s : {&h.title, &h.domain, &h.url})
    if (!trim_unicode(*s).empty()) return base::unicode_lower(*s);
  return {};
}

// Only the orders that need lower-casing have a key. The others compare fields of the hit directly
// in compare_keyed and get an empty key here.
std::string sort_key(const BookmarkHit& h, BookmarkSortBy by) {
  switch (by) {
    case BookmarkSortBy::kTitle:
      return title_sort_key(h);
    case BookmarkSortBy::kUrl:
      return base::unicode_lower(h.url);
    default:
      return {};
  }
}

// Three-way order of two hits, where ka and kb must come from sort_key with the same `by`. The
// direction applies to the chosen criterion only; the tie-breakers below keep their own fixed
// direction.
int compare_keyed(const BookmarkHit& a, const std::string& ka, const BookmarkHit& b, const std::string& kb,
                  BookmarkSortBy by, bool asc, bool terms) {
  const int dir = asc ? 1 : -1;
  int c = 0;
  switch (by) {
    case BookmarkSortBy::kRelevance:
      if (terms) {
        // After the score, ties go to the shorter title, then to a hit in the default browser,
        // then to one with a known date added, then to the newer one, whether the sort is
        // ascending or descending.
        if ((c = dir * cmp_score(a.score, b.score))) return c;
        if ((c = cmp_values(count_chars(a.title), count_chars(b.title)))) return c;
        if (a.in_default_browser != b.in_default_browser) return a.in_default_browser ? -1 : 1;
        if (a.date_added_ms.has_value() != b.date_added_ms.has_value()) return a.date_added_ms ? -1 : 1;
        if (a.date_added_ms && (c = -cmp_values(*a.date_added_ms, *b.date_added_ms))) return c;
        return compare_hits_by_url_and_id(a, b);
      }
      // Without search terms there is no score to rank by, so relevance means time. Hits without a
      // time come first when ascending and last when descending.
      if ((c = dir * cmp_time_asc(a, b))) return c;
      if ((c = cmp_bytes(a.title, b.title))) return c;
      return compare_hits_by_url_and_id(a, b);
    case BookmarkSortBy::kTitle:
    case BookmarkSortBy::kUrl:
      c = dir * cmp_bytes(ka, kb);
      break;
    case BookmarkSortBy::kFolder:
      c = dir * cmp_bytes(a.folder_text, b.folder_text);
      break;
    case BookmarkSortBy::kSources:
      c = dir * cmp_bytes(a.sources_key, b.sources_key);
      break;
    case BookmarkSortBy::kTime:
      c = dir * cmp_time_asc(a, b);
      break;
  }
  if (c) return c;
  // Ties in the other orders put the higher score first, also in an ascending sort. URL and id
  // then make the order independent of how the sources were listed.
  if ((c = -cmp_score(a.score, b.score))) return c;
  return compare_hits_by_url_and_id(a, b);
}

// The id depends on the address key alone, so a group keeps its id across queries and whichever
// member represents it.
std::string hex_id(std::string_view key) {
  return fmt::format("{:016x}", XXH3_64bits(key.data(), key.size()));
}

// What a search needs of every bookmark whatever the query: its address key, domain and title
// length. Kept per shared item list (a parsed cache file) while that list lives, so repeated
// searches over unchanged sources do not compute it again.
struct ItemPrep {
  std::string key;
  std::string domain;
  std::size_t title_chars = 0;
  // The lower-case texts the usual search (no case rule, no text options, no root labels) scans.
  std::string lower_title, lower_url, lower_rest, lower_folder;
};
using PrepList = std::vector<ItemPrep>;

// Entry i of the result belongs to items[i]; rank_bookmarks indexes both lists with the same
// number. The folder text uses the built-in root names, so it holds only for searches without root
// labels.
std::shared_ptr<const PrepList> build_prep(const std::vector<records::BookmarkItem>& items,
                                           BrowserKind browser) {
  auto out = std::make_shared<PrepList>();
  out->reserve(items.size());
  for (const auto& item : items) {
    // An address without "://" has no parts, so the whole address stands in for the rest.
    // rank_bookmarks makes the same choice when it prepares its own texts.
    const auto parts = split_url(item.url);
    out->push_back({url_key(item.url), bookmark_domain(item.url), count_chars(item.title),
                    base::unicode_lower(item.title), base::unicode_lower(item.url),
                    base::unicode_lower(parts ? std::string_view(parts->rest) : std::string_view(item.url)),
                    base::unicode_lower(make_folder_text({}, item.folder_root, item.folder_path, browser))});
  }
  return out;
}

// Entries that own their items are prepared anew on each call; only shared lists are memoised. The
// returned pointer keeps the prepared texts alive even if another thread drops them from the memo.
std::shared_ptr<const PrepList> prep_of(const RankEntry& entry) {
  if (!entry.shared_items) return build_prep(entry.items, entry.source.browser);
  struct Memo {
    std::mutex mu;
    // The weak pointer lets a list be freed while its preparation is still remembered.
    std::map<const void*, std::pair<std::weak_ptr<const std::vector<records::BookmarkItem>>,
                                    std::shared_ptr<const PrepList>>>
        lists;  // GUARDED_BY(mu)
  };
  static Memo memo;
  const void* at = entry.shared_items.get();
  {
    std::lock_guard lock(memo.mu);
    // The address alone does not identify a list, because a new list may be allocated where a
    // freed one was. Locking the weak pointer and comparing it with the entry's list rules out
    // such a stale record.
    if (auto it = memo.lists.find(at);
        it != memo.lists.end() && it->second.first.lock() == entry.shared_items)
      return it->second.second;
  }
  // Built outside the lock so that a long list does not hold up other searches. Two threads may
  // prepare the same list at once; the later one replaces the record and both results stay valid.
  auto prep = build_prep(*entry.shared_items, entry.source.browser);
  std::lock_guard lock(memo.mu);
  // Records of freed lists are dropped only here, when a new list is added.
  std::erase_if(memo.lists, [](const auto& kv) { return kv.second.first.expired(); });
  memo.lists[at] = {entry.shared_items, prep};
  return prep;
}

// Borrowed pointers into the caller's entries and the prepared lists; both must outlive the
// groups.
struct Member {
  const RankEntry* entry;
  const records::BookmarkItem* item;
  const ItemPrep* prep;
};

// Picks the member whose URL, folder and source stand for the group, which must not be empty. The
// most recently used member wins, and the later one on a tie. If none was ever used, members from
// the default browser are preferred, then those from a last-used profile, then the one added
// first.
std::size_t representative(const std::vector<Member>& g, const std::optional<BrowserKind>& default_browser) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < g.size(); ++i)
    if (g[i].item->last_used_ms && (!best || *g[i].item->last_used_ms >= *g[*best].item->last_used_ms))
      best = i;
  if (best) return *best;
  auto earliest_added = [&](const std::vector<std::size_t>& pool) {
    std::size_t pick = pool.front();
    auto added = [&](std::size_t i) {
      // A missing date counts as the latest possible, so a dated member beats it. If none has a
      // date, the first of the pool stays.
      return g[i].item->date_added_ms.value_or(std::numeric_limits<std::int64_t>::max());
    };
    for (std::size_t i : pool)
      if (added(i) < added(pick)) pick = i;
    return pick;
  };
  auto prefer_last_used = [&](std::vector<std::size_t> pool) {
    std::vector<std::size_t> last;
    for (std::size_t i : pool)
      if (g[i].entry->source.is_last_used_profile) last.push_back(i);
    return earliest_added(last.empty() ? pool : last);
  };
  if (default_browser) {
    std::vector<std::size_t> from_default;
    for (std::size_t i = 0; i < g.size(); ++i)
      if (g[i].entry->source.browser == *default_browser) from_default.push_back(i);
    if (!from_default.empty()) return prefer_last_used(from_default);
  }
  std::vector<std::size_t> all(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) all[i] = i;
  return prefer_last_used(all);
}

struct MatchField {
  std::string owned;
  const std::string* kept = nullptr;  // a memoised prepared text, used instead of `owned`
  double weight;
  // Terms that may count in this field; matches of other terms are dropped.
  std::uint64_t mask;
  const std::string& text() const { return kept ? *kept : owned; }
};

struct Scanner {
  const CompiledBookmarkQuery& q;
  PatternScratch& match_scratch;
  // Null when start positions are not available; every match then gets the in-word factor 0.6.
  PatternScratch* start_scratch;

  // Brings a text to the form the patterns expect. Pass only_normalised to keep the letter case as
  // it is, as for domains, which split_url has already lower-cased.
  std::string prepare(std::string_view text, bool only_normalised) const {
    std::string t = only_normalised || q.case_sensitive ? std::string(text) : base::unicode_lower(text);
    if (q.normalise) {
      std::string buffer;
      const std::string_view n = search::matcher::normalize_for_match(t, *q.normalise, buffer);
      // The normalised view may point into the local buffer, so it is copied into the returned
      // string unless it is still all of t.
      if (n.data() != t.data() || n.size() != t.size()) t = std::string(n);
    }
    return t;
  }

  std::uint64_t matched(const MatchField& f) const {
    std::uint64_t found = 0;
    q.match_set->scan(match_scratch, f.text(), [&](unsigned id, unsigned long long, unsigned long long) {
      if (id < 64) found |= std::uint64_t{1} << id;
      return false;
    });
    return found & f.mask;
  }

  // Weight of a match starting at byte `s`: at the text's start, after a non-alphanumeric
  // character, or inside a word.
  double start_factor(std::string_view text, std::size_t s, bool whole_word) const {
    if (whole_word && s < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[s]);
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // The whole-word pattern begins with the boundary character; step over it.
      if (!letter) s += std::max<std::size_t>(1, base::valid_utf8_sequence_length(text, s));
    }
    if (s == 0) return 1.0;
    // A start past the end or in the middle of a UTF-8 sequence has no readable character before
    // it and gets the lowest factor.
    if (s > text.size() || (s < text.size() && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80))
      return 0.6;
    // Steps back over continuation bytes to the start of the previous character. For "git", the
    // text "git" gives 1.0, "my-git" gives 0.85 because of the hyphen, and "legit" gives 0.6.
    std::size_t p = s - 1;
    while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    const std::u32string prev = decode_utf8(text.substr(p, s - p));
    if (!prev.empty() && alnum_cp(prev.front())) return 0.6;
    return 0.85;
  }
};

}  // namespace

QueryOptions query_options_of(const records::SearchRequest& r) {
  QueryOptions o;
  o.mode = r.mode;
  o.case_sensitive = r.case_sensitive;
  if (r.wildcard_param) {
    const auto& w = *r.wildcard_param;
    // Filled by position, so the order here must follow the member order of the wildcard options.
    o.wildcard = {w.match_prefix,     w.match_suffix,       w.match_whole_word,
                  w.match_diacritics, w.ignore_punctuation, w.ignore_whitespace};
  }
  o.search_by = r.search_by;
  return o;
}

// Unknown names are ignored, and if nothing known remains, plain matching is used. A list with
// only "pinyin" leaves plain off, so the titles, addresses and folders themselves are not scanned.
MatchSets match_sets_of(const std::optional<std::vector<std::string>>& content_plugin) {
  MatchSets m{false, false, false};
  if (content_plugin)
    for (const auto& p : *content_plugin) {
      if (p.empty())
        m.plain = true;
      else if (p == "pinyin")
        m.pinyin = true;
      else if (p == "pinyin_first_letter")
        m.pinyin_first_letter = true;
    }
  if (!m.plain && !m.pinyin && !m.pinyin_first_letter) m.plain = true;
  return m;
}

// A blank query gives NoQuery, for which rank_bookmarks lists every group. UnusableQuery and
// QueryCompileError make it return no hits, so the outcomes are not interchangeable.
CompileOutcome compile_bookmark_query(std::string_view query, const QueryOptions& options) {
  const std::string_view trimmed = trim_unicode(query);
  if (trimmed.empty()) return NoQuery{};
  CompiledBookmarkQuery q;
  if (options.mode == records::BookmarkMatchMode::kRegex) {
    QueryTerm t;
    // The regex keeps its letter case even when case is ignored, because lower-casing would turn
    // \W into \w. The caseless flag handles case instead.
    t.text = t.pattern = std::string(trimmed);
    for (char32_t c : decode_utf8(trimmed))
      if (alnum_cp(c)) ++t.literal_chars;
    // Marked as a wildcard so that the regex is scanned against the full URL and may span scheme,
    // host and path. No expression is set in this mode; one match is enough.
    t.has_wildcard = true;
    q.terms.push_back(std::move(t));
  } else {
    auto tree = search::matcher::parse_expression_tree(query);
    if (tree.empty()) return UnusableQuery{};
    const auto texts = search::matcher::dedup_terms(tree);
    // Each term takes one bit of a 64-bit mask and one slot of a 64-entry array in rank_bookmarks,
    // so kMaxQueryTerms must not exceed 64.
    if (texts.empty() || texts.size() > kMaxQueryTerms) return UnusableQuery{};
    for (const auto& text : texts) {
      QueryTerm t;
      t.text = text;
      const std::string pattern_text =
          collapse_stars(options.case_sensitive ? text : base::unicode_lower(text));
      // A lone star matches a text of at least one character, which keeps the pattern from
      // matching the empty text.
      if (pattern_text == "*") {
        t.pattern = ".+";
      } else {
        t.pattern = search::matcher::wildcard_to_regex(pattern_text, options.wildcard);
        t.whole_word = options.wildcard.match_whole_word && base::is_ascii(text);
      }
      // Only the characters the user spelled out count towards coverage in the score: "gi*b" has
      // 3, and "*" has 0.
      for (char32_t c : decode_utf8(text))
        if (c != U'?' && c != U'*') ++t.literal_chars;
      t.has_wildcard = text.find_first_of("?*") != std::string::npos;
      q.terms.push_back(std::move(t));
    }
    q.expression = std::move(tree);
  }
  std::vector<std::string> patterns;
  for (const auto& t : q.terms) patterns.push_back(t.pattern);
  const unsigned caseless = options.case_sensitive ? 0 : search::matcher::kFlagCaseless;
  auto set = PatternSet::compile(patterns, search::matcher::kFlagSingleMatch | search::matcher::kFlagUtf8 |
                                               search::matcher::kFlagPrefilter | caseless);
  if (!set) return QueryCompileError{set.error().message()};
  q.match_set = std::make_shared<const PatternSet>(std::move(*set));
  // This set supplies match starts and affects the score only. If it does not compile, the query
  // still works and matches are scored as in-word ones.
  if (auto start = PatternSet::compile(
          patterns, search::matcher::kFlagSomLeftmost | search::matcher::kFlagUtf8 | caseless))
    q.start_set = std::make_shared<const PatternSet>(std::move(*start));
  for (std::size_t i = 0; i < q.terms.size(); ++i)
    if (q.terms[i].has_wildcard) q.wildcard_mask |= std::uint64_t{1} << i;
  if (options.mode == records::BookmarkMatchMode::kWildcard && options.wildcard.rewrites_text())
    q.normalise = options.wildcard;
  q.case_sensitive = options.case_sensitive;
  q.search_by = options.search_by;
  return q;
}

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = ascii_lower(url.substr(0, sep));
  const std::string_view after = url.substr(sep + 3);
  const std::size_t auth_end = std::min(after.find_first_of("/?#"), after.size());
  const std::string_view authority = after.substr(0, auth_end);
  parts.rest = std::string(after.substr(auth_end));
  // The last '@' ends the user part, so an '@' inside a password does not cut the host short.
  const std::size_t at = authority.rfind('@');
  const std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_part;
  // An IPv6 host contains colons, so its port is looked for only after the closing bracket:
  // "[::1]:80" gives host "[::1]" and port "80".
  if (host_part.starts_with('[')) {
    const std::size_t close = host_part.find(']');
    if (close != std::string_view::npos) {
      host = host_part.substr(0, close + 1);
      if (close + 1 < host_part.size() && host_part[close + 1] == ':')
        parts.port = std::string(host_part.substr(close + 2));
    }
  } else if (const std::size_t colon = host_part.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = host_part.substr(colon + 1);
    // A colon followed by something other than digits stays part of the host.
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      host = host_part.substr(0, colon);
      parts.port = std::string(digits);
    }
  }
  parts.host = base::unicode_lower(host);
  return parts;
}

std::string url_key(std::string_view url) {
  std::string_view t = trim_unicode(url);
  t = t.substr(0, std::min(t.find('#'), t.size()));
  auto strip_slashes = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
  };
  const auto parts = split_url(t);
  if (!parts) return strip_slashes(t);
  const std::string& scheme = parts->scheme;
  const bool default_port = parts->port && ((scheme == "ftp" && *parts->port == "21") ||
                                            (scheme == "https" && *parts->port == "443") ||
                                            (scheme == "http" && *parts->port == "80"));
  std::string key = (scheme == "http" || scheme == "https") ? "http" : scheme;
  key += "://";
  key += parts->host;
  if (parts->port && !default_port) key += ":" + *parts->port;
  key += strip_slashes(parts->rest);
  return key;
}

std::string bookmark_domain(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return {};
  if (parts->host.size() > 3 && parts->host.starts_with("www.")) return parts->host.substr(4);
  if (parts->host == "www.") return {};
  return parts->host;
}

std::string root_label(const std::map<std::string, std::string>& labels, FolderRoot root,
                       BrowserKind browser) {
  const std::string root_name(records::folder_root_name(root));
  if (!labels.empty()) {
    // A label for this browser's root wins over one for the root in general. Blank labels are
    // skipped and lead to the built-in names below.
    for (const std::string& key :
         {fmt::format("{}:{}", records::browser_kind_name(browser), root_name), root_name}) {
      const auto it = labels.find(key);
      if (it != labels.end() && !trim_unicode(it->second).empty()) return it->second;
    }
  }
  switch (root) {
    case FolderRoot::kBookmarkBar:
      return "Bookmarks Bar";
    case FolderRoot::kOther:
      return "Other Bookmarks";
    case FolderRoot::kMobile:
      return "Mobile Bookmarks";
    case FolderRoot::kMenu:
      return "Bookmarks Menu";
  }
  return {};
}

// The root label comes before the path, as in "Bookmarks Bar / Work". An item without a root shows
// its bare path.
std::string make_folder_text(const std::map<std::string, std::string>& labels,
                             const std::optional<FolderRoot>& root, std::string_view folder_path,
                             BrowserKind browser) {
  if (!root) return std::string(folder_path);
  if (folder_path.empty()) return root_label(labels, *root, browser);
  return fmt::format("{} / {}", root_label(labels, *root, browser), folder_path);
}

int compare_hits_by_url_and_id(const BookmarkHit& a, const BookmarkHit& b) {
  if (const int c = cmp_bytes(a.url, b.url)) return c;
  return cmp_bytes(a.id, b.id);
}

int compare_bookmark_hits(const BookmarkHit& a, const BookmarkHit& b, BookmarkSortBy sort_by, bool sort_asc,
                          bool terms) {
  return compare_keyed(a, sort_key(a, sort_by), b, sort_key(b, sort_by), sort_by, sort_asc, terms);
}

// Works in four steps: group, match and score, sort, then attach occurrences to the kept hits. The
// early returns give no hits and leave matched_groups as the caller set it.
std::vector<BookmarkHit> rank_bookmarks(const std::vector<RankEntry>& entries, const CompileOutcome& query,
                                        const RankParams& params, std::size_t* matched_groups) {
  const auto* compiled = std::get_if<CompiledBookmarkQuery>(&query);
  if (!compiled && !std::holds_alternative<NoQuery>(query)) return {};

  // Grouping by address key, groups in creation order.
  std::vector<std::shared_ptr<const PrepList>> preps;  // keeps the keys below alive
  std::size_t total_items = 0;
  for (const auto& entry : entries) {
    preps.push_back(prep_of(entry));
    total_items += entry.view().size();
  }
  std::vector<std::vector<Member>> groups;
  std::vector<std::string_view> keys;
  // Keys are views into the prepared lists, so those lists must stay alive and unchanged while the
  // index is used.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(total_items);
  for (std::size_t ei = 0; ei < entries.size(); ++ei) {
    const auto& items = entries[ei].view();
    for (std::size_t ii = 0; ii < items.size(); ++ii) {
      const ItemPrep& prep = (*preps[ei])[ii];
      auto [it, fresh] = index.try_emplace(prep.key, groups.size());
      if (fresh) {
        groups.emplace_back();
        keys.push_back(prep.key);
      }
      groups[it->second].push_back({&entries[ei], &items[ii], &prep});
    }
  }

  std::optional<PatternScratch> match_scratch, start_scratch;
  std::optional<search::matcher::ScannerExpression> expression;
  if (compiled) {
    // Scratch space is made per call, since the compiled query is const and may be shared. Without
    // match scratch there can be no result, whereas missing start scratch only coarsens the
    // scores.
    auto s = compiled->match_set->make_scratch("bookmark scratch");
    if (!s) return {};
    match_scratch = std::move(*s);
    if (compiled->start_set)
      if (auto ss = compiled->start_set->make_scratch("bookmark start scratch"))
        start_scratch = std::move(*ss);
    if (compiled->expression)
      expression = search::matcher::extract_scanner_atoms(
          *compiled->expression, search::matcher::dedup_terms(*compiled->expression));
  }
  const bool by_all = !compiled || compiled->search_by == records::BookmarkSearchBy::kAll;
  auto searched = [&](records::BookmarkSearchBy by) { return by_all || compiled->search_by == by; };
  const auto& sets = params.match_sets;

  std::vector<BookmarkHit> hits;
  std::vector<std::size_t> hit_group;  // the group of each hit, for its occurrences once it is kept
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const auto& g = groups[gi];
    BookmarkHit hit;
    hit.id = hex_id(keys[gi]);
    const std::size_t rep = representative(g, params.default_browser);
    const auto& rep_item = *g[rep].item;
    hit.url = rep_item.url;
    hit.domain = g[rep].prep->domain;
    std::size_t title_chars = 0;
    std::size_t title_member = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
      const std::size_t chars = g[i].prep->title_chars;
      // The longest title wins, the later one on a tie, so title and URL may come from different
      // members. With "Docs" and "Docs home" the hit shows "Docs home".
      if (i == 0 || chars >= title_chars) {
        title_member = i;
        title_chars = chars;
      }
    }
    hit.title = g[title_member].item->title;
    // The rest of a hit is built only for groups that match: most groups of a search do not.
    auto fill_details = [&] {
      hit.preferred_source_id = g[rep].entry->source.id;
      hit.folder_text = make_folder_text(params.root_labels, rep_item.folder_root, rep_item.folder_path,
                                         g[rep].entry->source.browser);
      std::set<std::string> source_labels;
      for (const auto& m : g) {
        const auto& item = *m.item;
        const auto& src = m.entry->source;
        // The group takes its earliest date added and its latest use, each possibly from a
        // different member.
        if (item.date_added_ms && (!hit.date_added_ms || *item.date_added_ms < *hit.date_added_ms))
          hit.date_added_ms = item.date_added_ms;
        if (item.last_used_ms && (!hit.last_used_ms || *item.last_used_ms > *hit.last_used_ms))
          hit.last_used_ms = item.last_used_ms;
        if (std::find(hit.source_ids.begin(), hit.source_ids.end(), src.id) == hit.source_ids.end())
          hit.source_ids.push_back(src.id);
        source_labels.insert(fmt::format("{} {}", src.browser_label, src.profile_name));
        if (params.default_browser && src.browser == *params.default_browser) hit.in_default_browser = true;
      }
      for (const auto& l : source_labels) {
        // The set gives the labels in sorted order without duplicates, so the same sources give
        // the same key in whatever order they arrive. The separator sorts below the space and
        // every printable character.
        if (!hit.sources_key.empty()) hit.sources_key.push_back('\x01');
        hit.sources_key += l;
      }
    };
    if (!compiled) fill_details();

    if (compiled) {
      Scanner scan{*compiled, *match_scratch, start_scratch ? &*start_scratch : nullptr};
      // Shifting a 64-bit value by 64 is undefined, hence the separate case. Three terms give
      // binary 111.
      const std::uint64_t all =
          compiled->terms.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << compiled->terms.size()) - 1;
      std::vector<MatchField> fields;
      // The usual search scans the memoised lower-case texts; any other prepares its own.
      const bool usual = !compiled->case_sensitive && !compiled->normalise;
      auto add = [&](const std::string* kept, std::string_view raw, bool only_normalised, double weight,
                     std::uint64_t mask) {
        if (kept)
          fields.push_back({{}, kept, weight, mask});
        else
          fields.push_back({scan.prepare(raw, only_normalised), nullptr, weight, mask});
      };
      const ItemPrep& rep_prep = *g[rep].prep;
      if (sets.plain && searched(records::BookmarkSearchBy::kTitle))
        add(usual ? &g[title_member].prep->lower_title : nullptr, hit.title, false, 1.0, all);
      if (sets.plain && searched(records::BookmarkSearchBy::kUrl)) {
        // Literal terms are tried on the domain and on what follows the host, so "http" does not
        // match every address through its scheme. Wildcard terms get the full URL instead of the
        // rest, so that one pattern can span host and path.
        add(usual ? &rep_prep.domain : nullptr, hit.domain, true, 0.8, all);
        const auto parts = usual ? std::nullopt : split_url(hit.url);
        add(usual ? &rep_prep.lower_rest : nullptr,
            parts ? std::string_view(parts->rest) : std::string_view(hit.url), false, 0.5,
            all & ~compiled->wildcard_mask);
        add(usual ? &rep_prep.lower_url : nullptr, hit.url, false, 0.5, compiled->wildcard_mask);
      }
      if (sets.plain && searched(records::BookmarkSearchBy::kFolder))
        for (const auto& m : g) {
          if (usual && params.root_labels.empty()) {
            add(&m.prep->lower_folder, {}, false, 0.4, all);
          } else {
            add(nullptr,
                make_folder_text(params.root_labels, m.item->folder_root, m.item->folder_path,
                                 m.entry->source.browser),
                false, 0.4, all);
          }
        }
      if (searched(records::BookmarkSearchBy::kTitle)) {
        std::vector<std::string> forms;
        auto add_form = [&](const std::optional<std::string>& f) {
          if (f && !f->empty() && std::find(forms.begin(), forms.end(), *f) == forms.end())
            forms.push_back(*f);
        };
        for (const auto& m : g) {
          if (sets.pinyin) add_form(m.item->title_pinyin);
          if (sets.pinyin_first_letter) add_form(m.item->title_initials);
        }
        for (const auto& f : forms) fields.push_back({scan.prepare(f, true), nullptr, 1.0, all});
      }

      std::vector<std::uint64_t> field_masks(fields.size(), 0);
      std::uint64_t matched = 0;
      // Matches are joined over all fields before the expression is evaluated. One term may be met
      // by the title and another by a folder.
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (!fields[i].text().empty() && fields[i].mask) matched |= field_masks[i] = scan.matched(fields[i]);
      const bool accepted =
          expression ? search::matcher::evaluate_expression(*expression, matched) : matched != 0;
      if (!accepted) continue;
      // Must run before scoring, which reads the source count and last use it fills in.
      fill_details();

      std::array<double, 64> best{};
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!field_masks[i]) continue;
        std::uint64_t placed = 0;
        if (scan.start_scratch) {
          compiled->start_set->scan(*scan.start_scratch, fields[i].text(),
                                    [&](unsigned t, unsigned long long from, unsigned long long) {
                                      // The start set scans for all terms, so matches of terms
                                      // that this field's mask excluded are dropped here.
                                      if (t >= 64 || !(field_masks[i] >> t & 1)) return false;
                                      const double f = scan.start_factor(fields[i].text(), from,
                                                                         compiled->terms[t].whole_word);
                                      // A term keeps its best placement over all fields; repeated
                                      // matches do not add up.
                                      best[t] = std::fmax(best[t], f * fields[i].weight);
                                      placed |= std::uint64_t{1} << t;
                                      return false;
                                    });
        }
        // Terms known to match but without a reported start count as in-word matches.
        for (std::size_t t = 0; t < compiled->terms.size(); ++t)
          if ((field_masks[i] >> t & 1) && !(placed >> t & 1))
            best[t] = std::fmax(best[t], 0.6 * fields[i].weight);
      }
      double sum = 0, literal = 0;
      std::size_t n = 0;
      for (std::size_t t = 0; t < compiled->terms.size(); ++t)
        if (matched >> t & 1) {
          sum += best[t];
          literal += static_cast<double>(compiled->terms[t].literal_chars);
          ++n;
        }
      // The mean covers matched terms only, so an alternative that did not match does not lower
      // the score.
      double relevance = n ? sum / static_cast<double>(n) : 0;
      const double denom =
          static_cast<double>(std::max<std::size_t>({1, title_chars, count_chars(hit.domain)}));
      // Coverage scales relevance between 0.7 and 1. For "git" with a 6-character title and the
      // domain "github.com", 3 / 10 gives 0.7 + 0.3 * 0.3 = 0.79.
      relevance *= 0.7 + 0.3 * std::min(1.0, literal / denom);
      double recency = 0;
      if (hit.last_used_ms) {
        // A last use in the future counts as now. The bonus starts at 0.25 and shrinks by a factor
        // of e every 30 days, to about 0.092 after 30 days.
        const double days = static_cast<double>(params.now_ms - *hit.last_used_ms) / 86400000.0;
        recency = 0.25 * std::exp(-std::max(0.0, days) / 30.0);
      }
      // One source adds nothing, since log 1 is 0; two add about 0.10. With relevance 0.79, one
      // source and a use 30 days ago, the score is about 0.79 * 1.092 = 0.863.
      hit.score =
          relevance *
          (1 + 0.15 * std::log(std::max<double>(1, static_cast<double>(hit.source_ids.size()))) + recency);
    }
    hits.push_back(std::move(hit));
    hit_group.push_back(gi);
  }
  // Counted before trimming, so the caller learns the full number of matches and not just those
  // returned.
  if (matched_groups) *matched_groups = hits.size();

  // Decorated sort: the keys that need Unicode lower-casing are computed once per hit. Equal hits
  // keep their group order (a stable order), also when only the first `keep` are ordered.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) order.emplace_back(sort_key(hits[i], params.sort_by), i);
  const bool terms = compiled != nullptr;
  auto before = [&](const auto& x, const auto& y) {
    const int c = compare_keyed(hits[x.second], x.first, hits[y.second], y.first, params.sort_by,
                                params.sort_asc, terms);
    // The index as last criterion leaves no two entries equal, so partial_sort, which is not
    // stable, gives the same order as the full sort.
    return c != 0 ? c < 0 : x.second < y.second;
  };
  const std::size_t keep = std::min(params.keep, order.size());
  if (keep < order.size()) {
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), before);
    order.resize(keep);
  } else {
    std::stable_sort(order.begin(), order.end(), before);
  }
  std::vector<BookmarkHit> sorted;
  sorted.reserve(order.size());
  for (const auto& [key, i] : order) {
    // Occurrences are copied only for kept hits. Each index occurs once in the order, so moving
    // the hit out is the last use of that slot.
    BookmarkHit& hit = hits[i];
    for (const auto& m : groups[hit_group[i]])
      hit.occurrences.push_back({m.entry->source.id, m.item->title, m.item->url, m.item->folder_root,
                                 m.item->folder_path, m.item->date_added_ms, m.item->last_used_ms});
    sorted.push_back(std::move(hit));
  }
  return sorted;
}

}  // namespace vandrelle::com::bookmarks
