#include "textrix/content_tokenizer/prefix_dictionary.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <random>

namespace textrix::content_tokenizer {

namespace {

struct RawEntry {
  std::uint64_t head;  // the first 8 bytes, big-endian and zero-padded: most comparisons end here
  std::string_view word;
  std::uint32_t freq;
  std::uint32_t line;  // keeps the sort stable without a merge buffer
};

std::uint64_t head_of(std::string_view w) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < 8; ++i) h = h << 8 | (i < w.size() ? static_cast<unsigned char>(w[i]) : 0u);
  return h;
}

// Below this many first characters the root's children are searched like any node's: the table
// of the Basic Multilingual Plane would cost 256 KiB for a handful of words.
constexpr std::uint32_t kRootTableFrom = 256;

// One word during the build: its characters and its frequency.
struct BuildWord {
  std::uint32_t first_char;  // index into the shared character array
  std::uint32_t length;
  std::uint32_t freq;
};

}  // namespace

void decode_utf8(std::string_view text, std::vector<char32_t>& chars, std::vector<std::size_t>* offsets) {
  chars.clear();
  chars.reserve(text.size());
  if (offsets != nullptr) {
    offsets->clear();
    offsets->reserve(text.size() + 1);
  }
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 0;
    char32_t cp = len == 1 ? c : len == 0 ? 0 : c & (0x7F >> len);
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (!ok) {
      len = 1;
      cp = kInvalidChar;
    }
    if (offsets != nullptr) offsets->push_back(i);
    chars.push_back(cp);
    i += len;
  }
  if (offsets != nullptr) offsets->push_back(text.size());
}

std::expected<std::optional<PrefixDictionary::Entry>, SegmenterError> PrefixDictionary::parse_line(
    std::string_view line, std::size_t line_no) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0) {
    return std::unexpected(
        SegmenterError::corrupt_data("word list line " + std::to_string(line_no) + " has no frequency"));
  }
  std::string_view freq_text = line.substr(sp + 1);
  freq_text = freq_text.substr(0, freq_text.find(' '));
  std::uint32_t freq = 0;
  const auto [end, ec] = std::from_chars(freq_text.data(), freq_text.data() + freq_text.size(), freq);
  if (ec != std::errc() || end != freq_text.data() + freq_text.size()) {
    return std::unexpected(SegmenterError::corrupt_data("word list line " + std::to_string(line_no) +
                                                        " has an invalid frequency"));
  }
  return Entry{line.substr(0, sp), freq};
}

