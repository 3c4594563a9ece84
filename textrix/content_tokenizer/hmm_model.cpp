/*
 * Turns three text tables into log probabilities and labels characters with them by a Viterbi
 * search. One cursor runs through each table: read_dict takes the key and colon, then its callback
 * must take the value from the same reader, which is how nested dictionaries work. The tables are
 * read in the order start, transitions, emissions, and the first that fails ends the parse with an
 * error naming it. Decoding only reads the finished model and keeps its working columns local.
 */
#include "textrix/content_tokenizer/hmm_model.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace textrix::content_tokenizer {

namespace {

// A reader for the small subset of Python literals the tables use: one assignment `P=`, then
// dictionaries whose keys are quoted strings (with \uXXXX escapes or literal UTF-8) and whose
// values are floats or nested dictionaries.
class LiteralReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit LiteralReader(std::string_view text) : text_(text) {}

  bool seek_assignment() {
    const std::size_t p = text_.find("P=");
    if (p == std::string_view::npos) return false;
    pos_ = p + 2;
    return true;
  }
  // On a mismatch only white space has been passed, so the caller can go on to try another
  // character.
  bool consume(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  // A quoted key decoded to code points.
  std::optional<std::u32string> string() {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == 'u') ++pos_;  // u'...' prefix
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) return std::nullopt;
    const char quote = text_[pos_++];
    std::u32string out;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return std::nullopt;
        const char e = text_[pos_ + 1];
        // Zero marks a plain escape, which yields the character after the backslash: \' gives a
        // quote without ending the key.
        const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : e == 'x' ? 2 : 0;
        if (digits == 0) {
          out.push_back(static_cast<char32_t>(e));
          pos_ += 2;
          continue;
        }
        if (pos_ + 2 + digits > text_.size()) return std::nullopt;
        const std::string hex(text_.substr(pos_ + 2, digits));
        char* end = nullptr;
        const unsigned long v = std::strtoul(hex.c_str(), &end, 16);
        // strtoul stops at the first character that is no hex digit, so an end before the last
        // digit rejects the key.
        if (end != hex.c_str() + digits) return std::nullopt;
        out.push_back(static_cast<char32_t>(v));
        pos_ += 2 + digits;
        continue;
      }
      // The lead byte gives the length, and the mask 0x7F >> len keeps its payload bits. For E4 B8
      // 80, len is 3 and the mask 0x0F: 4, then 0x138, then 0x4E00.
      std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      if (pos_ + len > text_.size()) return std::nullopt;
      char32_t cp = len == 1 ? c : c & (0x7F >> len);
      for (std::size_t i = 1; i < len; ++i)
        cp = cp << 6 | (static_cast<unsigned char>(text_[pos_ + i]) & 0x3F);
      out.push_back(cp);
      pos_ += len;
    }
    // The loop also stops when the text runs out; a key without its closing quote fails.
    if (pos_ >= text_.size()) return std::nullopt;
    ++pos_;
    return out;
  }
  std::optional<double> number() {
    skip_space();
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("+-.0123456789eE").find(text_[pos_]) != std::string_view::npos)
      ++pos_;
    if (pos_ == start) return std::nullopt;
    // The copy gives strtod the terminating NUL that a view lacks.
    const std::string s(text_.substr(start, pos_ - start));
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);  // correctly rounded, as the tables were written
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The results equal the values of HmmModel::State, so they index the model's arrays directly.
std::optional<int> state_index(const std::u32string& key) {
  if (key.size() != 1) return std::nullopt;
  switch (key[0]) {
    case U'B':
      return 0;
    case U'M':
      return 1;
    case U'E':
      return 2;
    case U'S':
      return 3;
    default:
      return std::nullopt;
  }
}

SegmenterError bad_table(std::string_view which) {
  return SegmenterError::corrupt_data("model table " + std::string(which) + " does not parse");
}

// Reads {key: value, ...} calling `on_entry(key)` for every key with the reader placed at the value.
template <class OnEntry>
bool read_dict(LiteralReader& r, OnEntry&& on_entry) {
  if (!r.consume('{')) return false;
  if (r.consume('}')) return true;
  while (true) {
    auto key = r.string();
    if (!key || !r.consume(':') || !on_entry(*key)) return false;
    // A comma may be followed by the closing brace, as Python allows.
    if (r.consume(',')) {
      if (r.consume('}')) return true;
      continue;
    }
    return r.consume('}');
  }
}

}  // namespace

