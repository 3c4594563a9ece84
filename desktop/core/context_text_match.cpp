#include "desktop/core/context_text_match.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <tbb/parallel_for.h>
#include <unicode/uchar.h>

#include "base/utf8.hpp"
#include "core/search/highlight/highlight_fold.hpp"
#include "core/search/highlight/highlighter.hpp"
#include "core/util/pinyin/pinyin.hpp"

namespace vandrelle::desktop {

namespace hl = search::highlight;

namespace {

// Decodes valid UTF-8 (the page's strings always are); a stray byte stands for itself.
std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = base::valid_utf8_sequence_length(text, i);
    if (len == 0) {
      out.push_back(static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const auto b = [&](std::size_t k) {
      return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]));
    };
    char32_t cp = 0;
    if (len == 1)
      cp = b(0);
    else if (len == 2)
      cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    else if (len == 3)
      cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    else
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The general name highlighter: the reference for every text, and the path for those the direct
// search below does not take.
std::vector<std::uint32_t> spans_through_highlighter(const hl::Highlighter& highlighter,
                                                     const ContextTextMatcher& matcher,
                                                     const std::string& text) {
  search::MatchTargets targets;
  targets.plain = true;
  targets.pinyin = matcher.pinyin;
  targets.initials = matcher.initials;
  std::vector<hl::Span> spans;
  hl::highlight_name(text, highlighter, targets, /*lowercase_plain=*/false, /*lowercase_converted=*/false,
                     std::nullopt, /*ascii_single_pass=*/false, search::HighlightMode::match,
                     hl::TermFilter::kAll, nullptr, spans);
  return hl::merge_highlight_spans(text, std::move(spans));
}

// What the passes ask of one character: its fold and its pinyin reading, and whether the
// highlighter's rendering of it agrees with the whole-text conversion (a reading of ASCII, which the
// conversion copies as it is, or one that is not ASCII itself would not).
struct CharFacts {
  char32_t cp = 0;
  char32_t folded = 0;
  std::string_view reading;
  bool agrees = true;
};

CharFacts facts_for(char32_t c) {
  CharFacts f{c, hl::fold_highlight_char(c), pinyin::reading_of(c), true};
  if (!f.reading.empty() && c < 0x80) f.agrees = false;
  for (const char r : f.reading) f.agrees = f.agrees && static_cast<unsigned char>(r) < 0x80;
  return f;
}

// The facts remembered: the fold asks the case mapping twice for every character beyond ASCII and
// the reading measures its text, while a text repeats few of its characters. ASCII has a table of
// its own; other characters share 1,024 slots per thread (a zeroed slot answers no one, as U+0000
// is ASCII). The answer holds until the next call.
const CharFacts& facts_of(char32_t c) {
  static const std::array<CharFacts, 128> ascii = [] {
    std::array<CharFacts, 128> table;
    for (char32_t a = 0; a < table.size(); ++a) table[a] = facts_for(a);
    return table;
  }();
  if (c < ascii.size()) return ascii[c];
  // On the heap, made by the first thread that needs it: a thread_local array would sit in the
  // static thread-local block every thread of the process gets and clears at start (32 KB).
  thread_local std::unique_ptr<std::array<CharFacts, 1024>> memo;
  if (!memo) memo = std::make_unique<std::array<CharFacts, 1024>>();
  CharFacts& slot = (*memo)[c % memo->size()];
  if (slot.cp != c) slot = facts_for(c);
  return slot;
}

// Appends the matches of every term in `folded` as spans of the text's characters (`origin` gives
// each position's character, identity when absent): per term left to right, never overlapping
// itself, at most 256, as the highlighter finds a literal term. A term holds no line break (terms
// are cut at white space), so no match crosses one and the text need not be cut into lines.
void find_terms(const ContextTextMatcher& matcher, std::u32string_view folded,
                const std::vector<std::uint32_t>* origin, std::vector<hl::Span>& spans) {
  for (const std::u32string& term : matcher.terms) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < hl::kMaxRanges; ++count) {
      const std::size_t at = folded.find(term, pos);
      if (at == std::u32string_view::npos) break;
      pos = at + term.size();
      if (origin)
        spans.push_back({(*origin)[at], (*origin)[pos - 1] + 1});
      else
        spans.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(pos)});
    }
  }
}

