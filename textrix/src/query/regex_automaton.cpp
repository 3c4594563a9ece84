/*
 * Turns a regular expression into a byte-level state table that tests whole keys. Parser reads the
 * pattern into a Node tree, Compiler lays the tree out as an instruction program ending in one
 * match instruction, and RegexAutomaton::compile turns sets of instructions into numbered states
 * with 256 transitions apiece. Parse errors and an exceeded size limit come back as
 * invalid-argument errors. The byte limit covers first the program, then program and states
 * together. State 0 is the dead state throughout, and matches() follows the finished table one
 * byte at a time.
 */
#include "textrix/src/query/regex_automaton.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace textrix {
namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

constexpr char32_t kMaxChar = 0x10FFFF;
// Bounds one count only. Nested counts multiply, as in `(a{1000}){1000}`, and are stopped by the
// size limit in Compiler::add instead.
constexpr int kMaxRepeat = 1000;
// Bounds the recursion of the parser, and with it that of Compiler::emit, which descends the same
// tree. The outermost alternation counts as one level, so 255 nested groups pass.
constexpr std::size_t kMaxNesting = 256;

// --- syntax tree ----------------------------------------------------------------------------

struct Node {
  // Empty matches the empty string. A Class with no ranges is different: it matches nothing at
  // all.
  enum class Kind { Empty, Class, Concat, Alt, Repeat };
  Kind kind = Kind::Empty;
  Ranges ranges;               // Class: sorted, disjoint code point ranges
  std::vector<Node> children;  // Concat, Alt; Repeat has one
  int min = 0, max = 0;        // Repeat; max -1 = unbounded
};

