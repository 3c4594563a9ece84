#include "textrix/content_tokenizer/content_analyzer.hpp"

#include <algorithm>
#include <climits>
#include <optional>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/edits.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "textrix/common/panic.hpp"
#include "textrix/src/tokenizer/lowercase.hpp"

namespace textrix::content_tokenizer {

namespace {

bool is_number_joiner(char c) { return c == '-' || c == '.' || c == '_'; }
bool is_ascii_alnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

bool is_ascii(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The most parts of a joined word indexed as one term (the whole word among them). A word of more
// parts is indexed as its runs alone: typed, it is the phrase of the same runs, found whether it
// stands alone or inside a longer word, and a word of a thousand parts costs a few thousand
// tokens, not half a million.
constexpr std::size_t kMaxJoinedRun = 8;

// A word the segmenter keeps whole although it holds joiners: ASCII letters and digits, each
// joiner between two of them.
bool is_joined_ascii(std::string_view text) {
  if (text.size() < 3 || is_number_joiner(text.front()) || is_number_joiner(text.back())) return false;
  bool joined = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_number_joiner(c)) {
      if (is_number_joiner(text[i - 1])) return false;
      joined = true;
    } else if (!is_ascii_alnum(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return joined;
}

bool letter_or_number(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

// How the pre-pass sorts a non-ASCII character.
enum class Kind : std::uint8_t {
  Segmenter,  // Han, kana and other CJK forms, punctuation, symbols, spaces: the segmenter's
  Word,       // a letter, mark or digit of an alphabetic script
  NoSpace,    // a letter, mark or digit of Thai, Lao, Khmer or Burmese
};

// Blocks written without spaces whose characters the segmenter takes one by one (or, for Han,
// by its dictionary), as it always has: Han in every block, kana, bopomofo, Yi, CJK symbols and
// the fullwidth forms.
bool segmenter_block(UChar32 c) {
  if (c < 0x2E80) return false;
  if (c <= 0x2FFF) return true;                   // radicals, ideographic description
  if (c <= 0x312F) return true;                   // CJK symbols, kana, bopomofo
  if (c <= 0x318F) return false;                  // Hangul compatibility jamo: Hangul
  if (c <= 0x9FFF) return true;                   // kana extensions, enclosed, Han
  if (c <= 0xA4CF) return true;                   // Yi
  if (c >= 0xF900 && c <= 0xFAFF) return true;    // Han compatibility
  if (c >= 0xFE30 && c <= 0xFE4F) return true;    // CJK compatibility forms
  if (c >= 0xFF00 && c <= 0xFFEF) return true;    // halfwidth and fullwidth forms
  if (c >= 0x1B000 && c <= 0x1B16F) return true;  // kana supplement and extensions
  return c >= 0x20000 && c <= 0x3FFFF;            // Han extensions
}

bool no_space_block(UChar32 c) {
  return (c >= 0x0E00 && c <= 0x0EFF) ||  // Thai, Lao
         (c >= 0x1000 && c <= 0x109F) ||  // Myanmar
         (c >= 0x1780 && c <= 0x17FF) ||  // Khmer
         (c >= 0x19E0 && c <= 0x19FF) ||  // Khmer symbols
         (c >= 0xA9E0 && c <= 0xA9FF) ||  // Myanmar extended-B
         (c >= 0xAA60 && c <= 0xAA7F);    // Myanmar extended-A
}

Kind kind_of(UChar32 c) {
  if (c < 0 || segmenter_block(c)) return Kind::Segmenter;
  if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return Kind::Segmenter;
  return no_space_block(c) ? Kind::NoSpace : Kind::Word;
}

// Characters that are composed and combine with no neighbour (NFC quick check "yes", combining
// class 0): a text made only of these is composed, without asking the normalizer. They cover the
// letters of Latin (with Vietnamese), Greek and Cyrillic, the common CJK blocks and Hangul.
bool inert_under_composition(UChar32 c) {
  return (c >= 0x80 && c <= 0x2FF) || (c >= 0x388 && c <= 0x482) || (c >= 0x488 && c <= 0x590) ||
         (c >= 0x1E00 && c <= 0x1F70) || (c >= 0x2002 && c <= 0x20CF) || (c >= 0x2E00 && c <= 0x3029) ||
         (c >= 0x3030 && c <= 0x3098) || (c >= 0x309B && c <= 0xA66E) || (c >= 0xABEE && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFE30 && c <= 0xFFFD);
}

// The text in Unicode's composed form (NFC) and the way back to the input's byte offsets. Text
// that is composed already (nearly all of it) is used as it stands.
class Composed {
 public:
  explicit Composed(std::string_view input) : text_(input) {}

  // Composes the text unless it is composed already; true when that changed it.
  bool compose() {
    const std::string_view input = text_;
    if (changed_ || input.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(ec);
    if (U_FAILURE(ec)) return false;
    const icu::StringPiece piece(input.data(), static_cast<std::int32_t>(input.size()));
    if (nfc->isNormalizedUTF8(piece, ec) || U_FAILURE(ec)) return false;
    ec = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&owned_, static_cast<std::int32_t>(input.size()));
    nfc->normalizeUTF8(0, piece, sink, &edits_, ec);
    if (U_FAILURE(ec)) {
      owned_.clear();
      return false;
    }
    text_ = owned_;
    changed_ = true;
    iterator_.emplace(edits_.getFineIterator());
    return true;
  }

  std::string_view text() const { return text_; }

  // The input offset of a composed offset (a boundary between characters).
  std::size_t source_offset(std::size_t offset) {
    if (!changed_) return offset;
    UErrorCode ec = U_ZERO_ERROR;
    const std::int32_t source =
        iterator_->sourceIndexFromDestinationIndex(static_cast<std::int32_t>(offset), ec);
    return U_FAILURE(ec) || source < 0 ? offset : static_cast<std::size_t>(source);
  }

 private:
  std::string_view text_;
  std::string owned_;
  icu::Edits edits_;
  std::optional<icu::Edits::Iterator> iterator_;
  bool changed_ = false;
};

// ICU's word break, one per thread, for the scripts written without spaces; none when ICU has no
// rules for it (the run is then one word).
icu::BreakIterator* word_breaker() {
  thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
    UErrorCode ec = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), ec));
    if (U_FAILURE(ec)) made.reset();
    return made;
  }();
  return breaker.get();
}

// What a word of the segmenter is worth.
struct Worth {
  bool word = false;         // holds a letter or a digit
  bool symbol = false;       // holds a symbol (and no letter or digit)
  bool per_char = true;      // every character is a position of its own (Han, kana)
  bool needs_lower = false;  // may hold a capital
  std::size_t units = 0;     // the positions it takes
};

// Scripts without letter case that fill most non-Latin text: lower-casing leaves them as they are.
bool caseless(UChar32 c) { return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3); }

