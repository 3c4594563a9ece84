// ContentAnalyzer: the analyzer of the content index's body text, registered as
// "vdzh2_lowercase".
//
// The text is first put in Unicode's composed form (NFC), so that a letter written with a
// combining mark is the same word as its precomposed spelling. Then:
// - a word of an alphabetic script (Latin with accents, Greek, Cyrillic, Hangul, ...) is one
//   token: a run of Unicode letters, marks and digits that holds a non-ASCII character;
// - Thai, Lao, Khmer and Burmese, written without spaces, are cut into words by ICU's word
//   break;
// - everything else (Han, kana, ASCII words, punctuation) goes to the process-wide
//   ChineseSegmenter in fine-grained mode, as before: dictionary sub-words before each longer
//   word. An ASCII word joined by hyphens, dots or underscores ("en_US.UTF-8") is kept whole,
//   with every part between the joiners ("en", "us", "utf", "8") and every joined run of parts
//   ("en_us", "us.utf", "utf-8", ...) at its place, so any piece of it a person types is found.
// White space and punctuation give no token; a symbol (a currency sign, an emoji) is a token that
// takes no place of its own.
//
// Positions count words, not characters: an alphabetic word takes one position, a Han or kana
// character one, a joined ASCII word one per part. So any run of separators between two words
// (two spaces, a line break and indent, a comma) is one step, and a phrase matches however the
// words were spaced; a sub-word or a part sits at its place inside its word. Offsets stay byte
// offsets of the text as given, before composition. Every token is lower-cased as the "default"
// analyzer does.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/content_tokenizer/chinese_segmenter.hpp"
#include "textrix/src/tokenizer/analyzer.hpp"

namespace textrix::content_tokenizer {

inline constexpr std::string_view kContentAnalyzerName = "vdzh2_lowercase";

// Which tokens and positions the analyzer gives. An index written with another version holds
// other terms and positions for the same text, so its phrases and accented words would not be
// found: the content index rebuilds such an index. Raise it whenever the output changes.
// 1: positions counted characters and non-ASCII letters cut words apart. 2: a joined ASCII word
// gave only its lettered parts and its number parts of two digits or more. 3: this header.
inline constexpr int kContentTokensVersion = 3;

class ContentAnalyzer final : public Analyzer {
 public:
  // Uses `segmenter`, which must outlive the analyzer and its copies.
  explicit ContentAnalyzer(const ChineseSegmenter& segmenter) : segmenter_(&segmenter) {}

  // An analyzer over the process-wide segmenter (loaded on first use); fails when its data
  // cannot be loaded.
  static std::expected<std::unique_ptr<ContentAnalyzer>, SegmenterError> create();

  std::unique_ptr<TokenStream> token_stream(std::string_view text) override;
  std::unique_ptr<Analyzer> clone_boxed() const override;

 private:
  const ChineseSegmenter* segmenter_;
  std::string buffer_;  // the lower-caser's buffer, lent to one stream at a time
};

// The tokens of `text` before lower-casing, in stream order (exposed for tests and tools).
void content_tokens(const ChineseSegmenter& segmenter, std::string_view text, std::vector<Token>& out);

}  // namespace textrix::content_tokenizer