// Sorts the ranges and joins those that overlap or touch: a-c and d-f become a-f. complement()
// needs this form, since it walks the ranges once in ascending order.
Ranges normalise(Ranges ranges) {
  std::sort(ranges.begin(), ranges.end());
  Ranges out;
  for (const auto& r : ranges) {
    if (!out.empty() && r.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Collects the gaps between the ranges, which must be sorted and disjoint. For 0-9 the result is
// everything up to '/', then everything from ':' to kMaxChar. An empty input gives the full range,
// and the full range gives an empty result.
Ranges complement(const Ranges& ranges) {
  Ranges out;
  char32_t next = 0;
  for (const auto& r : ranges) {
    if (r.first > next) out.emplace_back(next, r.first - 1);
    // After a range ending at kMaxChar this becomes 0x110000, which still fits char32_t and makes
    // the test below the loop add nothing.
    next = r.second + 1;
  }
  if (next <= kMaxChar) out.emplace_back(next, kMaxChar);
  return out;
}

// Recursive descent over the pattern: alternation() calls concatenation(), which calls atom() and
// then repetition(), and atom() returns to alternation() for a group. pos_ is the shared cursor,
// and a method that succeeds leaves it just past what it consumed.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : s_(pattern) {}

  std::expected<Node, std::string> parse() {
    // A whole-key test is anchored at both ends already, so anchors there change nothing.
    if (!s_.empty() && s_.front() == '^') ++pos_;
    if (s_.size() > pos_ && s_.back() == '$' && !(s_.size() >= 2 && s_[s_.size() - 2] == '\\')) {
      s_.remove_suffix(1);
    }
    auto node = alternation();
    if (!node) return node;
    // The top-level alternation stops early only at a `)` that no group has claimed.
    if (pos_ < s_.size()) return error("unmatched closing parenthesis");
    return node;
  }

 private:
  // The offset is a byte position in the pattern. A leading `^` is skipped by moving pos_, not by
  // cutting s_, so offsets still count from the pattern's first byte.
  std::unexpected<std::string> error(std::string_view what) const {
    return std::unexpected(fmt::format("{} at offset {}", what, pos_));
  }
  bool at_end() const { return pos_ >= s_.size(); }

  // Parses branches up to the end or a `)`, which is left for the caller to consume or reject. A
  // single branch is returned without an Alt around it.
  std::expected<Node, std::string> alternation() {
    if (++depth_ > kMaxNesting) return error("nesting too deep");
    Node alt;
    alt.kind = Node::Kind::Alt;
    for (;;) {
      auto branch = concatenation();
      if (!branch) return branch;
      alt.children.push_back(std::move(*branch));
      if (at_end() || s_[pos_] != '|') break;
      ++pos_;
    }
    // Skipped on the error returns, which does no harm because an error ends the whole parse.
    --depth_;
    if (alt.children.size() == 1) return std::move(alt.children.front());
    return alt;
  }

  std::expected<Node, std::string> concatenation() {
    Node cat;
    cat.kind = Node::Kind::Concat;
    while (!at_end() && s_[pos_] != '|' && s_[pos_] != ')') {
      auto atom_node = atom();
      if (!atom_node) return atom_node;
      auto repeated = repetition(std::move(*atom_node));
      if (!repeated) return repeated;
      cat.children.push_back(std::move(*repeated));
    }
    // An empty branch is legal: `a|` matches "a" or the empty key, and an empty pattern matches
    // only the empty key.
    if (cat.children.empty()) return Node{};
    if (cat.children.size() == 1) return std::move(cat.children.front());
    return cat;
  }

  // `{n}`, `{n,}` or `{n,m}` at pos_; nullopt (pos_ unchanged) when the brace starts no counted
  // repetition, in which case it is an ordinary character.
  std::optional<std::pair<int, int>> counted() {
    // Works on a private cursor, so that pos_ stays put until the closing brace has been seen.
    std::size_t p = pos_ + 1;
    auto number = [&]() -> std::optional<int> {
      std::size_t start = p;
      long value = 0;
      // At most eight digits are read, so the value stays below 100000000 and fits an int.
      while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9' && p - start < 8)
        value = value * 10 + (s_[p++] - '0');
      if (p == start) return std::nullopt;
      return static_cast<int>(value);
    };
    auto lo = number();
    if (!lo) return std::nullopt;
    int hi = *lo;
    if (p < s_.size() && s_[p] == ',') {
      ++p;
      auto upper = number();
      // `{2,}` has no upper number and yields -1, the unbounded marker; `{2}` keeps hi equal to
      // lo.
      hi = upper ? *upper : -1;
    }
    if (p >= s_.size() || s_[p] != '}') return std::nullopt;
    pos_ = p + 1;
    return std::pair{*lo, hi};
  }

  // Wraps the atom in a Repeat node if an operator follows, otherwise hands it back unchanged. `*`
  // becomes 0 to -1, `+` 1 to -1 and `?` 0 to 1.
  std::expected<Node, std::string> repetition(Node atom_node) {
    bool repeated = false;
    while (!at_end()) {
      int lo = 0, hi = 0;
      const char c = s_[pos_];
      if (c == '*' || c == '+' || c == '?') {
        lo = c == '+' ? 1 : 0;
        hi = c == '?' ? 1 : -1;
        ++pos_;
      } else if (c == '{') {
        auto count = counted();
        // pos_ still points at the brace, so the next atom() call reads it as a literal: `a{,3}`
        // matches exactly those five characters.
        if (!count) break;
        std::tie(lo, hi) = *count;
        if (lo > kMaxRepeat || hi > kMaxRepeat || (hi != -1 && hi < lo))
          return error("invalid repetition count");
      } else {
        break;
      }
      // The loop runs on after the first operator only to detect a second one: `a**` and `a{2}{3}`
      // are errors, while `(a*)*` passes because the group gets its own call.
      if (repeated) return error("repetition of a repetition");
      repeated = true;
      if (!at_end() && s_[pos_] == '?') ++pos_;  // laziness: irrelevant to a whole-key test
      Node rep;
      rep.kind = Node::Kind::Repeat;
      rep.min = lo;
      rep.max = hi;
      rep.children.push_back(std::move(atom_node));
      atom_node = std::move(rep);
    }
    return atom_node;
  }

  // Decodes one code point from the pattern; the caller must ensure that pos_ is not at the end.
  // The lead byte gives the length, and a stray continuation byte (0x80 to 0xBF) or a sequence cut
  // off by the end is an error.
  std::expected<char32_t, std::string> utf8_char() {
    const auto b0 = static_cast<unsigned char>(s_[pos_]);
    std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || pos_ + len > s_.size()) return error("invalid UTF-8");
    // Drops the length bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
      const auto b = static_cast<unsigned char>(s_[pos_ + i]);
      if ((b & 0xC0) != 0x80) return error("invalid UTF-8");
      c = (c << 6) | (b & 0x3F);
    }
    pos_ += len;
    return c;
  }

  static Node class_node(Ranges ranges) {
    Node node;
    node.kind = Node::Kind::Class;
    node.ranges = normalise(std::move(ranges));
    return node;
  }

  // A backslash sequence at pos_ (just after the backslash): a class (`\d`...) or one character.
  std::expected<Ranges, std::string> escape() {
    if (at_end()) return error("trailing backslash");
    const char c = s_[pos_++];
    static const Ranges digit = {{'0', '9'}};
    // Listed in code point order, with `_` between `Z` and `a`, because complement() gets these
    // tables without normalising them.
    static const Ranges word = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
    static const Ranges space = {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
    switch (c) {
      case 'd':
        return digit;
      case 'D':
        return complement(digit);
      case 'w':
        return word;
      case 'W':
        return complement(word);
      case 's':
        return space;
      case 'S':
        return complement(space);
      case 'n':
        return Ranges{{'\n', '\n'}};
      case 't':
        return Ranges{{'\t', '\t'}};
      case 'r':
        return Ranges{{'\r', '\r'}};
      case 'f':
        return Ranges{{'\f', '\f'}};
      case 'v':
        return Ranges{{'\v', '\v'}};
      case 'x':
        return hex_escape();
      default:
        break;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      // Steps back so that the reported offset is that of the escape letter.
      --pos_;
      return error(fmt::format("unsupported escape \\{}", c));
    }
    if (static_cast<unsigned char>(c) >= 0x80) return error("invalid escape");
    // ASCII punctuation after a backslash stands for itself, as in `\.` or `\]`.
    return Ranges{{static_cast<unsigned char>(c), static_cast<unsigned char>(c)}};
  }

  // Reads `\x41`, with exactly two digits, or `\x{1F600}`, with one to six. Six digits can reach
  // 0xFFFFFF, hence the later check against kMaxChar.
  std::expected<Ranges, std::string> hex_escape() {
    std::size_t digits_left = 2;
    bool braced = false;
    if (!at_end() && s_[pos_] == '{') {
      braced = true;
      ++pos_;
      digits_left = 6;
    }
    char32_t value = 0;
    std::size_t read = 0;
    while (!at_end() && read < digits_left && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
      const char h = s_[pos_++];
      value = value * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      ++read;
    }
    // The order of the tests matters: the last one also consumes the closing brace, and runs only
    // after at_end() has ruled out reading past the pattern.
    if (read == 0 || (!braced && read != 2) || (braced && (at_end() || s_[pos_++] != '}'))) {
      return error("invalid hexadecimal escape");
    }
    if (value > kMaxChar || (value >= 0xD800 && value <= 0xDFFF)) return error("invalid code point");
    return Ranges{{value, value}};
  }

  // Parses the inside of `[...]`, starting just after the opening bracket. Items are collected in
  // any order and overlap; normalising them before the complement is what makes negation correct.
  std::expected<Node, std::string> bracket_class() {
    bool negated = false;
    if (!at_end() && s_[pos_] == '^') {
      negated = true;
      ++pos_;
    }
    Ranges ranges;
    bool first = true;
    for (;;) {
      if (at_end()) return error("missing closing ]");
      // A `]` in first place, also after `^`, is an ordinary member: `[]a]` holds `]` and `a`.
      if (s_[pos_] == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      auto item = class_item();
      if (!item) return std::unexpected(item.error());
      // A dash forms a range only after a single character and when something other than `]`
      // follows. In `[a-]` and `[\d-z]` it is therefore a literal dash, while `[a-\d]` fails
      // because its upper end is a class.
      if (item->size() == 1 && item->front().first == item->front().second && pos_ + 1 < s_.size() &&
          s_[pos_] == '-' && s_[pos_ + 1] != ']') {
        ++pos_;
        auto upper = class_item();
        if (!upper) return std::unexpected(upper.error());
        if (upper->size() != 1 || upper->front().first != upper->front().second)
          return error("invalid class range");
        if (upper->front().first < item->front().first) return error("invalid class range");
        ranges.emplace_back(item->front().first, upper->front().first);
      } else {
        ranges.insert(ranges.end(), item->begin(), item->end());
      }
    }
    ranges = normalise(std::move(ranges));
    return class_node(negated ? complement(ranges) : ranges);
  }

  // Returns one member of a bracket class, either an escape, which may hold several ranges, or a
  // literal character. The caller must have checked that pos_ is not at the end.
  std::expected<Ranges, std::string> class_item() {
    if (s_[pos_] == '\\') {
      ++pos_;
      return escape();
    }
    if (s_.substr(pos_, 2) == "[:") return error("named classes are not supported");
    auto c = utf8_char();
    if (!c) return std::unexpected(c.error());
    return Ranges{{*c, *c}};
  }

  // Parses a group, a class, an escape or one literal character. `|` and `)` don't get here
  // because concatenation() stops at them, and a `{` or `]` that does is a literal.
  std::expected<Node, std::string> atom() {
    const char c = s_[pos_];
    switch (c) {
      case '(': {
        ++pos_;
        if (s_.substr(pos_, 2) == "?:") {
          pos_ += 2;
        } else if (!at_end() && s_[pos_] == '?') {
          return error("flags and named groups are not supported");
        }
        // Capturing and `(?:` groups give the same tree, since only whether the key matches is of
        // interest.
        auto inner = alternation();
        if (!inner) return inner;
        if (at_end() || s_[pos_] != ')') return error("missing closing parenthesis");
        ++pos_;
        return inner;
      }
      case '.':
        ++pos_;
        // The dot is any code point except newline.
        return class_node({{0, '\n' - 1}, {'\n' + 1, kMaxChar}});
      case '[':
        ++pos_;
        return bracket_class();
      case '\\': {
        ++pos_;
        auto ranges = escape();
        if (!ranges) return std::unexpected(ranges.error());
        return class_node(std::move(*ranges));
      }
      case '*':
      case '+':
      case '?':
        return error("missing argument to repetition operator");
      case '^':
      case '$':
        return error("anchors are only supported at the ends of the pattern");
      default:
        break;
    }
    auto ch = utf8_char();
    if (!ch) return std::unexpected(ch.error());
    return class_node({{*ch, *ch}});
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// --- program (Thompson NFA over bytes) -------------------------------------------------------

struct Inst {
  enum class Op : std::uint8_t { Range, Split, Match };
  Op op;
  std::uint8_t lo = 0, hi = 0;
  std::uint32_t out = 0, out1 = 0;
};

// Builds the program back to front: each piece is emitted knowing the instruction that follows it,
// so only loops need patching afterwards. Running past the limit shows as nullopt, which every
// caller passes up.
class Compiler {
 public:
  explicit Compiler(std::size_t limit) : limit_(limit) { program_.push_back({Inst::Op::Match}); }

  // Emits `node` so that it continues at `next`; returns its entry, or nullopt past the limit.
  std::optional<std::uint32_t> emit(const Node& node, std::uint32_t next) {
    switch (node.kind) {
      case Node::Kind::Empty:
        return next;
      case Node::Kind::Class:
        return emit_class(node.ranges, next);
      case Node::Kind::Concat:
        // Children go in reverse, because each needs the entry of the one after it. For `ab`, b is
        // emitted to continue at next, then a to continue at b.
        for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
          auto entry = emit(*it, next);
          if (!entry) return std::nullopt;
          next = *entry;
        }
        return next;
      case Node::Kind::Alt: {
        std::vector<std::uint32_t> entries;
        for (const auto& child : node.children) {
          auto entry = emit(child, next);
          if (!entry) return std::nullopt;
          entries.push_back(*entry);
        }
        return fan(entries);
      }
      case Node::Kind::Repeat:
        return emit_repeat(node, next);
    }
    return std::nullopt;
  }

  // Empties the compiler, so it is the last call made on it.
  std::vector<Inst> take() { return std::move(program_); }

 private:
  // Appends an instruction and returns its index. The limit is checked before growing, which also
  // stops large counted repetitions early.
  std::optional<std::uint32_t> add(Inst inst) {
    if ((program_.size() + 1) * sizeof(Inst) > limit_) return std::nullopt;
    program_.push_back(inst);
    return static_cast<std::uint32_t>(program_.size() - 1);
  }

  // Joins several entries into one through a chain of splits, n - 1 for n entries. Entries A, B, C
  // become split(A, split(B, C)), and a single entry is returned as it is.
  std::optional<std::uint32_t> fan(const std::vector<std::uint32_t>& entries) {
    if (entries.empty()) return std::nullopt;
    std::uint32_t entry = entries.back();
    for (std::size_t i = entries.size() - 1; i-- > 0;) {
      auto split = add({Inst::Op::Split, 0, 0, entries[i], entry});
      if (!split) return std::nullopt;
      entry = *split;
    }
    return entry;
  }

  // Expands a repetition into copies of its child, since the program has no counters. `x{2,4}`
  // becomes two required copies followed by two optional ones, and `x{2,}` two copies followed by
  // a loop.
  std::optional<std::uint32_t> emit_repeat(const Node& node, std::uint32_t next) {
    const Node& child = node.children.front();
    std::uint32_t cur = next;
    if (node.max == -1) {
      // A loop: the split is made first so the body can jump back to it.
      auto split = add({Inst::Op::Split, 0, 0, 0, next});
      if (!split) return std::nullopt;
      auto body = emit(child, *split);
      if (!body) return std::nullopt;
      // Closes the loop. If the child can match the empty string, this may form a cycle of splits
      // alone, which closure() survives through its seen marks.
      program_[*split].out = *body;
      cur = *split;
    } else {
      for (int i = node.min; i < node.max; ++i) {
        auto body = emit(child, cur);
        if (!body) return std::nullopt;
        // Each optional copy can be skipped straight to next, not to the following copy, so
        // skipping one skips the rest.
        auto split = add({Inst::Op::Split, 0, 0, *body, next});
        if (!split) return std::nullopt;
        cur = *split;
      }
    }
    for (int i = 0; i < node.min; ++i) {
      auto body = emit(child, cur);
      if (!body) return std::nullopt;
      cur = *body;
    }
    return cur;
  }

  // One code point range as runs of UTF-8 byte ranges (each run: one range per byte position),
  // split so that every byte position varies independently; surrogates are left out.
  static void utf8_sequences(char32_t lo, char32_t hi,
                             std::vector<std::vector<std::pair<std::uint8_t, std::uint8_t>>>& out) {
    // Splits recursively until lo and hi have equal length and each byte position can run over its
    // own range. U+00E9 to U+0142 becomes C3 A9-BF, C4 80-BF and C5 80-82; pairing the bytes of
    // the two ends directly would give A9 to 82 for the second byte, an empty range.
    if (lo > hi) return;
    if (lo <= 0xDFFF && hi >= 0xD800) {
      if (lo < 0xD800) utf8_sequences(lo, 0xD7FF, out);
      if (hi > 0xDFFF) utf8_sequences(0xE000, hi, out);
      return;
    }
    // The last code points that fit one, two and three UTF-8 bytes; a range across such an edge
    // would mix lengths.
    for (char32_t edge : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}}) {
      if (lo <= edge && hi > edge) {
        utf8_sequences(lo, edge, out);
        utf8_sequences(edge + 1, hi, out);
        return;
      }
    }
    const int len = hi <= 0x7F ? 1 : hi <= 0x7FF ? 2 : hi <= 0xFFFF ? 3 : 4;
    for (int i = 1; i < len; ++i) {
      const char32_t m = (char32_t{1} << (6 * i)) - 1;
      // If the ends differ above the low i continuation bytes, those bytes must cover their full
      // 80-BF span. A ragged start or end is cut off into a range of its own.
      if ((lo & ~m) != (hi & ~m)) {
        if ((lo & m) != 0) {
          utf8_sequences(lo, lo | m, out);
          utf8_sequences((lo | m) + 1, hi, out);
          return;
        }
        if ((hi & m) != m) {
          utf8_sequences(lo, (hi & ~m) - 1, out);
          utf8_sequences(hi & ~m, hi, out);
          return;
        }
      }
    }
    auto encode = [len](char32_t c) {
      std::vector<std::uint8_t> b(static_cast<std::size_t>(len));
      if (len == 1) {
        b[0] = static_cast<std::uint8_t>(c);
        return b;
      }
      for (int i = len - 1; i > 0; --i) {
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        c >>= 6;
      }
      // Yields the lead byte marker after the cast to eight bits: 0xC0 for length 2, 0xE0 for 3
      // and 0xF0 for 4.
      b[0] = static_cast<std::uint8_t>((0xF00u >> len) | c);
      return b;
    };
    const auto a = encode(lo), z = encode(hi);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> run;
    for (int i = 0; i < len; ++i)
      run.emplace_back(a[static_cast<std::size_t>(i)], z[static_cast<std::size_t>(i)]);
    out.push_back(std::move(run));
  }

  // Emits one chain of byte ranges per UTF-8 run, last byte first, and joins the chains with
  // fan(). The dot, for example, needs ten runs.
  std::optional<std::uint32_t> emit_class(const Ranges& ranges, std::uint32_t next) {
    std::vector<std::vector<std::pair<std::uint8_t, std::uint8_t>>> runs;
    for (const auto& [lo, hi] : ranges) utf8_sequences(lo, hi, runs);
    // `[^\d\D]` gets here. With lo 1 above hi 0, the loop over lo..hi in compile() adds no
    // transition.
    if (runs.empty()) return add({Inst::Op::Range, 1, 0, next, 0});  // an empty class: no byte passes
    std::vector<std::uint32_t> entries;
    for (const auto& run : runs) {
      std::uint32_t cur = next;
      for (auto it = run.rbegin(); it != run.rend(); ++it) {
        auto inst = add({Inst::Op::Range, it->first, it->second, cur, 0});
        if (!inst) return std::nullopt;
        cur = *inst;
      }
      entries.push_back(cur);
    }
    return fan(entries);
  }

  std::size_t limit_;
  std::vector<Inst> program_;  // instruction 0 is the match
};

// --- automaton (subset construction) ---------------------------------------------------------

// Adds to `out` the non-split instructions reachable from `pc` through splits; every instruction
// marked in `seen` is listed in `touched`, so the marks can be cleared without a pass over the
// whole program (which may hold hundreds of thousands of instructions).
void closure(const std::vector<Inst>& program, std::uint32_t pc, std::vector<std::uint8_t>& seen,
             std::vector<std::uint32_t>& touched, std::vector<std::uint32_t>& out,
             std::vector<std::uint32_t>& stack) {
  // seen is shared between calls, so several start points can build one set in `out` without
  // duplicates. It is tested on popping, as an instruction may be on the stack twice.
  stack.push_back(pc);
  while (!stack.empty()) {
    const std::uint32_t at = stack.back();
    stack.pop_back();
    if (seen[at]) continue;
    seen[at] = 1;
    touched.push_back(at);
    if (program[at].op == Inst::Op::Split) {
      stack.push_back(program[at].out1);
      stack.push_back(program[at].out);
    } else {
      out.push_back(at);
    }
  }
}

}  // namespace