// A word's positions: one per run of ASCII letters and digits, one per other letter or digit
// (a Han or kana character). Joiners, symbols and marks take none.
Worth worth_of(std::string_view text) {
  Worth w;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  bool in_ascii_run = false;
  for (std::int32_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      const bool alnum = is_ascii_alnum(s[i]);
      if (alnum && !in_ascii_run) ++w.units;
      in_ascii_run = alnum;
      w.word |= alnum;
      w.needs_lower |= s[i] >= 'A' && s[i] <= 'Z';
      w.per_char = false;
      ++i;
      continue;
    }
    in_ascii_run = false;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      w.per_char = false;
      continue;
    }
    w.needs_lower |= !caseless(c);
    if ((c >= 0x4E00 && c <= 0x9FFF) || letter_or_number(c)) {
      ++w.units;
      w.word = true;
      continue;
    }
    w.per_char = false;
    if ((U_GET_GC_MASK(c) & U_GC_S_MASK) != 0) w.symbol = true;
  }
  if (w.word) w.symbol = false;
  return w;
}

// A stretch of the text and who cuts it.
struct Span {
  enum class By : std::uint8_t { Segmenter, Word, WordBreak };
  By by = By::Segmenter;
  std::size_t from = 0;
  std::size_t to = 0;
};