std::expected<HmmModel, SegmenterError> HmmModel::parse(std::string_view start_text,
                                                        std::string_view trans_text,
                                                        std::string_view emit_text) {
  HmmModel m;
  // Unlisted entries must start at the floor: the zero they would otherwise hold is the log of
  // probability 1, the likeliest value of all.
  m.start_.fill(kMinLogProb);
  for (auto& row : m.trans_) row.fill(kMinLogProb);

  LiteralReader start(start_text);
  bool ok = start.seek_assignment() && read_dict(start, [&](const std::u32string& k) {
              const auto s = state_index(k);
              const auto v = start.number();
              if (!s || !v) return false;
              m.start_[*s] = *v;
              return true;
            });
  if (!ok) return std::unexpected(bad_table("start"));

  LiteralReader trans(trans_text);
  ok = trans.seek_assignment() && read_dict(trans, [&](const std::u32string& from) {
         const auto f = state_index(from);
         return f && read_dict(trans, [&](const std::u32string& to) {
                  const auto t = state_index(to);
                  const auto v = trans.number();
                  if (!t || !v) return false;
                  m.trans_[*f][*t] = *v;
                  return true;
                });
       });
  if (!ok) return std::unexpected(bad_table("transitions"));

  LiteralReader emit(emit_text);
  m.emit_.reserve(8192);
  ok = emit.seek_assignment() && read_dict(emit, [&](const std::u32string& state) {
         const auto s = state_index(state);
         return s && read_dict(emit, [&](const std::u32string& ch) {
                  const auto v = emit.number();
                  if (ch.size() != 1 || !v) return false;
                  // A character can be listed under several states. Its row is filled with the
                  // floor only when first met, since a later fill would wipe out the states
                  // already read.
                  auto [it, fresh] = m.emit_.try_emplace(ch[0]);
                  if (fresh) it->second.fill(kMinLogProb);
                  it->second[*s] = *v;
                  return true;
                });
       });
  if (!ok) return std::unexpected(bad_table("emissions"));
  return m;
}

void HmmModel::decode(std::span<const char32_t> chars, std::vector<State>& states) const {
  states.clear();
  if (chars.empty()) return;
  const std::size_t n = chars.size();
  // The states a state may follow, listed as the model was trained; on equal probability the
  // candidate with the larger letter wins, which the comparison below reproduces.
  static constexpr std::array<std::array<State, 2>, 4> kPrev = {{
      {kEnd, kSingle},    // B
      {kMiddle, kBegin},  // M
      {kBegin, kMiddle},  // E
      {kSingle, kEnd},    // S
  }};
  // Ties need the letters because the enum order differs: kEnd (2) is above kMiddle (1), yet 'M'
  // is above 'E'.
  static constexpr std::array<char, 4> kLetter = {'B', 'M', 'E', 'S'};
  auto emission = [&](char32_t c, int s) {
    const auto it = emit_.find(c);
    return it == emit_.end() ? kMinLogProb : it->second[s];
  };
  // back[t][y] is the best state at t - 1 given state y at t; row 0 stays unused.
  std::vector<std::array<std::uint8_t, 4>> back(n);
  std::array<double, 4> prob{};
  for (int s = 0; s < 4; ++s) prob[s] = start_[s] + emission(chars[0], s);
  for (std::size_t t = 1; t < n; ++t) {
    std::array<double, 4> next{};
    for (int y = 0; y < 4; ++y) {
      const double em = emission(chars[t], y);
      double best = 0;
      int best_prev = -1;
      for (State y0 : kPrev[y]) {
        const double p = prob[y0] + trans_[y0][y] + em;
        // The test for best_prev < 0 admits the first candidate, which a negative sum could not do
        // against the initial 0. Ties are common for a character without emissions: adding
        // -3.14e100 to sums such as -5 and -9 rounds both to -3.14e100, so the letter decides.
        if (best_prev < 0 || p > best || (p == best && kLetter[y0] > kLetter[best_prev])) {
          best = p;
          best_prev = y0;
        }
      }
      next[y] = best;
      back[t][y] = static_cast<std::uint8_t>(best_prev);
    }
    // Replaced only once all four states are done, because each of them reads the previous column.
    prob = next;
  }
  // Only these two states can close a word; >= gives a tie to S, in line with the letter rule.
  int last = prob[kSingle] >= prob[kEnd] ? kSingle : kEnd;
  states.resize(n);
  // Follows the back pointers from the last character to the first. With two characters ending in
  // E and back[1][kEnd] equal to kBegin, the result is B, E.
  for (std::size_t t = n; t-- > 0;) {
    states[t] = static_cast<State>(last);
    if (t > 0) last = back[t][last];
  }
}

// An estimate for the emission map alone: key, row and two pointers per entry, plus one pointer
// per bucket. With 8-byte pointers an entry counts as 4 + 32 + 16 = 52 bytes.
std::size_t HmmModel::memory_bytes() const {
  return emit_.size() * (sizeof(char32_t) + sizeof(std::array<double, 4>) + 2 * sizeof(void*)) +
         emit_.bucket_count() * sizeof(void*);
}

}  // namespace textrix::content_tokenizer