// The highlighter's three passes done directly for valid UTF-8 (the page's strings always are):
// the folded text, then its pinyin and initials renderings, from one decoding and remembered
// character facts. The highlighter decodes, folds and converts the text again in every pass and
// compares each rendering with the whole-text conversion, which for valid UTF-8 agrees unless a
// character's facts say otherwise. A text without readings (ASCII among them) renders as itself,
// so its two passes would only repeat the first. None when the highlighter must answer.
std::optional<std::vector<std::uint32_t>> spans_direct(const ContextTextMatcher& matcher,
                                                       const std::string& text) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      cps.push_back(static_cast<unsigned char>(text[i++]));
      ++units;
      continue;
    }
    const std::size_t len = base::valid_utf8_sequence_length(text, i);
    if (len == 0) return std::nullopt;
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(text[i]) & kLeadBits[len];
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    cps.push_back(cp);
    units += cp > 0xFFFF ? 2 : 1;
    i += len;
  }
  if (units > hl::kMaxHighlightUtf16) return std::vector<std::uint32_t>{};
  const std::size_t n = cps.size();
  std::u32string folded(n, 0);
  std::size_t with_reading = 0, reading_chars = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const CharFacts& f = facts_of(cps[i]);
    if (!f.agrees) return std::nullopt;
    folded[i] = f.folded;
    with_reading += f.reading.empty() ? 0 : 1;
    reading_chars += f.reading.size();
  }
  std::vector<hl::Span> spans;
  find_terms(matcher, folded, nullptr, spans);
  if (with_reading > 0) {
    const auto fold_ascii = [](char r) { return facts_of(static_cast<unsigned char>(r)).folded; };
    std::u32string rendering;
    if (matcher.pinyin) {
      rendering.resize(n - with_reading + reading_chars);
      std::vector<std::uint32_t> origin(rendering.size());
      std::size_t at = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view reading = facts_of(cps[i]).reading;
        if (reading.empty()) {
          rendering[at] = folded[i];
          origin[at++] = static_cast<std::uint32_t>(i);
        }
        for (const char r : reading) {
          rendering[at] = fold_ascii(r);
          origin[at++] = static_cast<std::uint32_t>(i);
        }
      }
      find_terms(matcher, rendering, &origin, spans);
    }
    // One letter for every character: positions stay those of the text.
    if (matcher.initials) {
      rendering.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view reading = facts_of(cps[i]).reading;
        rendering[i] = reading.empty() ? folded[i] : fold_ascii(reading.front());
      }
      find_terms(matcher, rendering, nullptr, spans);
    }
  }
  return hl::merge_highlight_spans(text, std::move(spans));
}

std::vector<std::uint32_t> spans_of(const hl::Highlighter& highlighter, const ContextTextMatcher& matcher,
                                    const std::string& text) {
  if (text.empty() || text.size() > hl::kMaxHighlightBytes) return {};
  if (auto direct = spans_direct(matcher, text)) return std::move(*direct);
  std::size_t units = 0;
  for (char32_t c : decode(text)) units += c > 0xFFFF ? 2 : 1;
  if (units > hl::kMaxHighlightUtf16) return {};
  return spans_through_highlighter(highlighter, matcher, text);
}

}  // namespace

std::optional<ContextTextMatcher> build_context_text_matcher(std::string_view query, bool pinyin,
                                                             bool initials) {
  std::vector<std::string> pieces;
  std::string current;
  const std::u32string cps = decode(query);
  std::size_t byte = 0;
  for (char32_t c : cps) {
    const std::size_t len = std::max<std::size_t>(1, base::valid_utf8_sequence_length(query, byte));
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(query.substr(byte, len));
    }
    byte += len;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  if (pieces.empty()) return std::nullopt;
  if (pieces.size() > 1) {
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  }
  ContextTextMatcher matcher;
  matcher.pinyin = pinyin;
  matcher.initials = initials;
  for (const std::string& piece : pieces) {
    std::u32string term = decode(piece);
    for (char32_t& c : term) c = hl::fold_highlight_char(c);
    matcher.terms.push_back(std::move(term));
  }
  return matcher;
}

std::vector<std::vector<std::uint32_t>> context_text_spans(const ContextTextMatcher& matcher,
                                                           const std::vector<std::string>& texts) {
  // Literal terms: one segment each, no wildcard, no anchors; the text is folded the same way.
  hl::Highlighter highlighter;
  for (const std::u32string& term : matcher.terms) {
    hl::TermPattern pattern;
    pattern.segments.emplace_back(term.begin(), term.end());
    highlighter.terms.push_back(std::move(pattern));
  }
  std::vector<std::vector<std::uint32_t>> out(texts.size());
  if (texts.size() <= 100) {
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = spans_of(highlighter, matcher, texts[i]);
  } else {
    tbb::parallel_for(std::size_t{0}, texts.size(),
                      [&](std::size_t i) { out[i] = spans_of(highlighter, matcher, texts[i]); });
  }
  return out;
}

}  // namespace vandrelle::desktop
