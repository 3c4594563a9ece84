#include "desktop/context_text_match.hpp"

#include <algorithm>

#include <tbb/parallel_for.h>
#include <unicode/uchar.h>

#include "base/utf8.hpp"
#include "core/search/highlight/highlight_fold.hpp"
#include "core/search/highlight/highlighter.hpp"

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

std::vector<std::uint32_t> spans_of(const hl::Highlighter& highlighter, const ContextTextMatcher& matcher,
                                    const std::string& text) {
  if (text.empty() || text.size() > hl::kMaxHighlightBytes) return {};
  std::size_t units = 0;
  for (char32_t c : decode(text)) units += c > 0xFFFF ? 2 : 1;
  if (units > hl::kMaxHighlightUtf16) return {};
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
