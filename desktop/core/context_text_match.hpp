// The spans that the context-search page marks in its rows: the query's terms found in each text
// without regard to letter case and, on request, through the pinyin spelling of Chinese characters
// and its initials. Answered per text as start and end pairs in UTF-16 code units, end exclusive,
// sorted, neither overlapping nor touching, at most 256 spans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::desktop {

struct ContextTextMatcher {
  std::vector<std::u32string> terms;  // folded; never empty
  bool pinyin = false;
  bool initials = false;
};

// Terms split at Unicode white space, sorted by their bytes without repeats, each character folded
// (its single-character upper-case mapping, then that one's single-character lower-case mapping).
// None when the query holds no term.
std::optional<ContextTextMatcher> build_context_text_matcher(std::string_view query, bool pinyin,
                                                             bool initials);

// One span list per text, in the order of the texts. A text that is empty, longer than 24,576
// bytes or than 8,192 UTF-16 code units gets an empty list. More than 100 texts run in parallel.
std::vector<std::vector<std::uint32_t>> context_text_spans(const ContextTextMatcher& matcher,
                                                           const std::vector<std::string>& texts);

}  // namespace vandrelle::desktop
