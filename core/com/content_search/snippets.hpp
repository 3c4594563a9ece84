// Snippets: short windows of a file's indexed text around its hits, as HTML with the hits
// coloured and everything else escaped. Positions are byte offsets into UTF-8 text; a hit is a
// range [start, end). Windows are widened to whole characters, so no input cuts a character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::com::content_search {

struct TextHit {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const TextHit&) const = default;
};

inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
inline constexpr std::string_view kWindowJoin = " ... ";
inline constexpr std::string_view kSnippetHitOpen = "<span style=\"color:red\">";
inline constexpr std::string_view kHitClose = "</span>";

std::string escape_html(std::string_view text);
// A snippet from a peer made safe to show as HTML: the exact hit tags (kSnippetHitOpen, and
// kHitClose while one is open) and the five entities escape_html writes stay; every other "<",
// ">", "&", '"' and "'" is escaped; hit tags left open are closed at the end. A snippet our own
// snippet builder wrote comes out unchanged.
std::string sanitize_peer_snippet(std::string_view html);
// The piece between two offsets widened to whole characters (empty when start >= min(end, size)).
std::string_view slice_on_char_boundaries(std::string_view text, std::uint64_t start, std::uint64_t end);
// `piece` starts at byte `offset` of the whole text; hits are in whole-text offsets. With a class
// name the opening tag is <span class="...">, else the red snippet tag.
std::string render_snippet_html(std::string_view piece, std::uint64_t offset,
                                const std::vector<TextHit>& hits,
                                std::optional<std::string_view> class_name = std::nullopt);
// No hits: no snippet.
std::optional<std::string> build_snippet(std::string_view text, std::uint64_t radius,
                                         const std::vector<TextHit>& hits);

// A term of the query as the snippet finder looks for it.
struct TermRecord {
  std::u32string lower_chars;
  std::string lower_utf8;
  std::size_t char_count = 0;
};
std::vector<TermRecord> build_term_records(const std::vector<std::string>& terms);
// The first hit of each term: its first caseless exact occurrence, else (with `distance` > 0 or
// for a term without one) the first window of the term's length in characters whose lower-case
// form is within `distance` edits of it.
std::vector<TextHit> find_first_term_hits(std::string_view text, const std::vector<TermRecord>& terms,
                                          std::uint8_t distance);

// Every hit of every term, in term order, until `limit` hits: a term's caseless exact occurrences
// (non-overlapping, from the left), or, when it has none, every window within `distance` edits.
std::vector<TextHit> find_all_term_hits(std::string_view text, const std::vector<TermRecord>& terms,
                                        std::uint8_t distance, std::size_t limit);

// The preview of a whole text: every hit marked with the "content-hit" class.
struct PreviewMarkup {
  std::string html;
  std::uint64_t match_count = 0;
  std::uint64_t char_count = 0;
};
PreviewMarkup mark_content_hits(std::string_view text, const std::vector<TextHit>& hits);
std::uint64_t count_chars(std::string_view text);

}  // namespace vandrelle::com::content_search
