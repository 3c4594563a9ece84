#include "core/com/content_search/snippet_finder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text_case.hpp"
#include "core/com/content_search/content_query.hpp"
#include "core/search/matcher/expression.hpp"
#include "core/search/matcher/pattern_set.hpp"
#include "textrix/fst/fst_stream.hpp"
#include "textrix/fst/key_bound.hpp"
#include "textrix/src/postings/postings_opening.hpp"
#include "textrix/src/query/automaton_weight.hpp"
#include "textrix/src/query/phrase_prefix_query.hpp"
#include "textrix/src/segment/inverted_index_reader.hpp"
#include "textrix/src/tokenizer/analyzer.hpp"

namespace vandrelle::com::content_search {

namespace {

namespace mx = vandrelle::search::matcher;

// How far apart a phrase's words may lie, per word after the first: the word with the blanks
// before it as people write text (a line break and an indent, a few spaces). The ends of all its
// words' reports lie within this of each other, and the window reaches as far on either side of the
// last report, plus a word's length, so that it holds the phrase whatever word came last.
constexpr std::size_t kReachPerWord = 64;
constexpr std::size_t kMaxReach = 8192;
constexpr std::size_t kWordBytes = 64;
// How far a window's edge moves to the nearest blank, so that it cuts no word.
constexpr std::size_t kEdgeSearch = 256;
// Windows an operand may look at that do not show it (its words in other phrases) before the scan
// stops looking at its reports: a frequent word costs a bounded search.
constexpr std::size_t kLooksPerOperand = 256;
// The pieces the piecewise pass cuts into words at a time, and how far they overlap, so that a
// phrase across the seam of two pieces lies whole in one.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kPieceOverlap = 4096;
// How far before the end of the last head a longer head is scanned again: more than a window
// reaches back from its last word, so that a match across the old cut lies whole in the new scan.
constexpr std::size_t kResumeOverlap = 16 * 1024;
// A phrase's words are looked for in a text up to this long by a plain search of its ASCII-folded
// copy, which needs no compile; a longer text is scanned by the compiled set, built on the first
// such text of a search.
constexpr std::size_t kFoldedScanBytes = 512 * 1024;
// The first stretch of that copy a search folds and looks through; each next one is twice as long.
constexpr std::size_t kFoldStretch = 1024;
// Scanner reports of the linear modes: once every pattern has a start, the scan goes on only
// this far to let their ends grow ("col", "colo", "colour" for col\w+).
constexpr unsigned long long kGrowth = 256;

enum class Kind : std::uint8_t { phrase, fuzzy, word_pattern };

// One positive operand of the query, as the finder looks for it.
struct Operand {
  Kind kind = Kind::phrase;
  std::vector<PhraseTerm> phrase;  // phrase: its terms by offset
  bool begun = false;              // phrase: the last term is only begun
  std::u32string word;             // fuzzy: one word of the operand, lower-cased
  std::size_t reach = 0;           // how far apart its words' reports may end
  // Its patterns in the anchor set: [first_anchor, first_anchor + anchors), one per distinct word
  // of a phrase, the pattern of a word pattern.
  std::size_t first_anchor = 0;
  std::size_t anchors = 0;
};

// A word of a window: its position among the window's words and its bytes in the whole text.
struct Word {
  std::size_t position = 0;
  std::size_t from = 0;
  std::size_t to = 0;
  std::string text;
};

// A letter, mark or digit of a script written with spaces: two of them side by side are inside one
// word. Han, kana and the scripts written without spaces are cut inside their runs, so a place
// between two of theirs may be a word's edge.
bool word_letter(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if ((c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) ||
      (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
      c >= 0x20000)
    return false;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Whether byte `at` of the text lies inside a word: between two word letters.
bool inside_word(std::string_view text, std::size_t at) {
  if (at == 0 || at >= text.size()) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 before = 0, after = 0;
  U8_PREV(s, 0, i, before);
  i = static_cast<std::int32_t>(at);
  U8_NEXT(s, i, static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX)), after);
  return before >= 0 && after >= 0 && word_letter(before) && word_letter(after);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::u32string code_points(std::string_view text) {
  std::u32string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// Whether a and b are within d edits, a transposition of neighbours counting as one, as the
// fuzzy query counts them.
bool within_edits(std::u32string_view a, std::u32string_view b, std::size_t d) {
  const std::size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > d) return false;
  std::vector<std::size_t> before(m + 1), prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    std::size_t best = cur[0];
    for (std::size_t j = 1; j <= m; ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      best = std::min(best, cur[j]);
    }
    if (best > d) return false;
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[m] <= d;
}

// A pattern of the scanner that finds `literal` as it stands.
std::string literal_pattern(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain =
        u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

// The operands of a search text that a matching file holds: all of a plain text; of an
// expression, the atoms outside every "<not>" (what a file lacks has nowhere to be shown).
void positive_atoms(const mx::ExpressionTree& tree, mx::ChildRef ref, int depth,
                    std::vector<std::string>& out) {
  if (depth > 256) return;  // nesting is bounded by the text; the bound keeps the stack safe
  if (ref.kind == mx::ChildRef::Kind::kAtom) {
    if (ref.index < tree.atoms.size() &&
        std::find(out.begin(), out.end(), tree.atoms[ref.index]) == out.end())
      out.push_back(tree.atoms[ref.index]);
    return;
  }
  if (ref.kind != mx::ChildRef::Kind::kNode || ref.index >= tree.nodes.size()) return;
  const mx::ExprNode& node = tree.nodes[ref.index];
  if (node.op == mx::Operator::kNot) return;
  positive_atoms(tree, node.left, depth + 1, out);
  positive_atoms(tree, node.right, depth + 1, out);
}

std::vector<std::string> operand_texts(const std::string& text) {
  std::vector<std::string> out;
  if (!is_content_expression(text)) {
    out.push_back(text);
    return out;
  }
  const mx::ExpressionTree tree = mx::parse_expression_tree(text);
  if (!tree.nodes.empty()) positive_atoms(tree, {mx::ChildRef::Kind::kNode, tree.head}, 0, out);
  return out;
}

// The terms of a search text as the linear scan and the old finder took them: every distinct atom,
// or the text itself when it parses to nothing.
std::vector<std::string> linear_terms(const std::string& text) {
  const mx::ExpressionTree tree = mx::parse_expression_tree(text);
  std::vector<std::string> terms = mx::dedup_terms(tree);
  if (tree.nodes.empty() && !text.empty() && terms.empty()) terms.push_back(text);
  return terms;
}

}  // namespace

struct SnippetFinder::Rep {
  bool usable = false;
  // The linear modes: the patterns of the scan, marked where they match.
  std::optional<mx::PatternSet> linear;
  // The indexed modes.
  std::unique_ptr<textrix::Analyzer> analyzer;  // copied into each scratch
  std::vector<Operand> operands;
  std::uint8_t distance = 0;
  // The words of every phrase and every word pattern, caseless: one set, compiled once (a compile
  // costs more than the scans of a page). anchor_owner[id] is the operand of pattern id,
  // anchor_role[id] whether it is a phrase's begun last word (whose end may lie inside a word).
  enum class Role : std::uint8_t { word, begun_word };
  // A phrase's words are plain words: anchor_words[id], ASCII-folded, searched for as they stand
  // in a short text, and compiled only for a long one (a compile costs more than the rest of a
  // page), as bytes without the start-of-match tracking a pattern needs: a word's start is its
  // end less its length. A word pattern's set is compiled at once, and anchor_words is empty.
  std::optional<mx::PatternSet> anchors;
  std::vector<std::string> anchor_patterns;
  std::vector<std::string> anchor_words;
  std::vector<std::size_t> anchor_owner;
  std::vector<Role> anchor_role;
  bool word_patterns = false;
  mutable std::once_flag compiled;
  mutable std::optional<mx::PatternSet> long_anchors;
  // The entries of the body's dictionary that a begun last word stands for in each segment, as
  // the query tries them: the same for every row of a page, so walked once a segment (by index
  // reader, held here so that its address names no other while the finder lives); nothing when
  // the walk failed.
  struct Expansions {
    std::shared_ptr<const textrix::InvertedIndexReader> index;
    std::optional<std::vector<textrix::TermInfo>> infos;
  };
  mutable std::mutex expansions_mu;
  mutable std::vector<Expansions> expansions;  // GUARDED_BY(expansions_mu)
  std::optional<std::vector<textrix::TermInfo>> begun_expansions(
      const std::shared_ptr<const textrix::InvertedIndexReader>& index, const std::string& begun) const;

  // Every report of an anchor in `text` by its end, as the scanner gives them, until on_hit(id,
  // from, to) returns true.
  template <class OnHit>
  void scan_anchors(std::string_view text, Scratch::Rep& scratch, OnHit&& on_hit) const;
  const mx::PatternSet* anchor_set() const;

  std::vector<TextHit> linear_hits(std::string_view text, mx::PatternScratch& scratch) const;
  // `pieces`: whether a text where the scan shows nothing is then cut piece by piece (a head of a
  // longer text is not: a head that shows nothing is passed over for a longer one, and only the
  // whole text is cut, once).
  // With `progress`, what it holds was found in text[0, progress->resume + kResumeOverlap) and the
  // scan starts at its resume point.
  std::vector<TextHit> indexed_hits(std::string_view text, Scratch::Rep& scratch, bool pieces = true,
                                    HeadProgress::Rep* progress = nullptr) const;
  // The words of text[from, to), each edge moved to a blank nearby; words touching an edge that
  // found none may be pieces of longer words and are left out.
  std::vector<Word> words_of(std::string_view text, std::size_t from, std::size_t to,
                             textrix::Analyzer& analyzer) const;
  // The operand among `words`: its hit, or none.
  std::optional<TextHit> match(const Operand& op, const std::vector<Word>& words,
                               Scratch::Rep& scratch) const;
};

struct SnippetFinder::Scratch::Rep {
  std::unique_ptr<textrix::Analyzer> analyzer;
  std::optional<mx::PatternScratch> linear;
  std::optional<mx::PatternScratch> anchors;
  std::optional<mx::PatternScratch> words;  // the same set over one word, during a scan of the text
  bool anchors_tried = false;               // a phrase's scanner space, made on its first long text
  std::string folded;                       // the ASCII-folded copy of a short text
};

struct SnippetFinder::HeadProgress::Rep {
  std::vector<std::optional<TextHit>> found;  // by operand
  std::vector<std::size_t> looks;             // by operand: windows looked at that did not show it
  std::size_t resume = 0;                     // where the next scan starts
};

SnippetFinder::HeadProgress::HeadProgress() : rep_(std::make_unique<Rep>()) {}
SnippetFinder::HeadProgress::HeadProgress(HeadProgress&&) noexcept = default;
SnippetFinder::HeadProgress& SnippetFinder::HeadProgress::operator=(HeadProgress&&) noexcept = default;
SnippetFinder::HeadProgress::~HeadProgress() = default;

SnippetFinder::Scratch::Scratch() : rep_(std::make_unique<Rep>()) {}
SnippetFinder::Scratch::Scratch(Scratch&&) noexcept = default;
SnippetFinder::Scratch& SnippetFinder::Scratch::operator=(Scratch&&) noexcept = default;
SnippetFinder::Scratch::~Scratch() = default;

SnippetFinder::SnippetFinder() : rep_(std::make_unique<Rep>()) {}
SnippetFinder::SnippetFinder(SnippetFinder&&) noexcept = default;
SnippetFinder& SnippetFinder::operator=(SnippetFinder&&) noexcept = default;
SnippetFinder::~SnippetFinder() = default;

bool SnippetFinder::usable() const { return rep_->usable; }

SnippetFinder SnippetFinder::make(const records::ContentSearchReqJson& request,
                                  const content::ContentIndex& index) {
  SnippetFinder finder;
  Rep& r = *finder.rep_;
  if (request.linear.value_or(false)) {
    std::vector<std::string> terms = linear_terms(request.search_content);
    if (request.mode == "regex") {
      terms = {request.search_content};
    } else if (request.mode == "wildcard") {
      for (std::string& t : terms) t = content_wildcard_to_regex(t);
    } else {
      return finder;
    }
    // A pattern the scanner refuses only costs the snippets: the rows are still answered.
    if (auto set = mx::PatternSet::compile(terms, mx::kHighlightFlagsCaseless))
      r.linear.emplace(std::move(*set));
    r.usable = true;
    return finder;
  }
  const std::string& mode = request.mode;
  if (mode != "regular" && mode != "prefix" && mode != "fuzzy" && mode != "regex") return finder;
  r.usable = true;
  r.analyzer = index.index.tokenizers().get(content::kContentAnalyzer);
  if (!r.analyzer) return finder;  // no analyzer: no text has words
  r.distance = request.fuzzy_distance.value_or(kDefaultFuzzyDistance);
  std::vector<std::string> anchor_patterns;
  for (std::string text : operand_texts(request.search_content)) {
    Operand op;
    if (mode == "regular" || mode == "prefix") {
      op.begun = mode == "prefix";
      if (op.begun && !text.empty() && text.back() == '*') text.pop_back();
      op.phrase = typed_phrase_terms(index, text, op.begun);
      if (op.phrase.empty()) continue;
      const std::size_t words = op.phrase.back().offset + 1;
      op.reach = std::min(kReachPerWord * (words - 1), kMaxReach);
      // Every word of the phrase is scanned for: a window is cut only where all of them were seen
      // close together, not at every place of its commonest word.
      op.first_anchor = anchor_patterns.size();
      std::vector<std::string_view> seen;
      for (std::size_t t = 0; t < op.phrase.size(); ++t) {
        const std::string& word = op.phrase[t].text;
        if (std::find(seen.begin(), seen.end(), word) != seen.end()) continue;
        seen.push_back(word);
        anchor_patterns.push_back(literal_pattern(word));
        r.anchor_words.push_back(base::ascii_lower(word));
        r.anchor_owner.push_back(r.operands.size());
        r.anchor_role.push_back(op.begun && t + 1 == op.phrase.size() ? Rep::Role::begun_word
                                                                      : Rep::Role::word);
      }
      op.anchors = seen.size();
    } else if (mode == "fuzzy") {
      // Each word of the operand is a term of its own, as the query takes them.
      for (const std::string& word : body_tokens(index, text)) {
        Operand each;
        each.kind = Kind::fuzzy;
        each.word = code_points(word);
        r.operands.push_back(std::move(each));
      }
      continue;
    } else {
      op.kind = Kind::word_pattern;
      op.first_anchor = anchor_patterns.size();
      op.anchors = 1;
      anchor_patterns.push_back(text);
      r.word_patterns = true;
      r.anchor_owner.push_back(r.operands.size());
      r.anchor_role.push_back(Rep::Role::word);
    }
    r.operands.push_back(std::move(op));
  }
  if (r.word_patterns) {
    auto set = mx::PatternSet::compile(anchor_patterns, mx::kHighlightFlagsCaseless);
    if (set) {
      r.anchors.emplace(std::move(*set));
    } else {
      r.anchor_owner.clear();  // every operand is looked for piece by piece
      r.anchor_role.clear();
    }
  } else {
    r.anchor_patterns = std::move(anchor_patterns);
  }
  return finder;
}

SnippetFinder::Scratch SnippetFinder::make_scratch() const {
  Scratch scratch;
  Scratch::Rep& s = *scratch.rep_;
  // A scanner without its space finds nothing: the rows of this thread get no snippet.
  if (rep_->linear)
    if (auto space = rep_->linear->make_scratch("snippet scratch")) s.linear.emplace(std::move(*space));
  if (rep_->anchors)
    if (auto space = rep_->anchors->make_scratch("snippet scratch")) s.anchors.emplace(std::move(*space));
  if (rep_->analyzer) s.analyzer = rep_->analyzer->clone_boxed();
  if (rep_->anchors)
    if (auto space = rep_->anchors->make_scratch("snippet scratch")) s.words.emplace(std::move(*space));
  return scratch;
}

const mx::PatternSet* SnippetFinder::Rep::anchor_set() const {
  if (word_patterns) return anchors ? &*anchors : nullptr;
  // Caseless as the search of the folded copy: the scanner folds ASCII letters alone.
  std::call_once(compiled, [&] {
    if (auto set = mx::PatternSet::compile(anchor_patterns, mx::kFlagCaseless))
      long_anchors.emplace(std::move(*set));
  });
  return long_anchors ? &*long_anchors : nullptr;
}

template <class OnHit>
void SnippetFinder::Rep::scan_anchors(std::string_view text, Scratch::Rep& scratch, OnHit&& on_hit) const {
  if (!word_patterns && text.size() <= kFoldedScanBytes) {
    // The copy is folded only as far as the search has gone: the first place of a word usually
    // lies in the first few hundred bytes of a head of several kilobytes, and the scan ends there.
    // The copy is never shortened: a longer text than the last one fills only its new bytes.
    std::string& folded = scratch.folded;
    if (folded.size() < text.size()) folded.resize(text.size());
    std::size_t folded_to = 0;
    const auto fold_to = [&](std::size_t end) {
      end = std::min(end, text.size());
      if (end <= folded_to) return;
      std::transform(text.begin() + static_cast<std::ptrdiff_t>(folded_to),
                     text.begin() + static_cast<std::ptrdiff_t>(end),
                     folded.begin() + static_cast<std::ptrdiff_t>(folded_to),
                     [](char c) { return base::ascii_lower(c); });
      folded_to = end;
    };
    // Each word's next place; the one that ends first is reported, then looked for again past it.
    std::vector<std::size_t> at(anchor_words.size(), std::string::npos);
    const auto next = [&](std::size_t id, std::size_t from) {
      const std::string& w = anchor_words[id];
      if (w.empty() || from + w.size() > text.size()) return std::string::npos;
      // Searched in folded stretches that double in length; a place across a stretch's end is
      // found in the next, which starts a word's length less one before that end.
      for (std::size_t stretch = kFoldStretch;; stretch *= 2) {
        fold_to(std::max(folded_to, from + stretch));
        const void* found = ::memmem(folded.data() + from, folded_to - from, w.data(), w.size());
        if (found) return static_cast<std::size_t>(static_cast<const char*>(found) - folded.data());
        if (folded_to >= text.size()) return std::string::npos;
        if (folded_to + 1 > w.size()) from = std::max(from, folded_to + 1 - w.size());
      }
    };
    for (std::size_t id = 0; id < at.size(); ++id) at[id] = next(id, 0);
    for (;;) {
      std::size_t best = at.size();
      for (std::size_t id = 0; id < at.size(); ++id)
        if (at[id] != std::string::npos &&
            (best == at.size() || at[id] + anchor_words[id].size() < at[best] + anchor_words[best].size()))
          best = id;
      if (best == at.size()) return;
      const std::size_t from = at[best], to = from + anchor_words[best].size();
      if (on_hit(static_cast<unsigned>(best), from, to)) return;
      at[best] = next(best, from + 1);
    }
  }
  const mx::PatternSet* set = anchor_set();
  if (!set) return;
  if (!word_patterns && !scratch.anchors_tried) {
    scratch.anchors_tried = true;
    if (auto space = set->make_scratch("snippet scratch")) scratch.anchors.emplace(std::move(*space));
  }
  if (!scratch.anchors) return;
  set->scan(*scratch.anchors, text, [&](unsigned id, unsigned long long from, unsigned long long to) {
    if (!word_patterns && id < anchor_words.size())
      from = to - std::min<unsigned long long>(to, anchor_words[id].size());
    return on_hit(id, from, to);
  });
}

std::vector<TextHit> SnippetFinder::find(std::string_view text, Scratch& scratch) const {
  if (text.empty()) return {};
  if (rep_->linear)
    return scratch.rep_->linear ? rep_->linear_hits(text, *scratch.rep_->linear) : std::vector<TextHit>{};
  if (!scratch.rep_->analyzer || rep_->operands.empty()) return {};
  return rep_->indexed_hits(text, *scratch.rep_);
}

std::optional<std::vector<TextHit>> SnippetFinder::find_in_head(std::string_view head, std::uint64_t full_len,
                                                                std::uint64_t radius, Scratch& scratch,
                                                                HeadProgress& progress) const {
  const bool indexed = !rep_->linear && scratch.rep_->analyzer && !rep_->operands.empty();
  if (head.size() >= full_len)
    return indexed ? rep_->indexed_hits(head, *scratch.rep_, true, progress.rep_.get()) : find(head, scratch);
  if (!indexed) return std::nullopt;
  // Cut at a blank, so that the head's last word is a whole word of the text and not the start
  // of a longer one: what the head holds is then found in it as in the whole text.
  std::size_t cut = head.size();
  while (cut > 0 && !is_blank(head[cut - 1])) --cut;
  if (cut == 0) return std::nullopt;
  head = head.substr(0, cut);
  std::vector<TextHit> hits = rep_->indexed_hits(head, *scratch.rep_, false, progress.rep_.get());
  if (hits.size() < rep_->operands.size()) return std::nullopt;
  for (const TextHit& h : hits)
    if (radius >= head.size() || h.end + radius + 1 >= head.size()) return std::nullopt;
  return hits;
}

std::optional<std::uint32_t> SnippetFinder::first_position(const textrix::Searcher& searcher,
                                                           textrix::DocAddress address,
                                                           textrix::Field body) const {
  if (rep_->linear || rep_->operands.size() != 1 || rep_->operands.front().kind != Kind::phrase)
    return std::nullopt;
  const Operand& op = rep_->operands.front();
  if (op.phrase.empty() || address.segment_ord >= searcher.segment_readers().size()) return std::nullopt;
  auto index = searcher.segment_readers()[address.segment_ord]->inverted_index(body.id);
  if (!index || !*index) return std::nullopt;
  // The positions of one term in the document (of a one-word phrase, the first alone: only the
  // earliest of them matters); false on a failed read.
  const bool first_only = op.phrase.size() == 1;
  const auto positions_in = [&](textrix::SegmentPostings& postings, std::vector<std::uint32_t>& out) {
    if (postings.seek(address.doc_id) != address.doc_id) return true;
    if (!first_only) return postings.positions_shifted(0, out).has_value();
    std::array<std::uint32_t, textrix::POSTINGS_BLOCK_LEN> run{};
    return postings.position_stream(0).for_each_run(run, [&](std::span<const std::uint32_t> got) {
      if (!got.empty()) out.push_back(got.front());
      return false;
    });
  };
  const auto positions_of = [&](std::string_view key, std::vector<std::uint32_t>& out) {
    auto postings = (*index)->read_postings(key, textrix::RecordOption::WithFreqsAndPositions);
    if (!postings) return false;
    return !*postings || positions_in(**postings, out);
  };
  std::vector<std::vector<std::uint32_t>> lists(op.phrase.size());
  for (std::size_t t = 0; t < op.phrase.size(); ++t) {
    const std::string& text = op.phrase[t].text;
    if (op.begun && t + 1 == op.phrase.size()) {
      const auto infos = rep_->begun_expansions(*index, text);
      if (!infos) return std::nullopt;
      for (const textrix::TermInfo& info : *infos) {
        // Most of the words a begun word tries are not in the document: whether one is costs only
        // its documents' read (their blocks alone, without a cursor over them: the skip data leads
        // to the one block that may hold the document), and only the words it holds open their
        // positions.
        auto docs = textrix::read_block_postings_from_terminfo((*index)->source(), info,
                                                               textrix::RecordOption::Basic);
        if (!docs) return std::nullopt;
        if (docs->doc(docs->seek(address.doc_id)) != address.doc_id) continue;
        auto postings =
            (*index)->read_postings_from_terminfo(info, textrix::RecordOption::WithFreqsAndPositions);
        if (!postings) return std::nullopt;
        if (!positions_in(*postings, lists[t])) return std::nullopt;
      }
      std::sort(lists[t].begin(), lists[t].end());
    } else if (!positions_of(text, lists[t])) {
      return std::nullopt;
    }
    if (lists[t].empty()) return std::nullopt;
  }
  for (const std::uint32_t p : lists.front()) {
    bool all = true;
    for (std::size_t t = 1; t < op.phrase.size() && all; ++t) {
      const std::uint32_t want = p + op.phrase[t].offset - op.phrase.front().offset;
      all = std::binary_search(lists[t].begin(), lists[t].end(), want);
    }
    if (all) return p;
  }
  return std::nullopt;
}

std::optional<std::vector<textrix::TermInfo>> SnippetFinder::Rep::begun_expansions(
    const std::shared_ptr<const textrix::InvertedIndexReader>& index, const std::string& begun) const {
  {
    std::lock_guard lock(expansions_mu);
    for (const Expansions& e : expansions)
      if (e.index == index) return e.infos;
  }
  // The words the query tries for a begun word: the first of the dictionary that it begins.
  // Walked outside the lock: two rows of one segment may both walk it, and find the same.
  std::optional<std::vector<textrix::TermInfo>> infos(std::in_place);
  textrix::fst::KeyBound end;
  if (auto upper = textrix::prefix_end(begun)) end = textrix::fst::KeyBound::excluded(*upper);
  textrix::fst::FstStream stream =
      index->terms().range(textrix::fst::KeyBound::included(begun), std::move(end));
  for (std::uint32_t taken = 0; taken < textrix::kDefaultMaxExpansions; ++taken) {
    auto more = stream.next();
    if (!more) {
      infos.reset();
      break;
    }
    if (!*more) break;
    infos->push_back(index->terms().term_info_from_ord(stream.output()));
  }
  std::lock_guard lock(expansions_mu);
  expansions.push_back({index, infos});
  return infos;
}

std::optional<SnippetFinder::WindowHits> SnippetFinder::find_in_window(std::string_view window,
                                                                       std::uint64_t start,
                                                                       std::uint64_t full_len,
                                                                       std::uint64_t radius,
                                                                       Scratch& scratch) const {
  if (rep_->linear || !scratch.rep_->analyzer || rep_->operands.empty() || window.empty())
    return std::nullopt;
  // Cut at blanks, so that the window's first and last words are whole words of the text.
  const bool at_start = start == 0, at_end = start + window.size() >= full_len;
  std::size_t from = 0, to = window.size();
  if (!at_start) {
    while (from < to && !is_blank(window[from])) ++from;
    if (from == to) return std::nullopt;
  }
  if (!at_end) {
    while (to > from && !is_blank(window[to - 1])) --to;
    if (to == from) return std::nullopt;
  }
  const std::string_view cut = window.substr(from, to - from);
  std::vector<TextHit> hits = rep_->indexed_hits(cut, *scratch.rep_, true, nullptr);
  if (hits.size() < rep_->operands.size()) return std::nullopt;
  for (const TextHit& h : hits) {
    // The snippet around each hit lies inside the window, and its ellipses stand where the whole
    // text's would: text before the window, text after it.
    if (!at_start && h.start <= radius) return std::nullopt;
    if (!at_end && h.end + radius + 1 >= cut.size()) return std::nullopt;
  }
  return WindowHits{from, to, std::move(hits)};
}

std::vector<TextHit> SnippetFinder::Rep::linear_hits(std::string_view text,
                                                     mx::PatternScratch& scratch) const {
  std::vector<TextHit> hits;
  const std::size_t n = linear->size();
  // A term's hit is its first start with the longest end reported there.
  std::vector<std::size_t> slot(n, SIZE_MAX);
  std::size_t marked = 0;
  unsigned long long last_first_end = 0;
  linear->scan(scratch, text, [&](unsigned id, unsigned long long from, unsigned long long to) {
    if (marked == n && to > last_first_end + kGrowth) return true;
    if (id >= n) return false;
    if (slot[id] == SIZE_MAX) {
      slot[id] = hits.size();
      hits.push_back({from, to});
      last_first_end = std::max(last_first_end, to);
      ++marked;
    } else if (hits[slot[id]].start == from) {
      hits[slot[id]].end = std::max<std::uint64_t>(hits[slot[id]].end, to);
    }
    return false;
  });
  return hits;
}

std::vector<Word> SnippetFinder::Rep::words_of(std::string_view text, std::size_t from, std::size_t to,
                                               textrix::Analyzer& words_analyzer) const {
  bool start_sure = from == 0, end_sure = to >= text.size();
  to = std::min(to, text.size());
  for (std::size_t k = from, lo = from > kEdgeSearch ? from - kEdgeSearch : 0; !start_sure && k > lo; --k)
    if (is_blank(text[k - 1])) {
      from = k;
      start_sure = true;
    }
  for (std::size_t k = to, hi = std::min(text.size(), to + kEdgeSearch); !end_sure && k < hi; ++k)
    if (is_blank(text[k])) {
      to = k;
      end_sure = true;
    }
  while (from > 0 && from < text.size() && is_continuation(text[from])) --from;
  while (to < text.size() && is_continuation(text[to])) ++to;
  std::vector<Word> words;
  if (from >= to) return words;
  auto stream = words_analyzer.token_stream(text.substr(from, to - from));
  while (stream->advance()) {
    const textrix::Token& t = stream->token();
    if ((!start_sure && t.offset_from == 0) || (!end_sure && t.offset_to == to - from)) continue;
    if (t.text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    words.push_back({t.position, from + t.offset_from, from + t.offset_to, t.text});
  }
  return words;
}

std::optional<TextHit> SnippetFinder::Rep::match(const Operand& op, const std::vector<Word>& words,
                                                 Scratch::Rep& scratch) const {
  if (words.empty()) return std::nullopt;
  if (op.kind == Kind::word_pattern) {
    // The pattern matches a whole word when, scanned over the word alone, it reports a match from
    // its first byte to its last: with the leftmost start, the report at the word's end starts at
    // 0 whenever some match does. The word is lower-cased and the scan caseless, as the query's.
    if (!anchors || !scratch.words) return std::nullopt;
    for (const Word& w : words) {
      bool whole = false;
      anchors->scan(*scratch.words, w.text, [&](unsigned id, unsigned long long from, unsigned long long to) {
        return whole = id == op.first_anchor && from == 0 && to == w.text.size();
      });
      if (whole) return TextHit{w.from, w.to};
    }
    return std::nullopt;
  }
  if (op.kind == Kind::fuzzy) {
    for (const Word& w : words)
      if (within_edits(code_points(w.text), op.word, distance)) return TextHit{w.from, w.to};
    return std::nullopt;
  }
  // A phrase: its first term somewhere, every other term at its offset from there.
  std::vector<std::pair<std::size_t, std::size_t>> by_position;  // (position, word)
  by_position.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) by_position.emplace_back(words[i].position, i);
  std::sort(by_position.begin(), by_position.end());
  const auto fits = [&](std::size_t term, const Word& w) {
    const PhraseTerm& t = op.phrase[term];
    return w.text == t.text || (op.begun && term + 1 == op.phrase.size() && w.text.starts_with(t.text));
  };
  for (const Word& first : words) {
    if (!fits(0, first)) continue;
    TextHit hit{first.from, first.to};
    bool whole = true;
    for (std::size_t term = 1; term < op.phrase.size() && whole; ++term) {
      const std::size_t position = first.position + op.phrase[term].offset;
      whole = false;
      for (auto it =
               std::lower_bound(by_position.begin(), by_position.end(), std::pair{position, std::size_t{0}});
           it != by_position.end() && it->first == position; ++it) {
        const Word& w = words[it->second];
        if (!fits(term, w)) continue;
        hit.start = std::min<std::uint64_t>(hit.start, w.from);
        hit.end = std::max<std::uint64_t>(hit.end, w.to);
        whole = true;
        break;
      }
    }
    if (whole) return hit;
  }
  return std::nullopt;
}

std::vector<TextHit> SnippetFinder::Rep::indexed_hits(std::string_view text, Scratch::Rep& scratch,
                                                      bool pieces, HeadProgress::Rep* progress) const {
  HeadProgress::Rep fresh;
  HeadProgress::Rep& state = progress ? *progress : fresh;
  if (state.found.size() != operands.size()) {
    state.found.assign(operands.size(), std::nullopt);
    state.looks.assign(operands.size(), 0);
    state.resume = 0;
  }
  std::vector<std::optional<TextHit>>& found = state.found;
  std::vector<std::size_t>& looks = state.looks;
  std::vector<std::size_t> looked_until(operands.size(), 0);         // the end of an operand's last window
  std::vector<std::size_t> last_end(anchor_owner.size(), SIZE_MAX);  // of each pattern's last report
  std::size_t open = 0;  // anchored operands neither found nor out of looks
  for (std::size_t k = 0; k < operands.size(); ++k)
    open += operands[k].anchors > 0 && !found[k] && looks[k] < kLooksPerOperand ? 1 : 0;
  // First the places a scan finds: the windows around them are all that is cut into words.
  const std::size_t resume = std::min(state.resume, text.size());
  if (!anchor_owner.empty() && open > 0) {
    const std::string_view rest = text.substr(resume);
    scan_anchors(rest, scratch, [&](unsigned id, unsigned long long from, unsigned long long to) {
      from += resume;
      to += resume;
      if (id >= anchor_owner.size()) return false;
      const std::size_t k = anchor_owner[id];
      if (found[k] || looks[k] >= kLooksPerOperand) return open == 0;
      // A word's letters inside a longer word are no word of the text ("paquet" of "paquets"):
      // such a report costs nothing more.
      if (inside_word(text, from) || (anchor_role[id] != Role::begun_word && inside_word(text, to)))
        return false;
      last_end[id] = to;
      const Operand& op = operands[k];
      for (std::size_t a = op.first_anchor; a < op.first_anchor + op.anchors; ++a)
        if (last_end[a] == SIZE_MAX || last_end[a] + op.reach < to) return false;  // not all near here yet
      if (to < looked_until[k]) return false;  // this window was looked at already
      const std::size_t back = op.reach + kWordBytes;
      const std::size_t window_from = std::min<std::size_t>(from, to > back ? to - back : 0);
      looked_until[k] = to + op.reach;
      found[k] = match(op, words_of(text, window_from, looked_until[k], *scratch.analyzer), scratch);
      if (found[k] || ++looks[k] == kLooksPerOperand) --open;
      return open == 0;
    });
  }
  state.resume = text.size() > kResumeOverlap ? text.size() - kResumeOverlap : 0;
  // Then, when nothing was found that way (or there was nothing to scan for), the text piece by
  // piece from its start, until a piece shows the match.
  const bool any = std::any_of(found.begin(), found.end(), [](const auto& h) { return h.has_value(); });
  if ((!any && pieces) || anchor_owner.empty()) {
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t to = std::min(text.size(), from + kPieceBytes);
      const std::vector<Word> words = words_of(text, from, to, *scratch.analyzer);
      bool shown = false;
      for (std::size_t k = 0; k < operands.size(); ++k) {
        if (found[k]) continue;
        found[k] = match(operands[k], words, scratch);
        shown |= found[k].has_value();
      }
      if (shown || to >= text.size()) break;
      from = to - kPieceOverlap;
    }
  }
  std::vector<TextHit> hits;
  for (const auto& hit : found)
    if (hit) hits.push_back(*hit);
  return hits;
}

}  // namespace vandrelle::com::content_search
