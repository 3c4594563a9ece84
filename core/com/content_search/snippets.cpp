/*
 * Turns byte ranges of matches into escaped HTML, and finds such ranges for plain terms. The term
 * search decodes the text to code points, compares there, and maps indexes back to bytes through
 * the offsets kept beside them, while the rendering works on bytes and widens its cuts to
 * character edges. build_snippet groups hits whose windows meet and passes each group on to
 * render_snippet_html with whole-text offsets; mark_content_hits sends the whole text through the
 * same function. No state is kept between calls.
 */
#include "core/com/content_search/snippets.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vandrelle::com::content_search {

namespace {

// UTF-8 uses these bytes only after the first byte of a character, so an offset that points at one
// lies inside a character.
bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Spans sorted by start (stable) with overlapping or touching ones merged.
std::vector<TextHit> merge_spans(std::vector<TextHit> spans) {
  std::stable_sort(spans.begin(), spans.end(),
                   [](const TextHit& a, const TextHit& b) { return a.start < b.start; });
  std::vector<TextHit> merged;
  for (const TextHit& s : spans) {
    // The sort lets each span be compared with the last merged one alone. [2,5) and [5,9) become
    // [2,9), which gives one pair of tags instead of two in a row; the max keeps [2,9) whole when
    // [3,4) follows it.
    if (!merged.empty() && s.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

// Characters of a text with their byte offsets (invalid bytes count as U+FFFD, one byte each).
struct Chars {
  std::u32string cps;
  std::vector<std::uint64_t> offsets;
};
Chars decode(std::string_view text) {
  Chars out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // The walk uses signed 32-bit indexes, so the length is capped and bytes past INT32_MAX are not
  // decoded.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length) {
    // Stored before U8_NEXT moves i on, so offsets[k] is the first byte of cps[k]: for "aéb" the
    // offsets are 0, 1 and 3.
    out.offsets.push_back(static_cast<std::uint64_t>(i));
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    out.cps.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

std::u32string lower(std::u32string_view cps) {
  std::u32string out;
  out.reserve(cps.size());
  // u_tolower maps one code point to one code point, so the result keeps the input's length and an
  // index into it also fits the offsets in Chars.
  for (char32_t c : cps) out.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  return out;
}

// Edit distance of a and b when at most d, else none (banded; gives up when a row exceeds d).
bool within_distance(std::u32string_view a, std::u32string_view b, std::size_t d) {
  const std::size_t n = a.size(), m = b.size();
  // Each insertion or deletion changes the length by one, so a greater difference in length
  // already rules the pair out.
  if ((n > m ? n - m : m - n) > d) return false;
  // Stands for "too far": larger values are clamped to it, and cells outside the band |i - j| <= d
  // hold it.
  const std::size_t inf = d + 1;
  std::vector<std::size_t> prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j <= d ? j : inf;
  for (std::size_t i = 1; i <= n; ++i) {
    std::size_t best = inf;
    for (std::size_t j = 0; j <= m; ++j) {
      const std::size_t diff = i > j ? i - j : j - i;
      // A cell this far off the diagonal needs more than d insertions or deletions. It must still
      // be written, because its neighbours read it and, after the swap, cur holds the values of an
      // older row.
      if (diff > d) {
        cur[j] = inf;
        continue;
      }
      std::size_t v =
          j == 0 ? i : std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      cur[j] = std::min(v, inf);
      best = std::min(best, cur[j]);
    }
    // The smallest value of a row never falls in a later row, so once it is above d the final cell
    // is too.
    if (best > d) return false;
    std::swap(prev, cur);
  }
  return prev[m] <= d;
}

}  // namespace

std::vector<TextHit> find_term_hits(std::string_view text, const std::vector<TermRecord>& terms,
                                    std::uint8_t distance, bool all, std::size_t limit);

// Both kinds of quote are replaced, so the result can also stand inside an attribute value, as the
// class name in render_snippet_html does. The bytes of a multi-byte character match no case and
// pass through unchanged, which lets a caller escape a text byte by byte.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string sanitize_peer_snippet(std::string_view html) {
  static constexpr std::string_view kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};
  std::string out;
  out.reserve(html.size());
  // Number of hit tags open at this point. A closing tag passes only while it is above zero, so a
  // lone "a</span>" comes out as "a&lt;/span&gt;" and cannot close an element of the page around
  // it.
  std::size_t open = 0;
  for (std::size_t i = 0; i < html.size();) {
    const std::string_view rest = html.substr(i);
    if (rest.starts_with(kSnippetHitOpen)) {
      out += kSnippetHitOpen;
      ++open;
      i += kSnippetHitOpen.size();
      continue;
    }
    if (open > 0 && rest.starts_with(kHitClose)) {
      out += kHitClose;
      --open;
      i += kHitClose.size();
      continue;
    }
    // A known entity is copied as it stands, since escaping its "&" again would show it as literal
    // text. Others fall through to the escape below: "&lt;" stays, "&nbsp;" becomes "&amp;nbsp;".
    if (rest.front() == '&') {
      const auto* kept = std::find_if(std::begin(kEntities), std::end(kEntities),
                                      [&](std::string_view e) { return rest.starts_with(e); });
      if (kept != std::end(kEntities)) {
        out += *kept;
        i += kept->size();
        continue;
      }
    }
    out += escape_html(rest.substr(0, 1));
    ++i;
  }
  for (; open > 0; --open) out += kHitClose;
  return out;
}

std::string_view slice_on_char_boundaries(std::string_view text, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t size = text.size();
  std::uint64_t e = std::min(end, size);
  // The end is clamped before this test, so a start at or past the text's end returns before a
  // byte is read. For the two bytes of "é", start 1 and end 2 step back to 0 and give the whole
  // character.
  if (start >= e) return {};
  std::uint64_t s = start;
  while (s > 0 && is_continuation(static_cast<unsigned char>(text[s]))) --s;
  while (e < size && is_continuation(static_cast<unsigned char>(text[e]))) ++e;
  return text.substr(s, e - s);
}

std::string render_snippet_html(std::string_view piece, std::uint64_t offset,
                                const std::vector<TextHit>& hits,
                                std::optional<std::string_view> class_name) {
  const std::uint64_t length = piece.size();
  std::vector<TextHit> spans;
  for (const TextHit& h : hits) {
    if (!(h.start < offset + length && offset < h.end)) continue;
    // Offsets are unsigned, so a hit that begins before the piece is clipped to 0 instead of
    // subtracted. For a piece of 50 bytes at offset 100, the hit [90,110) becomes [0,10).
    const std::uint64_t rs = h.start < offset ? 0 : h.start - offset;
    const std::uint64_t re = std::min(h.end, offset + length) - offset;
    if (rs <= re) spans.push_back({rs, re});
  }
  if (spans.empty()) return escape_html(piece);
  const std::string open =
      class_name ? "<span class=\"" + escape_html(*class_name) + "\">" : std::string(kSnippetHitOpen);
  std::string out;
  std::uint64_t pos = 0;
  // Merged spans come in order with a gap between them, so pos only moves forward and hit tags
  // never nest.
  for (const TextHit& span : merge_spans(std::move(spans))) {
    if (span.start >= span.end || span.start >= length || span.end > length) continue;
    if (pos < span.start) out += escape_html(slice_on_char_boundaries(piece, pos, span.start));
    const std::string_view hit = slice_on_char_boundaries(piece, std::max(pos, span.start), span.end);
    if (!hit.empty()) {
      out += open;
      out += escape_html(hit);
      out += kHitClose;
    }
    pos = span.end;
  }
  if (pos < length) out += escape_html(slice_on_char_boundaries(piece, pos, length));
  return out;
}

std::optional<std::string> build_snippet(std::string_view text, std::uint64_t radius,
                                         const std::vector<TextHit>& hits) {
  if (hits.empty()) return std::nullopt;
  const std::uint64_t length = text.size();
  struct Window {
    std::uint64_t start, end;
    std::vector<TextHit> hits;
  };
  std::vector<Window> windows;
  for (const TextHit& h : hits) {
    // h.end + radius is computed only when it cannot pass the text's end, so a huge radius does
    // not overflow. With length 1000 and radius 100, a hit [400,410) gets the window [300,510),
    // and one ending at 950 gets the end 1000.
    const std::uint64_t end =
        h.end > length - std::min(radius, length) ? length : std::min(h.end + radius, length);
    windows.push_back({h.start < radius ? 0 : h.start - radius, end, {h}});
  }
  std::stable_sort(windows.begin(), windows.end(),
                   [](const Window& a, const Window& b) { return a.start < b.start; });
  std::vector<Window> groups;
  for (Window& w : windows) {
    // Windows that meet become one group, so no stretch of text is shown twice. At radius 100,
    // hits [400,410) and [550,560) have windows [300,510) and [450,660), which join as [300,660)
    // with both hits.
    if (!groups.empty() && w.start <= groups.back().end) {
      groups.back().end = std::max(groups.back().end, w.end);
      groups.back().hits.push_back(w.hits.front());
    } else {
      groups.push_back(std::move(w));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Window& g = groups[i];
    const std::string_view piece = slice_on_char_boundaries(text, g.start, g.end);
    const auto piece_offset = static_cast<std::uint64_t>(piece.data() - text.data());
    if (i > 0) out += kWindowJoin;
    if (g.start > 0) out += kEllipsis;
    out += piece.empty() ? std::string() : render_snippet_html(piece, piece_offset, g.hits);
    if (g.end < length) out += kEllipsis;
  }
  return out;
}

std::vector<TermRecord> build_term_records(const std::vector<std::string>& terms) {
  std::vector<TermRecord> records;
  for (const std::string& term : terms) {
    TermRecord r;
    const Chars chars = decode(term);
    r.char_count = chars.cps.size();
    r.lower_chars = lower(chars.cps);
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<TextHit> find_first_term_hits(std::string_view text, const std::vector<TermRecord>& terms,
                                          std::uint8_t distance) {
  // Without `all` each term adds at most one hit, so the limit is set out of reach.
  return find_term_hits(text, terms, distance, /*all=*/false, SIZE_MAX);
}

std::vector<TextHit> find_all_term_hits(std::string_view text, const std::vector<TermRecord>& terms,
                                        std::uint8_t distance, std::size_t limit) {
  return find_term_hits(text, terms, distance, /*all=*/true, limit);
}

std::uint64_t count_chars(std::string_view text) { return decode(text).cps.size(); }

PreviewMarkup mark_content_hits(std::string_view text, const std::vector<TextHit>& hits) {
  PreviewMarkup markup;
  markup.char_count = count_chars(text);
  std::vector<TextHit> kept;
  for (const TextHit& h : hits)
    if (h.start < text.size() && h.end > 0) kept.push_back(h);
  // Counted before merging: hits [0,5) and [3,8) are two matches, though the HTML shows them as
  // one span.
  markup.match_count = kept.size();
  markup.html = render_snippet_html(text, 0, merge_spans(std::move(kept)), "content-hit");
  return markup;
}

std::vector<TextHit> find_term_hits(std::string_view text, const std::vector<TermRecord>& terms,
                                    std::uint8_t distance, bool all, std::size_t limit) {
  std::vector<TextHit> out;
  if (terms.empty()) return out;
  const Chars chars = decode(text);
  const std::u32string folded = lower(chars.cps);
  const std::size_t m = chars.cps.size();
  // An end index may be m, one past the last character, which has no stored offset; it maps to the
  // end of the text.
  auto byte_at = [&](std::size_t index) { return index < m ? chars.offsets[index] : text.size(); };
  for (const TermRecord& term : terms) {
    const std::size_t c = term.char_count;
    // An empty term gives no hit, and neither does a text shorter than the term, whatever the
    // distance.
    if (c == 0 || m < c) continue;
    // Exact, caseless: the lower-cased text compared character for character (lower-casing
    // that changes the length is rare; such terms fall back to the approximate search).
    bool exact = false;
    if (term.lower_chars.size() == c) {
      // Going on c characters after a hit keeps exact hits apart: "aa" in "aaaa" is found at 0 and
      // 2, not at 1.
      for (std::size_t at = folded.find(term.lower_chars); at != std::u32string::npos;
           at = folded.find(term.lower_chars, at + c)) {
        exact = true;
        out.push_back({byte_at(at), byte_at(at + c)});
        if (!all || out.size() >= limit) break;
      }
    }
    if (out.size() >= limit) return out;
    if (exact) continue;
    // Windows advance one character at a time, so with `all` set neighbouring hits may overlap.
    // For "cat" at distance 1 in "a cut", the windows at 0 and 1 are too far off, and the one at 2
    // needs a single substitution and gives bytes [2,5).
    for (std::size_t i = 0; i + c <= m; ++i) {
      const std::u32string_view window(folded.data() + i, c);
      if (within_distance(window, term.lower_chars, distance)) {
        out.push_back({byte_at(i), byte_at(i + c)});
        if (!all || out.size() >= limit) break;
      }
    }
    if (out.size() >= limit) return out;
  }
  return out;
}

}  // namespace vandrelle::com::content_search
