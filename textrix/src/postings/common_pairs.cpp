/*
 * Builds at compile time a hash table from the listed words to small ids, the reverse array from
 * id to word, and a fingerprint of the list. `common_word_id` probes the same table with a key
 * packed from a token's bytes, so key layout, slot function and probe step must stay the same on
 * both sides. The order of the list decides both the ids and the fingerprint.
 */
#include "textrix/src/postings/common_pairs.hpp"

#include <array>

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

// Byte i goes to bits 8*i and up, so "of" becomes 0x666F, the key `common_word_id` gets from its
// overlapping reads. A word above 8 bytes would shift by 64 or more, so the length must be checked
// before the call.
constexpr std::uint64_t pack_constant(std::string_view w) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < w.size(); ++i) v |= std::uint64_t{static_cast<std::uint8_t>(w[i])} << (8 * i);
  return v;
}

// The words without repeats (a word shared by two languages is listed once), in first-seen order,
// their open-addressing table, and the fingerprint. Built by the compiler: a token's look-up
// reads it with no start-up guard.
struct Table {
  CommonWordTable lookup{};
  // Sized for the list with its repeats; only the first `count` entries are filled.
  std::array<std::string_view, std::size(kWords)> words{};
  std::size_t count = 0;
  std::uint64_t fingerprint = 0;
};

constexpr Table build_table() {
  Table t;
  // Id 0 is a real word, so zeroed slots would look taken; `ids` alone tells whether a slot is
  // free.
  for (auto& id : t.lookup.ids) id = CommonWordTable::kEmpty;
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the words, each ended by a newline
  for (const std::string_view w : kWords) {
    // Reaching the throw during constant evaluation stops the build, so a bad word never gets into
    // the table. Keeping the separator out of words means a pair term splits at exactly one place.
    if (w.empty() || w.size() > kMaxCommonWordLen || w.find(kPairSeparator) != std::string_view::npos)
      throw "a listed common word must be 1 to 8 bytes without the pair separator";
    const std::uint64_t key = pack_constant(w);
    std::size_t s = CommonWordTable::slot_of(key);
    bool seen = false;
    // Ends either on a free slot, where the word is then stored, or on the word itself. The mask
    // wraps slot 1023 round to 0.
    while (t.lookup.ids[s] != CommonWordTable::kEmpty && !seen) {
      seen = t.lookup.keys[s] == key;
      if (!seen) s = (s + 1) & (CommonWordTable::kSlots - 1);
    }
    // A repeat such as "du", listed under French and German, takes no second id and leaves the
    // fingerprint as it was.
    if (seen) continue;
    t.lookup.keys[s] = key;
    t.lookup.ids[s] = static_cast<std::uint16_t>(t.count);
    t.words[t.count++] = w;
    for (const char c : w) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
    // The newline marks where a word ends; without it "a" followed by "n" would feed the hash the
    // same bytes as "an".
    h = (h ^ '\n') * 0x100000001b3ull;
  }
  t.fingerprint = h;
  return t;
}

constexpr Table kTable = build_table();

}  // namespace

// Constant initialisation makes the table usable even from other static initialisers, whatever
// order they run in.
constinit const CommonWordTable kCommonWordTable = kTable.lookup;

// The -1 that `common_word_id` returns for an unlisted word must be filtered out first, as it
// panics here.
std::string_view common_word(int id) {
  if (id < 0 || static_cast<std::size_t>(id) >= kTable.count) panic("common word id out of range");
  return kTable.words[static_cast<std::size_t>(id)];
}
std::size_t common_word_count() { return kTable.count; }
std::uint64_t common_words_fingerprint() { return kTable.fingerprint; }

}  // namespace textrix
