/*
 * Matches dictionary keys against a term by carrying one row of the edit-distance table from
 * character to character. `fuzzy_term_automaton` checks the term, decodes its bytes to code points
 * and has a cached builder make the automaton. A walk then takes a `State` from `start` and feeds
 * it bytes through `step`, which assembles UTF-8 sequences and hands finished characters to
 * `step_char`. All that changes during a walk lives in `State`, so one automaton can serve many
 * walks, and copying a `State` branches a walk.
 */
#include "textrix/src/schema/fuzzy_term.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"

namespace textrix {

namespace {

constexpr char32_t kUnmatchable = 0xFFFFFFFF;  // an invalid UTF-8 byte equals no text character

std::u32string decode(std::span<const std::uint8_t> bytes) {
  // The caller checked that the bytes are UTF-8.
  std::u32string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t b = bytes[i];
    const std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For C3 A9 that is 0x03, then 0x03 << 6 | 0x29 = 0xE9. The result has at most 21 bits, so
    // it cannot equal kUnmatchable.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len && i + k < bytes.size(); ++k) c = c << 6 | (bytes[i + k] & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

LevenshteinAutomaton::LevenshteinAutomaton(std::u32string text, std::uint8_t distance, bool transposition,
                                           bool prefix)
    : text_(std::move(text)), distance_(distance), transposition_(transposition), prefix_(prefix) {}

LevenshteinAutomaton::State LevenshteinAutomaton::start() const {
  State s;
  const auto cap = static_cast<std::size_t>(distance_) + 1;
  s.row.resize(text_.size() + 1);
  // Before any key character, reaching the first i text characters costs i insertions. Values
  // beyond the distance all mean "too far", so they are capped: four characters at distance 1 give
  // 0 1 2 2 2.
  for (std::size_t i = 0; i <= text_.size(); ++i) s.row[i] = static_cast<std::uint8_t>(std::min(i, cap));
  // In prefix mode the empty prefix already matches when the text is no longer than the distance.
  s.matched = prefix_ && s.row.back() <= distance_;
  return s;
}

void LevenshteinAutomaton::step_char(State& s, char32_t c) const {
  const auto cap = static_cast<std::uint8_t>(distance_ + 1);
  std::vector<std::uint8_t> next(s.row.size());
  next[0] = static_cast<std::uint8_t>(std::min<int>(s.row[0] + 1, cap));
  for (std::size_t i = 1; i < next.size(); ++i) {
    const bool same = c != kUnmatchable && text_[i - 1] == c;
    // The three costs are an extra key character, a text character the key lacks, and a match or
    // substitution. For text "ab" and key "b", the row 0 1 2 becomes 1 1 1, so the key is one edit
    // away.
    int v = std::min({s.row[i] + 1, next[i - 1] + 1, s.row[i - 1] + (same ? 0 : 1)});
    // Optimal string alignment: the two characters just read are the text's two at i-2, i-1 swapped.
    if (transposition_ && s.has_last && i >= 2 && text_[i - 1] == s.last_char && text_[i - 2] == c &&
        c != kUnmatchable)
      v = std::min(v, s.prev_row[i - 2] + 1);
    next[i] = static_cast<std::uint8_t>(std::min<int>(v, cap));
  }
  // The old row must be kept before it is replaced: on the next call it is the row from before
  // `last_char`, which a swap starts from. Text "ab" with key "ba" ends at prev_row[0] + 1 = 1
  // instead of 2.
  s.prev_row = std::move(s.row);
  s.row = std::move(next);
  s.last_char = c;
  s.has_last = true;
  // The flag is never cleared, because characters read later may raise the distance again.
  if (prefix_ && s.row.back() <= distance_) s.matched = true;
}

// The row moves only when a character is complete; after a lead byte or a middle byte it still
// describes the characters before it.
void LevenshteinAutomaton::step(State& s, std::uint8_t b) const {
  if (s.pending_left > 0) {
    if ((b & 0xC0) == 0x80) {
      s.pending = s.pending << 6 | (b & 0x3F);
      if (--s.pending_left == 0) step_char(s, s.pending);
      return;
    }
    // A sequence cut short stands as one unmatchable character; the byte starts afresh.
    s.pending_left = 0;
    step_char(s, kUnmatchable);
  }
  if (b < 0x80) return step_char(s, b);
  const std::uint8_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0) return step_char(s, kUnmatchable);
  s.pending = b & (0x7F >> len);
  s.pending_left = static_cast<std::uint8_t>(len - 1);
}

bool LevenshteinAutomaton::is_match(const State& s) const {
  if (s.matched) return true;
  // A half-read sequence is a character not yet counted, so the row alone cannot decide a match
  // there.
  return s.pending_left == 0 && s.row.back() <= distance_;
}

// The smallest entry of the row never falls as characters are added, so once it exceeds the
// distance the walk is lost. A swap cannot undercut this, since row[i - 2] is already at most
// prev_row[i - 2] + 1.
bool LevenshteinAutomaton::can_match(const State& s) const {
  return s.matched || *std::min_element(s.row.begin(), s.row.end()) <= distance_;
}

bool LevenshteinAutomaton::accepts(std::span<const std::uint8_t> key) const {
  State s = start();
  for (std::uint8_t b : key) {
    step(s, b);
    if (!can_match(s)) return false;
  }
  // A key that ends inside a sequence is charged one unmatchable character, as `step` does for a
  // sequence cut short.
  if (s.pending_left > 0) {
    s.pending_left = 0;
    step_char(s, kUnmatchable);
  }
  return is_match(s);
}

const LevenshteinBuilder& LevenshteinBuilder::cached(std::uint8_t distance, bool transposition) {
  static std::array<std::once_flag, 2 * kMaxFuzzyDistance> once;
  static std::array<std::unique_ptr<LevenshteinBuilder>, 2 * kMaxFuzzyDistance> builders;
  // Distance 0 takes slots 0 and 1, and distance 2 takes 4 and 5, the last ones; distance 3 would
  // index past both arrays.
  const std::size_t slot = static_cast<std::size_t>(distance) * 2 + (transposition ? 1 : 0);
  // Each slot has its own flag, and a concurrent caller for the same slot waits here until the
  // pointer is stored.
  std::call_once(once[slot],
                 [&] { builders[slot] = std::make_unique<LevenshteinBuilder>(distance, transposition); });
  return *builders[slot];
}

std::expected<LevenshteinAutomaton, TextrixError> fuzzy_term_automaton(std::uint8_t distance,
                                                                       bool transposition, bool prefix,
                                                                       const Term& term) {
  auto invalid = [](std::string text) {
    return std::unexpected(TextrixError::invalid_argument(std::move(text)));
  };
  // This must come before `cached`, which indexes its arrays by the distance unchecked.
  if (distance >= kMaxFuzzyDistance)
    return invalid(fmt::format("Levenshtein distance of {} is not allowed. Choose a value less than {}",
                               distance, kMaxFuzzyDistance));
  const LevenshteinBuilder& builder = LevenshteinBuilder::cached(distance, transposition);
  const TermType type = term_type_code(term);
  const auto value = term.value_bytes();
  if (type == TermType::Json) {
    // The first zero byte ends the path and the byte after it is the type code; a zero in last
    // place reads as code 0.
    const auto zero = std::find(value.begin(), value.end(), std::uint8_t{0});
    if (zero != value.end()) {
      const std::uint8_t code = zero + 1 != value.end() ? *(zero + 1) : 0;
      if (code != static_cast<std::uint8_t>(TermType::Str))
        return invalid("The fuzzy term query requires a string path type for a json term. Found " +
                       std::string(term_type_name(code).value_or("")));
    }
    // The automaton runs over whole dictionary keys, so the path and type code are part of it.
    if (!is_valid_utf8(as_text(value)))
      return invalid("Failed to convert json term value bytes to utf8 string.");
    // Path characters count like text characters, so an edit in the path uses up the same
    // distance.
    return builder.build(decode(value), prefix);
  }
  if (type != TermType::Str || !is_valid_utf8(as_text(value)))
    return invalid("The fuzzy term query requires a string term.");
  return builder.build(decode(value), prefix);
}

}  // namespace textrix
