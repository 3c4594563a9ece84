// ContentAnalyzer: the analyzer of the content index's body text, registered as
// "vdzh2_lowercase". It cuts the text with the process-wide ChineseSegmenter in fine-grained
// mode (dictionary sub-words before each longer word), makes each word a token whose position
// is its first character's index (so positions count characters, not words, and are not
// monotonic), adds the number parts of ASCII words joined by hyphens, dots or underscores, and
// lower-cases every token as the "default" analyzer does.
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