// The stretches of `text`: runs of letters and digits that hold a non-ASCII letter, mark or digit
// are words of their own (ASCII letters next to them belong to them: "Köln"); runs of a script
// without spaces go to the word break; the rest, in the stretches between, to the segmenter.
// With `check`, gives up (false) at the first character that composition might change.
bool find_spans(std::string_view text, bool check, std::vector<Span>& spans) {
  spans.clear();
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::size_t pending = 0;  // start of the stretch not yet handed on
  auto hand_on = [&](Span::By by, std::int32_t from, std::int32_t to) {
    if (pending < static_cast<std::size_t>(from))
      spans.push_back({Span::By::Segmenter, pending, std::size_t(from)});
    spans.push_back({by, static_cast<std::size_t>(from), static_cast<std::size_t>(to)});
    pending = static_cast<std::size_t>(to);
  };
  // The kind of the character at j (advanced past it); ASCII gives Segmenter.
  auto next = [&](std::int32_t& j, UChar32& c) {
    if (s[j] < 0x80) {
      c = s[j++];
      return Kind::Segmenter;
    }
    U8_NEXT(s, j, n, c);
    return kind_of(c);
  };
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    const Kind kind = next(i, c);
    if (check && c >= 0x80 && !inert_under_composition(c)) return false;
    if (kind == Kind::NoSpace) {
      std::int32_t end = i;
      for (std::int32_t j = i; j < n;) {
        UChar32 d = 0;
        if (next(j, d) != Kind::NoSpace) break;
        if (check && !inert_under_composition(d)) return false;
        end = j;
      }
      hand_on(Span::By::WordBreak, start, end);
      i = end;
      continue;
    }
    const bool ascii_alnum = c < 0x80 && is_ascii_alnum(static_cast<char32_t>(c));
    if (!ascii_alnum && kind != Kind::Word) continue;
    // A run of ASCII letters and digits and alphabetic letters, marks and digits.
    bool foreign = kind == Kind::Word;
    bool lettered = ascii_alnum || letter_or_number(c);
    std::int32_t end = i;
    for (std::int32_t j = i; j < n;) {
      UChar32 d = 0;
      const Kind k = next(j, d);
      if (d >= 0 && d < 0x80) {
        if (!is_ascii_alnum(static_cast<char32_t>(d))) break;
        lettered = true;
      } else {
        if (k != Kind::Word) break;
        if (check && !inert_under_composition(d)) return false;
        foreign = true;
        lettered |= letter_or_number(d);
      }
      end = j;
    }
    i = end;
    if (foreign && lettered) hand_on(Span::By::Word, start, end);  // else plain ASCII, or marks alone
  }
  if (pending < text.size()) spans.push_back({Span::By::Segmenter, pending, text.size()});
  return true;
}

// Builds the token list of one text.
class Builder {
 public:
  Builder(const ChineseSegmenter& segmenter, Composed& composed, std::vector<Token>& out,
          std::vector<std::uint8_t>& lower)
      : segmenter_(segmenter), composed_(composed), text_(composed.text()), out_(out), lower_(lower) {}

  void span(const Span& s) {
    switch (s.by) {
      case Span::By::Segmenter:
        segment(s.from, s.to);
        break;
      case Span::By::Word:
        word(s.from, s.to);
        break;
      case Span::By::WordBreak:
        no_space_run(s.from, s.to);
        break;
    }
  }

