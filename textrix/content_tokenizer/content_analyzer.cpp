#include "textrix/content_tokenizer/content_analyzer.hpp"

#include <algorithm>

#include "textrix/common/panic.hpp"
#include "textrix/src/tokenizer/lowercase.hpp"

namespace textrix::content_tokenizer {

namespace {

bool is_number_joiner(char c) { return c == '-' || c == '.' || c == '_'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// After a joined ASCII word, its parts without letters (dates, version numbers, phone numbers)
// so that "2024" finds "2024-01-02". Parts with letters come from the segmenter already.
void append_number_parts(const SegmenterWord& w, std::vector<Token>& out) {
  const std::string_view text = w.text;
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return;
  if (std::none_of(text.begin(), text.end(), is_number_joiner)) return;
  std::size_t part = 0;
  for (std::size_t k = 0; k <= text.size(); ++k) {
    if (k < text.size() && !is_number_joiner(text[k])) continue;
    const std::string_view p = text.substr(part, k - part);
    if (p.size() >= 2 && std::none_of(p.begin(), p.end(), is_ascii_letter)) {
      Token t;
      t.text.assign(p);
      t.offset_from = w.byte_start + part;
      t.offset_to = t.offset_from + p.size();
      t.position = w.char_start + part;
      t.position_length = p.size();
      out.push_back(std::move(t));
    }
    part = k + 1;
  }
}

class ContentStream final : public TokenStream {
 public:
  ContentStream(std::vector<Token> tokens, std::string& buffer)
      : tokens_(std::move(tokens)), buffer_(buffer) {}

  bool advance() override {
    if (next_ >= tokens_.size()) return false;
    lowercase_token(tokens_[next_], buffer_);
    ++next_;
    return true;
  }
  const Token& token() const override {
    if (next_ == 0) panic("TokenStream not initialized. You should call advance() at least once.");
    return tokens_[next_ - 1];
  }
  Token& token_mut() override {
    if (next_ == 0) panic("TokenStream not initialized. You should call advance() at least once.");
    return tokens_[next_ - 1];
  }

 private:
  std::vector<Token> tokens_;
  std::size_t next_ = 0;
  std::string& buffer_;
};

}  // namespace

void content_tokens(const ChineseSegmenter& segmenter, std::string_view text, std::vector<Token>& out) {
  std::vector<SegmenterWord> words;
  segmenter.cut(text, SegmenterOptions{}, words);
  out.reserve(out.size() + words.size());
  for (const SegmenterWord& w : words) {
    Token t;
    t.text.assign(w.text);
    t.offset_from = w.byte_start;
    t.offset_to = w.byte_end;
    t.position = w.char_start;
    t.position_length = w.char_end - w.char_start;
    out.push_back(std::move(t));
    append_number_parts(w, out);
  }
}

std::expected<std::unique_ptr<ContentAnalyzer>, SegmenterError> ContentAnalyzer::create() {
  auto segmenter = ChineseSegmenter::shared();
  if (!segmenter) return std::unexpected(segmenter.error());
  return std::make_unique<ContentAnalyzer>(**segmenter);
}

std::unique_ptr<TokenStream> ContentAnalyzer::token_stream(std::string_view text) {
  buffer_.clear();
  std::vector<Token> tokens;
  content_tokens(*segmenter_, text, tokens);
  return std::make_unique<ContentStream>(std::move(tokens), buffer_);
}

std::unique_ptr<Analyzer> ContentAnalyzer::clone_boxed() const {
  auto copy = std::make_unique<ContentAnalyzer>(*segmenter_);
  copy->buffer_ = buffer_;
  return copy;
}

}  // namespace textrix::content_tokenizer
