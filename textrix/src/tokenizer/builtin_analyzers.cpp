/*
 * Cuts text into tokens for three analyzers, each a small class that owns a token and lends it to
 * its streams by reference. The whitespace and default streams keep a byte offset into the text;
 * each advance resumes there, scans for one run, and writes the run's text, byte range and
 * position into the borrowed token. The raw stream fills the token on construction and gives it
 * out once. Building a stream resets the lent token, so it must not happen while an earlier stream
 * of the same analyzer is in use.
 */
#include "textrix/src/tokenizer/builtin_analyzers.hpp"

#include <array>

#include <unicode/utf8.h>

#include "base/text_case.hpp"
#include "textrix/src/tokenizer/lowercase.hpp"

namespace textrix {

namespace {

// Walks `text` from `offset`, yielding runs of characters for which `in_token` holds.
template <class InToken>
bool next_run(std::string_view text, std::size_t& offset, Token& token, InToken in_token) {
  token.text.clear();
  ++token.position;  // wraps from the start value to 0
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(offset);
  std::int32_t start = -1;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    // U8_NEXT leaves c negative for malformed UTF-8. Testing that first keeps the value from the
    // cast and the predicate, and makes a bad byte end a run.
    const bool inside = c >= 0 && in_token(static_cast<char32_t>(c));
    if (start < 0) {
      if (inside) start = at;
      continue;
    }
    if (!inside) {
      // Steps back to the start of the separator, so offset_to excludes it. For "a b" the first
      // run ends with i = 1; the next call starts at 1, skips the space and begins its run at 2.
      i = at;
      break;
    }
  }
  offset = static_cast<std::size_t>(i);
  // No run was left. The token's text is already cleared and its position advanced, but offset now
  // sits at the end, so further calls return false too.
  if (start < 0) return false;
  token.offset_from = static_cast<std::size_t>(start);
  token.offset_to = static_cast<std::size_t>(i);
  token.text.assign(text.substr(token.offset_from, token.offset_to - token.offset_from));
  return true;
}

// The default tokenizer's run finder: `next_run` with `is_alphanumeric`, answering ASCII bytes
// from a table (most text is ASCII, and the character test is otherwise a call per byte). The
// token's text is the run as written; `ascii` tells whether it holds ASCII only.
constexpr std::array<bool, 128> kAsciiAlphanumeric = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return t;
}();

// `ascii` has meaning only when the result is true. It describes the run alone, so skipped
// separators have no influence on it.
bool next_alphanumeric_run(std::string_view text, std::size_t& offset, Token& token, bool& ascii) {
  token.text.clear();
  ++token.position;  // wraps from the start value to 0
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(offset);
  std::int32_t start = -1;
  ascii = true;
  while (i < n) {
    const std::int32_t at = i;
    bool inside;
    bool wide = false;
    // In UTF-8 a byte below 0x80 is a whole character by itself, so one table lookup settles it
    // without decoding.
    if (s[i] < 0x80) {
      inside = kAsciiAlphanumeric[s[i]];
      ++i;
    } else {
      UChar32 c = 0;
      U8_NEXT(s, i, n, c);
      inside = c >= 0 && is_alphanumeric(static_cast<char32_t>(c));
      wide = true;
    }
    if (start < 0) {
      if (inside) {
        start = at;
        // The first character sets the flag afresh; later ones can only turn it off.
        ascii = !wide;
      }
      continue;
    }
    // Must come before the update of `ascii`: in "ab" followed by U+3000 the wide separator ends
    // the run and the flag stays true.
    if (!inside) {
      i = at;
      break;
    }
    ascii = ascii && !wide;
  }
  offset = static_cast<std::size_t>(i);
  if (start < 0) return false;
  token.offset_from = static_cast<std::size_t>(start);
  token.offset_to = static_cast<std::size_t>(i);
  token.text.assign(text.substr(token.offset_from, token.offset_to - token.offset_from));
  return true;
}

// Code point 11, the vertical tab, is not in the list, so "c\vd" stays one token.
bool is_whitespace_separator(char32_t c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

class RawStream final : public TokenStream {
 public:
  RawStream(std::string_view text, Token& token) : token_(token) {
    token_.reset();
    token_.offset_to = text.size();
    // Nothing here counts positions up from the reset value, so the single token gets position 0
    // directly.
    token_.position = 0;
    token_.text.assign(text);
  }
  bool advance() override {
    // The flag decides, not the text, which is why an empty text still yields one empty token.
    const bool first = !given_;
    given_ = true;
    return first;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  Token& token_;
  bool given_ = false;
};

class RawAnalyzer final : public Analyzer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override {
    return std::make_unique<RawStream>(text, token_);
  }
  // The token is scratch space that each stream resets, so a copy can start from a new analyzer.
  std::unique_ptr<Analyzer> clone_boxed() const override { return std::make_unique<RawAnalyzer>(); }

 private:
  Token token_;
};

class WhitespaceStream final : public TokenStream {
 public:
  WhitespaceStream(std::string_view text, Token& token) : text_(text), token_(token) { token_.reset(); }
  bool advance() override {
    // Malformed bytes never reach this predicate: next_run treats them as outside, so they
    // separate tokens here as well.
    return next_run(text_, offset_, token_, [](char32_t c) { return !is_whitespace_separator(c); });
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  Token& token_;
};

class WhitespaceAnalyzer final : public Analyzer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override {
    return std::make_unique<WhitespaceStream>(text, token_);
  }
  std::unique_ptr<Analyzer> clone_boxed() const override { return std::make_unique<WhitespaceAnalyzer>(); }

 private:
  Token token_;
};

// Simple tokenizer, long-token filter and lower-caser fused into one stream: the stages pass
// one token along, so fusing them changes nothing but the virtual calls.
class DefaultStream final : public TokenStream {
 public:
  DefaultStream(std::string_view text, Token& token, std::string& buffer, std::size_t limit)
      : text_(text), token_(token), buffer_(buffer), limit_(limit) {
    token_.reset();
    buffer_.clear();
  }
  bool advance() override {
    bool ascii = true;
    while (next_alphanumeric_run(text_, offset_, token_, ascii)) {
      // The limit counts bytes of the run before lower-casing: 39 are kept, 40 are dropped. The
      // emitted text can still be longer, since 19 times "İ" is 38 bytes but becomes 57.
      if (token_.text.size() >= limit_) continue;  // dropped, its position stays used
      // Uses what the scan already found out, which spares lowercase_token's own ASCII check over
      // the text.
      if (ascii) {
        for (char& c : token_.text) c = vandrelle::base::ascii_lower(c);
      } else {
        lowercase_token(token_, buffer_);
      }
      return true;
    }
    return false;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  Token& token_;
  std::string& buffer_;
  std::size_t limit_;
};

class DefaultAnalyzer final : public Analyzer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override {
    // The buffer belongs to the analyzer, so the memory it has grown can serve the next text too.
    return std::make_unique<DefaultStream>(text, token_, buffer_, kDefaultTokenLengthLimit);
  }
  std::unique_ptr<Analyzer> clone_boxed() const override { return std::make_unique<DefaultAnalyzer>(); }

 private:
  Token token_;
  std::string buffer_;
};

}  // namespace

std::unique_ptr<Analyzer> make_raw_analyzer() { return std::make_unique<RawAnalyzer>(); }
std::unique_ptr<Analyzer> make_default_analyzer() { return std::make_unique<DefaultAnalyzer>(); }
std::unique_ptr<Analyzer> make_whitespace_analyzer() { return std::make_unique<WhitespaceAnalyzer>(); }

}  // namespace textrix