 private:
  // The segmenter's words of [from, to).
  void segment(std::size_t from, std::size_t to) {
    if (from >= to) return;
    words_.clear();
    segmenter_.cut(text_.substr(from, to - from), SegmenterOptions{}, words_);
    std::size_t first_sub = 0;
    for (std::size_t k = 0; k < words_.size(); ++k) {
      if (words_[k].sub) continue;
      main_word(from, first_sub, k);
      first_sub = k + 1;
    }
  }

  // One word of an alphabetic script, or of a script without spaces, at [from, to).
  void word(std::size_t from, std::size_t to) {
    push(from, to, position_, 1, true);
    ++position_;
  }

  // A run of a script without spaces at [from, to): the words that ICU's word break finds.
  void no_space_run(std::size_t from, std::size_t to) {
    icu::BreakIterator* breaker = word_breaker();
    UErrorCode ec = U_ZERO_ERROR;
    UText* ut = breaker == nullptr
                    ? nullptr
                    : utext_openUTF8(nullptr, text_.data() + from, static_cast<std::int64_t>(to - from), &ec);
    if (ut != nullptr && U_SUCCESS(ec)) breaker->setText(ut, ec);
    if (ut == nullptr || U_FAILURE(ec)) {
      if (ut != nullptr) utext_close(ut);
      word(from, to);
      return;
    }
    std::int32_t start = breaker->first();
    for (std::int32_t end = breaker->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaker->next()) {
      const std::string_view piece = text_.substr(from + start, static_cast<std::size_t>(end - start));
      if (worth_of(piece).word) word(from + start, from + end);
    }
    utext_close(ut);
  }

  void push(std::size_t from, std::size_t to, std::size_t position, std::size_t length, bool needs_lower) {
    Token& t = out_.emplace_back();
    t.text.assign(text_.substr(from, to - from));
    t.offset_from = composed_.source_offset(from);
    t.offset_to = composed_.source_offset(to);
    t.position = position;
    t.position_length = length;
    lower_.push_back(needs_lower ? 1 : 0);
  }

  // words_[k] is a word of the cut; words_[first_sub, k) are the sub-words before it, inside it.
  void main_word(std::size_t base, std::size_t first_sub, std::size_t k) {
    const SegmenterWord& w = words_[k];
    const Worth worth = worth_of(w.text);
    if (worth.symbol) {
      push(base + w.byte_start, base + w.byte_end, position_, 1, worth.needs_lower);
      return;
    }
    if (!worth.word) return;  // white space, punctuation
    const std::size_t p = position_;
    if (is_joined_ascii(w.text)) {
      // The segmenter's lettered parts are a subset of what joined_word gives.
      joined_word(base + w.byte_start, w.text, p, worth.needs_lower);
      position_ += worth.units;
      return;
    }
    for (std::size_t s = first_sub; s < k; ++s) {
      const SegmenterWord& sub = words_[s];
      if (worth.per_char) {
        push(base + sub.byte_start, base + sub.byte_end, p + (sub.char_start - w.char_start),
             sub.char_end - sub.char_start, worth.needs_lower);
      } else {
        const Worth inside = worth_of(w.text.substr(0, sub.byte_start - w.byte_start));
        const Worth own = worth_of(sub.text);
        push(base + sub.byte_start, base + sub.byte_end, p + inside.units,
             std::max<std::size_t>(own.units, 1), own.needs_lower);
      }
    }
    const std::size_t units = std::max<std::size_t>(worth.units, 1);
    push(base + w.byte_start, base + w.byte_end, p, units, worth.needs_lower);
    position_ += units;
  }

