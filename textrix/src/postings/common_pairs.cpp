#include "textrix/src/postings/common_pairs.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "textrix/common/panic.hpp"

namespace textrix {
namespace {

// Function words as the lower-casing tokenizers give them: articles, pronouns, prepositions,
// conjunctions and auxiliary verbs. Changing the list changes its fingerprint, so segments
// written with the old one are searched through their positions until they are rebuilt.
constexpr std::string_view kWords[] = {
    // English
    "a",
    "about",
    "after",
    "all",
    "also",
    "an",
    "and",
    "any",
    "are",
    "as",
    "at",
    "be",
    "because",
    "been",
    "before",
    "being",
    "between",
    "both",
    "but",
    "by",
    "can",
    "could",
    "did",
    "do",
    "does",
    "each",
    "for",
    "from",
    "had",
    "has",
    "have",
    "he",
    "her",
    "here",
    "his",
    "how",
    "i",
    "if",
    "in",
    "into",
    "is",
    "it",
    "its",
    "may",
    "more",
    "most",
    "must",
    "no",
    "not",
    "now",
    "of",
    "on",
    "one",
    "only",
    "or",
    "other",
    "our",
    "out",
    "over",
    "shall",
    "she",
    "should",
    "so",
    "some",
    "such",
    "than",
    "that",
    "the",
    "their",
    "them",
    "then",
    "there",
    "these",
    "they",
    "this",
    "those",
    "through",
    "to",
    "under",
    "up",
    "us",
    "use",
    "used",
    "very",
    "was",
    "we",
    "were",
    "what",
    "when",
    "where",
    "which",
    "while",
    "who",
    "will",
    "with",
    "would",
    "you",
    "your",
    // French
    "au",
    "aux",
    "avec",
    "ce",
    "ces",
    "cette",
    "d",
    "dans",
    "de",
    "des",
    "du",
    "elle",
    "en",
    "est",
    "et",
    "il",
    "ils",
    "j",
    "je",
    "l",
    "la",
    "le",
    "les",
    "leur",
    "lui",
    "mais",
    "ne",
    "nous",
    "ou",
    "par",
    "pas",
    "peut",
    "plus",
    "pour",
    "qu",
    "que",
    "qui",
    "s",
    "sa",
    "se",
    "ses",
    "son",
    "sont",
    "sur",
    "un",
    "une",
    "vous",
    "y",
    "à",
    "été",
    "être",
    // German
    "als",
    "am",
    "auch",
    "auf",
    "aus",
    "bei",
    "bis",
    "das",
    "dass",
    "dem",
    "den",
    "der",
    "dich",
    "die",
    "dies",
    "diese",
    "dieser",
    "du",
    "durch",
    "ein",
    "eine",
    "einem",
    "einen",
    "einer",
    "es",
    "für",
    "hat",
    "ich",
    "im",
    "ist",
    "kann",
    "mit",
    "nach",
    "nicht",
    "noch",
    "nur",
    "oder",
    "sich",
    "sie",
    "sind",
    "um",
    "und",
    "uns",
    "von",
    "vor",
    "war",
    "werden",
    "wie",
    "wird",
    "wir",
    "zu",
    "zum",
    "zur",
    "über",
    // Spanish
    "al",
    "como",
    "con",
    "del",
    "el",
    "es",
    "esta",
    "este",
    "hay",
    "las",
    "lo",
    "los",
    "más",
    "no",
    "para",
    "pero",
    "por",
    "puede",
    "se",
    "sin",
    "su",
    "sus",
    "también",
    "todo",
    "una",
    "uno",
    "ya",
};

constexpr std::size_t kSlots = 1024;  // a power of two, about four times the words
constexpr std::uint16_t kEmpty = 0xFFFF;

std::uint64_t pack(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

std::size_t slot_of(std::uint64_t key) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 54);
}

// The words without repeats (a word shared by two languages is listed once), in first-seen order,
// and an open-addressing table of their packed bytes.
struct Table {
  std::vector<std::string_view> words;
  std::array<std::uint64_t, kSlots> keys{};
  std::array<std::uint16_t, kSlots> ids{};
  std::uint64_t fingerprint = 0;

  Table() {
    ids.fill(kEmpty);
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the words, each ended by a newline
    for (const std::string_view w : kWords) {
      if (w.empty() || w.size() > kMaxCommonWordLen || w.find(kPairSeparator) != std::string_view::npos)
        panic("a listed common word must be 1 to 8 bytes without the pair separator");
      const std::uint64_t key = pack(reinterpret_cast<const std::uint8_t*>(w.data()), w.size());
      std::size_t s = slot_of(key);
      bool seen = false;
      while (ids[s] != kEmpty) {
        if (keys[s] == key) seen = true;
        if (seen) break;
        s = (s + 1) & (kSlots - 1);
      }
      if (seen) continue;
      keys[s] = key;
      ids[s] = static_cast<std::uint16_t>(words.size());
      words.push_back(w);
      for (const char c : w) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
      h = (h ^ '\n') * 0x100000001b3ull;
    }
    fingerprint = h;
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

int common_word_id(std::span<const std::uint8_t> word) {
  // Zero bytes pad the packed key, so a word holding one could alias a shorter listed word.
  if (word.empty() || word.size() > kMaxCommonWordLen) return -1;
  const std::uint64_t key = pack(word.data(), word.size());
  if (word[word.size() - 1] == 0) return -1;
  const Table& t = table();
  for (std::size_t s = slot_of(key);; s = (s + 1) & (kSlots - 1)) {
    if (t.ids[s] == kEmpty) return -1;
    if (t.keys[s] == key) return t.ids[s];
  }
}

std::string_view common_word(int id) { return table().words.at(static_cast<std::size_t>(id)); }
std::size_t common_word_count() { return table().words.size(); }
std::uint64_t common_words_fingerprint() { return table().fingerprint; }

}  // namespace textrix