std::expected<PrefixDictionary, SegmenterError> PrefixDictionary::parse(
    std::string_view text, std::optional<std::uint64_t> whole_total) {
  std::vector<RawEntry> raw;
  raw.reserve(text.size() / 14);
  std::uint64_t total = 0;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto entry = parse_line(line, line_no);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) continue;
    raw.push_back({head_of((*entry)->word), (*entry)->word, (*entry)->frequency,
                   static_cast<std::uint32_t>(raw.size())});
    total += (*entry)->frequency;
  }
  if (whole_total) total = *whole_total;
  // Equal words keep their listed order, so the one listed last ends its run and wins below.
  // Byte order of UTF-8 is code point order, so siblings come out sorted by character.
  // The list's own partial order drives the introsort into its slow heap fallback; a fixed
  // shuffle first avoids that (the line numbers keep equal words in listed order).
  std::shuffle(raw.begin(), raw.end(), std::mt19937(20261217));
  // Words hold no NUL byte, so the zero padding of the head sorts a shorter word first, as
  // byte order does.
  std::sort(raw.begin(), raw.end(), [](const RawEntry& a, const RawEntry& b) {
    if (a.head != b.head) return a.head < b.head;
    return a.word != b.word ? a.word < b.word : a.line < b.line;
  });

  std::vector<char32_t> chars;
  std::vector<BuildWord> words;
  words.reserve(raw.size());
  std::vector<char32_t> scratch;
  std::size_t nodes = 1;  // the root, then one node per character beyond the shared prefix
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i + 1 < raw.size() && raw[i + 1].word == raw[i].word) continue;
    decode_utf8(raw[i].word, scratch, nullptr);
    std::size_t shared = 0;
    if (!words.empty()) {
      const BuildWord& prev = words.back();
      while (shared < prev.length && shared < scratch.size() &&
             chars[prev.first_char + shared] == scratch[shared])
        ++shared;
    }
    nodes += scratch.size() - shared;
    words.push_back(
        {static_cast<std::uint32_t>(chars.size()), static_cast<std::uint32_t>(scratch.size()), raw[i].freq});
    chars.insert(chars.end(), scratch.begin(), scratch.end());
  }
  raw.clear();
  raw.shrink_to_fit();

  PrefixDictionary dict;
  dict.words_ = words.size();
  dict.log_total_ = std::log(static_cast<double>(total));
  dict.label_.reserve(nodes);
  dict.freq_.reserve(nodes);
  dict.first_child_.reserve(nodes + 1);
  // A node stands for the words [lo, hi) that share its `depth` first characters; the word equal
  // to the prefix, if any, sorts first. A node's children get their ids together when the node
  // is expanded, and nodes are expanded in the order of their ids (breadth first), so the
  // children of node n end where those of node n + 1 begin and no count is kept per node.
  struct Pending {
    std::uint32_t node, lo, hi, depth;
  };
  std::deque<Pending> queue;
  dict.label_.push_back(0);
  dict.freq_.push_back(0);
  queue.push_back({kRoot, 0, static_cast<std::uint32_t>(words.size()), 0});
  while (!queue.empty()) {
    const Pending p = queue.front();
    queue.pop_front();
    std::uint32_t lo = p.lo;
    if (lo < p.hi && words[lo].length == p.depth) dict.freq_[p.node] = words[lo++].freq;
    dict.first_child_.push_back(static_cast<std::uint32_t>(dict.label_.size()));
    while (lo < p.hi) {
      const char32_t c = chars[words[lo].first_char + p.depth];
      std::uint32_t hi = lo + 1;
      while (hi < p.hi && chars[words[hi].first_char + p.depth] == c) ++hi;
      const auto id = static_cast<std::uint32_t>(dict.label_.size());
      dict.label_.push_back(c);
      dict.freq_.push_back(0);
      queue.push_back({id, lo, hi, p.depth + 1});
      lo = hi;
    }
  }
  dict.first_child_.push_back(static_cast<std::uint32_t>(dict.label_.size()));
  const std::uint32_t root_children = dict.first_child_[kRoot + 1] - dict.first_child_[kRoot];
  if (root_children > kRootTableFrom) dict.root_bmp_.assign(0x10000, kNoNode);
  if (!dict.root_bmp_.empty())
    for (std::uint32_t node = dict.first_child_[kRoot]; node < dict.first_child_[kRoot + 1]; ++node) {
      if (dict.label_[node] < 0x10000) dict.root_bmp_[dict.label_[node]] = node;
    }
  return dict;
}

std::uint32_t PrefixDictionary::child(std::uint32_t node, char32_t c) const {
  if (node == kRoot && c < root_bmp_.size()) return root_bmp_[c];
  const char32_t* begin = label_.data() + first_child_[node];
  const char32_t* end = label_.data() + first_child_[node + 1];
  const char32_t* it = std::lower_bound(begin, end, c);
  if (it == end || *it != c) return kNoNode;
  return static_cast<std::uint32_t>(it - label_.data());
}

std::uint32_t PrefixDictionary::frequency(std::span<const char32_t> word) const {
  if (word.empty()) return 0;
  std::uint32_t node = kRoot;
  for (char32_t c : word) {
    node = child(node, c);
    if (node == kNoNode) return 0;
  }
  return freq_[node];
}

std::uint32_t PrefixDictionary::frequency(std::string_view utf8_word) const {
  std::vector<char32_t> chars;
  decode_utf8(utf8_word, chars, nullptr);
  return frequency(chars);
}

std::size_t PrefixDictionary::memory_bytes() const {
  return label_.capacity() * sizeof(char32_t) + freq_.capacity() * sizeof(std::uint32_t) +
         first_child_.capacity() * sizeof(std::uint32_t) + root_bmp_.capacity() * sizeof(std::uint32_t);
}

}  // namespace textrix::content_tokenizer