  // An ASCII word joined by hyphens, dots or underscores ("en_US.UTF-8", "2024-01-02", "v1.2.3")
  // at byte `from` and position p: the whole word, then each part between the joiners at its own
  // position, each followed by the joined runs of parts that start with it (up to kMaxJoinedRun
  // parts). So what a person types of it is found: "8", "UTF-8", "en_US", "kodiert" of
  // "UTF-8-kodiert", and typed whole, the word is the same tokens at the same places. A term's
  // positions rise in this order, as the postings need.
  void joined_word(std::size_t from, std::string_view text, std::size_t p, bool needs_lower) {
    std::vector<std::size_t>& cuts = cuts_;  // start of every part, then the end of the word + 1
    cuts.clear();
    cuts.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (is_number_joiner(text[i])) cuts.push_back(i + 1);
    cuts.push_back(text.size() + 1);
    const std::size_t parts = cuts.size() - 1;
    if (parts <= kMaxJoinedRun) push(from, from + text.size(), p, parts, needs_lower);
    for (std::size_t i = 0; i < parts; ++i) {
      for (std::size_t n = 1; n <= std::min(kMaxJoinedRun, parts - i); ++n) {
        if (n == parts) break;  // the whole word, given first
        const std::size_t start = cuts[i], end = cuts[i + n] - 1;
        const std::string_view piece = text.substr(start, end - start);
        const bool capitals = needs_lower && std::any_of(piece.begin(), piece.end(),
                                                         [](char c) { return c >= 'A' && c <= 'Z'; });
        push(from + start, from + end, p + i, n, capitals);
      }
    }
  }

  const ChineseSegmenter& segmenter_;
  Composed& composed_;
  std::string_view text_;
  std::vector<Token>& out_;
  std::vector<std::uint8_t>& lower_;
  std::vector<SegmenterWord> words_;
  std::vector<std::size_t> cuts_;
  std::size_t position_ = 0;
};

// The token list of `input` and, for each token, whether it may need lower-casing.
void build_tokens(const ChineseSegmenter& segmenter, std::string_view input, std::vector<Token>& out,
                  std::vector<std::uint8_t>& lower) {
  Composed composed(input);
  std::vector<Span> spans;
  if (is_ascii(input)) {
    spans.push_back({Span::By::Segmenter, 0, input.size()});
  } else if (!find_spans(input, /*check=*/true, spans)) {
    composed.compose();
    find_spans(composed.text(), /*check=*/false, spans);
  }
  Builder builder(segmenter, composed, out, lower);
  for (const Span& s : spans) builder.span(s);
}

class ContentStream final : public TokenStream {
 public:
  ContentStream(std::vector<Token> tokens, std::vector<std::uint8_t> lower, std::string& buffer)
      : tokens_(std::move(tokens)), lower_(std::move(lower)), buffer_(buffer) {}

  bool advance() override {
    if (next_ >= tokens_.size()) return false;
    // Skipping text without capitals changes nothing: its lower-case form is itself.
    if (lower_[next_] != 0) lowercase_token(tokens_[next_], buffer_);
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
  std::vector<std::uint8_t> lower_;
  std::size_t next_ = 0;
  std::string& buffer_;
};

}  // namespace

void content_tokens(const ChineseSegmenter& segmenter, std::string_view input, std::vector<Token>& out) {
  std::vector<std::uint8_t> lower;
  build_tokens(segmenter, input, out, lower);
}

std::expected<std::unique_ptr<ContentAnalyzer>, SegmenterError> ContentAnalyzer::create() {
  auto segmenter = ChineseSegmenter::shared();
  if (!segmenter) return std::unexpected(segmenter.error());
  return std::make_unique<ContentAnalyzer>(**segmenter);
}

std::unique_ptr<TokenStream> ContentAnalyzer::token_stream(std::string_view text) {
  buffer_.clear();
  std::vector<Token> tokens;
  std::vector<std::uint8_t> lower;
  build_tokens(*segmenter_, text, tokens, lower);
  return std::make_unique<ContentStream>(std::move(tokens), std::move(lower), buffer_);
}

std::unique_ptr<Analyzer> ContentAnalyzer::clone_boxed() const {
  auto copy = std::make_unique<ContentAnalyzer>(*segmenter_);
  copy->buffer_ = buffer_;
  return copy;
}

}  // namespace textrix::content_tokenizer