TextrixResult<std::shared_ptr<const RegexAutomaton>> RegexAutomaton::compile(std::string_view pattern,
                                                                             std::size_t size_limit_bytes) {
  const auto too_big = [&] {
    return fail(TextrixError::invalid_argument(
        fmt::format("Compiled regex exceeds size limit of {} bytes.", size_limit_bytes)));
  };
  auto tree = Parser(pattern).parse();
  if (!tree) return fail(TextrixError::invalid_argument(std::move(tree.error())));
  Compiler compiler(size_limit_bytes);
  // Instruction 0 is the match, so the whole tree continues there.
  auto entry = compiler.emit(*tree, 0);
  if (!entry) return too_big();
  const std::vector<Inst> program = compiler.take();
  std::size_t used = program.size() * sizeof(Inst);

  std::shared_ptr<RegexAutomaton> automaton(new RegexAutomaton());
  automaton->pattern_ = std::string(pattern);
  auto& table = automaton->table_;
  auto& accepting = automaton->accepting_;
  // State 0: dead (the empty set). Each state costs its 256 transitions, its accepting flag and
  // the program positions it stands for while the construction runs.
  std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::vector<std::vector<std::uint32_t>> sets;
  // Returns the number of the state for a set of instructions, creating it if new. Sorting makes
  // equal sets compare equal whatever order closure() found them in; in `a|b` both bytes lead to
  // the set {0} and so share one state.
  auto intern = [&](std::vector<std::uint32_t> set) -> std::optional<std::uint32_t> {
    std::sort(set.begin(), set.end());
    if (set.empty()) return 0;
    if (auto it = ids.find(set); it != ids.end()) return it->second;
    // The set is counted twice because it is stored both as a key in ids and in sets.
    used += 256 * sizeof(std::uint32_t) + 1 + 2 * set.size() * sizeof(std::uint32_t);
    if (used > size_limit_bytes) return std::nullopt;
    const auto id = static_cast<std::uint32_t>(sets.size());
    ids.emplace(set, id);
    sets.push_back(std::move(set));
    return id;
  };
  // Must come before the first intern(), so that real states are numbered from 1 and 0 stays the
  // dead state.
  sets.emplace_back();  // dead
  std::vector<std::uint8_t> seen(program.size());
  std::vector<std::uint32_t> stack, start_set;
  std::vector<std::uint32_t> touched;
  closure(program, *entry, seen, touched, start_set, stack);
  auto start = intern(start_set);
  if (!start) return too_big();
  automaton->start_ = *start;

  std::vector<std::vector<std::uint32_t>> targets(256);
  // sets doubles as the work queue: intern() appends new states during the loop, and the loop ends
  // when no state is left unprocessed. intern() may reallocate sets, so the loop over sets[state]
  // finishes first, leaving its results in targets.
  for (std::size_t state = 0; state < sets.size(); ++state) {
    for (auto& t : targets) t.clear();
    for (std::uint32_t pc : sets[state]) {
      const Inst& inst = program[pc];
      if (inst.op != Inst::Op::Range) continue;
      for (unsigned b = inst.lo; b <= inst.hi; ++b) targets[b].push_back(inst.out);
    }
    // New rows are filled with 0, so a byte without a target leads to the dead state. The entry
    // for state 3 and byte 'a' (97) is at 3 * 256 + 97 = 865.
    table.resize((state + 1) * 256, 0);
    // A state accepts if its set holds instruction 0; the binary search relies on the sorting in
    // intern().
    accepting.push_back(std::binary_search(sets[state].begin(), sets[state].end(), 0u) ? 1 : 0);
    for (unsigned b = 0; b < 256; ++b) {
      if (targets[b].empty()) continue;
      // The marks must be cleared for each byte, or instructions reached for the previous one
      // would be missing from this set. The first pass clears those left by the start set.
      for (std::uint32_t pc : touched) seen[pc] = 0;
      touched.clear();
      std::vector<std::uint32_t> next;
      for (std::uint32_t pc : targets[b]) closure(program, pc, seen, touched, next, stack);
      auto id = intern(std::move(next));
      if (!id) return too_big();
      table[state * 256 + b] = *id;
    }
  }

  // States from which no accepting state is reachable behave like the dead state, so that
  // `can_match` lets a dictionary walk skip their whole subtree.
  const std::size_t n = sets.size();
  std::vector<std::vector<std::uint32_t>> reverse(n);
  for (std::size_t s = 0; s < n; ++s) {
    for (unsigned b = 0; b < 256; ++b) {
      const std::uint32_t t = table[s * 256 + b];
      // s only grows, so comparing with the last entry is enough to list each predecessor once.
      if (t != 0 && (reverse[t].empty() || reverse[t].back() != s))
        reverse[t].push_back(static_cast<std::uint32_t>(s));
    }
  }
  std::vector<std::uint8_t> live(n, 0);
  std::vector<std::uint32_t> work;
  for (std::size_t s = 1; s < n; ++s) {
    if (accepting[s]) {
      live[s] = 1;
      work.push_back(static_cast<std::uint32_t>(s));
    }
  }
  // Walks backwards from the accepting states, marking whatever can reach one. live doubles as the
  // visited mark, so cycles end.
  while (!work.empty()) {
    const std::uint32_t s = work.back();
    work.pop_back();
    for (std::uint32_t p : reverse[s]) {
      if (!live[p]) {
        live[p] = 1;
        work.push_back(p);
      }
    }
  }
  // Redirects transitions into hopeless states to 0. Their rows stay in the table but can no
  // longer be entered, and the numbers of the other states don't change.
  for (auto& t : table) {
    if (!live[t]) t = 0;
  }
  // A pattern that matches no key, such as `[^\d\D]`, starts in the dead state.
  if (!live[automaton->start_]) automaton->start_ = 0;
  return automaton;
}

// Runs the whole key through the table and accepts only if the state after the last byte does, so
// a matching prefix isn't enough. An empty key is decided by the start state alone.
bool RegexAutomaton::matches(std::string_view key) const {
  State state = start();
  for (char c : key) {
    if (!can_match(state)) return false;
    // The cast keeps bytes from 0x80 up from turning negative where char is signed.
    state = accept(state, static_cast<std::uint8_t>(c));
  }
  return is_match(state);
}

}  // namespace textrix
