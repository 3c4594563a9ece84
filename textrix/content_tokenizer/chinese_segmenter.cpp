#include "textrix/content_tokenizer/chinese_segmenter.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <malloc.h>

#include "textrix/content_tokenizer/hmm_model.hpp"
#include "textrix/content_tokenizer/prefix_dictionary.hpp"

namespace textrix::content_tokenizer {

struct ChineseSegmenter::Whole {
  PrefixDictionary dict;
  HmmModel hmm;
};

struct ChineseSegmenter::Rep {
  // Where `open` found the files, for the load of the whole list.
  std::filesystem::path dir;
  // The list's words without a Han character, against the whole list's total (after `open`).
  std::optional<PrefixDictionary> han_free;
  // Never used to decode: a text without Han characters reaches no model.
  HmmModel no_model;
  std::once_flag whole_once;
  std::unique_ptr<const Whole> whole_kept;
  std::atomic<const Whole*> whole{nullptr};
};

namespace {

std::expected<std::string, SegmenterError> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(SegmenterError::missing_data("cannot read " + path.string()));
  std::string data;
  in.seekg(0, std::ios::end);
  data.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (!in) return std::unexpected(SegmenterError::missing_data("cannot read " + path.string()));
  return data;
}

// The text as code points with the byte offset of each (one extra offset for the end).
struct Decoded {
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;
};

bool is_ascii_alnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FD5; }
bool is_joiner(char32_t c) { return c == U'-' || c == U'.' || c == U'_'; }

// Whether decoding `text` (decode_utf8) gives a character that is_han takes. Those lie in the
// three-byte forms led by 0xE4-0xE9, and a lead byte is never part of another sequence.
bool has_han(std::string_view text) {
  const auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0xE4 || b0 > 0xE9) continue;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    if (!continuation(b1) || !continuation(b2)) continue;
    if (is_han(static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)))) return true;
  }
  return false;
}

// The word list read line by line: its total, and its words without a Han character as a list of
// their own. Fails as PrefixDictionary::parse would on the whole text.
std::expected<PrefixDictionary, SegmenterError> han_free_words(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(SegmenterError::missing_data("cannot read " + path.string()));
  std::string line;
  std::string kept;
  std::uint64_t total = 0;
  std::size_t line_no = 0;
  std::vector<char32_t> chars;
  while (std::getline(in, line)) {
    auto entry = PrefixDictionary::parse_line(line, ++line_no);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) continue;
    total += (*entry)->frequency;
    decode_utf8((*entry)->word, chars, nullptr);
    if (std::none_of(chars.begin(), chars.end(), is_han)) kept.append(line).push_back('\n');
  }
  if (in.bad()) return std::unexpected(SegmenterError::missing_data("cannot read " + path.string()));
  return PrefixDictionary::parse(kept, total);
}
// Characters that the dictionary route segments; everything else is a word of its own.
bool is_block_char(char32_t c) {
  return is_han(c) || is_ascii_alnum(c) || c == U'+' || c == U'#' || c == U'&' || c == U'.' || c == U'_' ||
         c == U'%' || c == U'-';
}

// One call of `cut`: the decoded text, the options and the output.
class Cutter {
 public:
  Cutter(const PrefixDictionary& dict, const HmmModel& hmm, std::string_view text,
         const SegmenterOptions& options, std::vector<SegmenterWord>& out)
      : dict_(dict), hmm_(hmm), text_(text), options_(options), out_(out) {
    decode_utf8(text, d_.cps, &d_.offsets);
  }

  void run() {
    const std::size_t n = d_.cps.size();
    std::size_t i = 0;
    while (i < n) {
      if (is_block_char(d_.cps[i])) {
        std::size_t j = i;
        while (j < n && is_block_char(d_.cps[j])) ++j;
        cut_block(i, j);
        i = j;
      } else if (d_.cps[i] == U'\r' && i + 1 < n && d_.cps[i + 1] == U'\n') {
        emit(i, i + 2);
        i += 2;
      } else {
        emit(i, i + 1);
        ++i;
      }
    }
  }

 private:
  std::string_view bytes(std::size_t from, std::size_t to) const {
    return text_.substr(d_.offsets[from], d_.offsets[to] - d_.offsets[from]);
  }

  std::span<const char32_t> chars(std::size_t from, std::size_t to) const {
    return std::span<const char32_t>(d_.cps).subspan(from, to - from);
  }

  void push(std::size_t from, std::size_t to, bool sub = false) {
    out_.push_back({bytes(from, to), from, to, d_.offsets[from], d_.offsets[to], sub});
  }

  // A word of the cut: in fine-grained mode preceded by its dictionary sub-words.
  void emit(std::size_t from, std::size_t to) {
    const std::size_t len = to - from;
    if (options_.search && len > 2) {
      for (std::size_t k = from; k + 2 <= to; ++k)
        if (dict_.frequency(chars(k, k + 2)) > 0) push(k, k + 2, true);
      if (len > 3) {
        for (std::size_t k = from; k + 3 <= to; ++k)
          if (dict_.frequency(chars(k, k + 3)) > 0) push(k, k + 3, true);
      }
    }
    push(from, to);
  }

  void emit_joined(std::size_t from, std::size_t to) {
    if (options_.search) {
      std::size_t part = from;
      for (std::size_t k = from; k <= to; ++k) {
        if (k < to && !is_joiner(d_.cps[k])) continue;
        bool has_letter = false;
        for (std::size_t m = part; m < k; ++m) has_letter |= is_ascii_letter(d_.cps[m]);
        if (k - part >= 2 && has_letter) push(part, k, true);
        part = k + 1;
      }
    }
    emit(from, to);
  }

  // A run of block characters. Joined ASCII words are taken out first when asked; the rest
  // goes through the dictionary route.
  void cut_block(std::size_t from, std::size_t to) {
    if (!options_.keep_joined_ascii) {
      cut_route(from, to);
      return;
    }
    std::size_t pending = from;
    std::size_t i = from;
    while (i < to) {
      const char32_t c = d_.cps[i];
      if (!is_ascii_alnum(c) && !is_joiner(c)) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < to && (is_ascii_alnum(d_.cps[j]) || is_joiner(d_.cps[j]))) ++j;
      // Joiners at either end (a full stop after a version number) stay outside the word.
      std::size_t s = i;
      std::size_t e = j;
      while (s < e && is_joiner(d_.cps[s])) ++s;
      while (e > s && is_joiner(d_.cps[e - 1])) --e;
      if (is_joined_word(s, e)) {
        if (pending < s) cut_route(pending, s);
        emit_joined(s, e);
        pending = e;
      }
      i = j;
    }
    if (pending < to) cut_route(pending, to);
  }

  bool is_joined_word(std::size_t from, std::size_t to) const {
    if (from >= to) return false;
    bool joined = false;
    for (std::size_t k = from; k < to; ++k) {
      if (!is_joiner(d_.cps[k])) continue;
      if (is_joiner(d_.cps[k - 1])) return false;  // doubled joiners: not one word
      joined = true;
    }
    return joined;
  }

  // The most probable route through the graph of dictionary words of [from, to), then the
  // hidden Markov model over runs of characters the route leaves single.
  void cut_route(std::size_t from, std::size_t to) {
    const std::size_t n = to - from;
    route_end_.assign(n + 1, 0);
    route_prob_.assign(n + 1, 0.0);
    const double log_total = dict_.log_total();
    for (std::size_t idx = n; idx-- > 0;) {
      double best = 0;
      std::size_t best_end = 0;
      bool any = false;
      auto consider = [&](std::size_t end_char, std::uint32_t freq) {
        const double p = std::log(static_cast<double>(freq)) - log_total + route_prob_[end_char + 1];
        // On equal probability the longer word wins.
        if (!any || p >= best) {
          best = p;
          best_end = end_char;
          any = true;
        }
      };
      // Every dictionary word that starts at this character, by walking the trie.
      std::uint32_t node = PrefixDictionary::kRoot;
      for (std::size_t i = from + idx; i < to; ++i) {
        node = dict_.child(node, d_.cps[i]);
        if (node == PrefixDictionary::kNoNode) break;
        if (const std::uint32_t freq = dict_.frequency_at(node); freq > 0) consider(i - from, freq);
      }
      if (!any) consider(idx, 1);
      route_prob_[idx] = best;
      route_end_[idx] = best_end;
    }

    std::size_t buf = SIZE_MAX;  // start of the pending run of single characters
    for (std::size_t x = 0; x < n;) {
      const std::size_t y = route_end_[x] + 1;
      if (y - x == 1) {
        if (buf == SIZE_MAX) buf = x;
      } else {
        if (buf != SIZE_MAX) flush_singles(from + buf, from + x);
        buf = SIZE_MAX;
        emit(from + x, from + y);
      }
      x = y;
    }
    if (buf != SIZE_MAX) flush_singles(from + buf, from + n);
  }

  void flush_singles(std::size_t from, std::size_t to) {
    if (to - from == 1) {
      emit(from, to);
    } else if (options_.hmm && dict_.frequency(chars(from, to)) == 0) {
      cut_hmm(from, to);
    } else {
      for (std::size_t k = from; k < to; ++k) emit(k, k + 1);
    }
  }

  void cut_hmm(std::size_t from, std::size_t to) {
    std::size_t i = from;
    while (i < to) {
      std::size_t j = i;
      if (is_han(d_.cps[i])) {
        while (j < to && is_han(d_.cps[j])) ++j;
        cut_viterbi(i, j);
      } else {
        while (j < to && !is_han(d_.cps[j])) ++j;
        cut_latin(i, j);
      }
      i = j;
    }
  }

  void cut_viterbi(std::size_t from, std::size_t to) {
    hmm_.decode(std::span<const char32_t>(d_.cps).subspan(from, to - from), states_);
    std::size_t begin = from;
    std::size_t next = from;
    for (std::size_t i = from; i < to; ++i) {
      switch (states_[i - from]) {
        case HmmModel::kBegin:
          begin = i;
          break;
        case HmmModel::kEnd:
          emit(begin, i + 1);
          next = i + 1;
          break;
        case HmmModel::kSingle:
          emit(i, i + 1);
          next = i + 1;
          break;
        case HmmModel::kMiddle:
          break;
      }
    }
    if (next < to) emit(next, to);
  }

  // ASCII inside a run left to the model: letters and digits (with one decimal part and a
  // percent sign) are words; what lies between them is one word.
  void cut_latin(std::size_t from, std::size_t to) {
    std::size_t pending = from;
    std::size_t i = from;
    while (i < to) {
      if (!is_ascii_alnum(d_.cps[i])) {
        ++i;
        continue;
      }
      std::size_t m = i;
      while (m < to && is_ascii_alnum(d_.cps[m])) ++m;
      if (m + 1 < to && d_.cps[m] == U'.' && is_ascii_digit(d_.cps[m + 1])) {
        m += 1;
        while (m < to && is_ascii_digit(d_.cps[m])) ++m;
      }
      if (m < to && d_.cps[m] == U'%') ++m;
      if (pending < i) emit(pending, i);
      emit(i, m);
      pending = i = m;
    }
    if (pending < to) emit(pending, to);
  }

  const PrefixDictionary& dict_;
  const HmmModel& hmm_;
  std::string_view text_;
  const SegmenterOptions& options_;
  std::vector<SegmenterWord>& out_;
  Decoded d_;
  std::vector<std::size_t> route_end_;
  std::vector<double> route_prob_;
  std::vector<HmmModel::State> states_;
};

}  // namespace

ChineseSegmenter::ChineseSegmenter(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
ChineseSegmenter::~ChineseSegmenter() = default;

namespace {

std::expected<HmmModel, SegmenterError> load_model(const std::filesystem::path& dir) {
  auto start = read_file(dir / "finalseg" / "prob_start.py");
  if (!start) return std::unexpected(start.error());
  auto trans = read_file(dir / "finalseg" / "prob_trans.py");
  if (!trans) return std::unexpected(trans.error());
  auto emit = read_file(dir / "finalseg" / "prob_emit.py");
  if (!emit) return std::unexpected(emit.error());
  return HmmModel::parse(*start, *trans, *emit);
}

}  // namespace

std::expected<std::unique_ptr<const ChineseSegmenter::Whole>, SegmenterError> ChineseSegmenter::load_whole(
    const std::filesystem::path& dir) {
  auto dict = [&]() -> std::expected<PrefixDictionary, SegmenterError> {
    auto words = read_file(dir / "dict.txt");
    if (!words) return std::unexpected(words.error());
    return PrefixDictionary::parse(*words);
  }();
  if (!dict) return std::unexpected(dict.error());
  auto hmm = load_model(dir);
  if (!hmm) return std::unexpected(hmm.error());
  auto whole = std::make_unique<const Whole>(Whole{std::move(*dict), std::move(*hmm)});
  // The file texts and the build's scratch are gone; hand their pages back so that a process
  // that loads the segmenter once does not keep them.
  ::malloc_trim(0);
  return whole;
}

std::expected<std::unique_ptr<ChineseSegmenter>, SegmenterError> ChineseSegmenter::load(
    const std::filesystem::path& dir) {
  auto whole = load_whole(dir);
  if (!whole) return std::unexpected(whole.error());
  auto rep = std::make_unique<Rep>();
  rep->dir = dir;
  rep->whole_kept = std::move(*whole);
  rep->whole.store(rep->whole_kept.get(), std::memory_order_release);
  return std::unique_ptr<ChineseSegmenter>(new ChineseSegmenter(std::move(rep)));
}

std::expected<std::unique_ptr<ChineseSegmenter>, SegmenterError> ChineseSegmenter::open(
    const std::filesystem::path& dir) {
  auto han_free = han_free_words(dir / "dict.txt");
  if (!han_free) return std::unexpected(han_free.error());
  // Read and checked now, so that data that cannot load fails here as it fails `load`; kept from
  // the first Han character on.
  if (auto hmm = load_model(dir); !hmm) return std::unexpected(hmm.error());
  ::malloc_trim(0);
  auto rep = std::make_unique<Rep>();
  rep->dir = dir;
  rep->han_free.emplace(std::move(*han_free));
  return std::unique_ptr<ChineseSegmenter>(new ChineseSegmenter(std::move(rep)));
}

std::expected<const ChineseSegmenter*, SegmenterError> ChineseSegmenter::shared() {
  // A function-local static is initialised exactly once; other first callers block until then.
  static const auto instance = open(std::filesystem::path(kDefaultDataDir));
  if (!instance) return std::unexpected(instance.error());
  return instance->get();
}

const ChineseSegmenter::Whole* ChineseSegmenter::whole() const {
  if (const Whole* w = rep_->whole.load(std::memory_order_acquire)) return w;
  std::call_once(rep_->whole_once, [this] {
    auto loaded = load_whole(rep_->dir);
    if (!loaded) return;  // nullptr from now on: the words without Han characters cut alone
    rep_->whole_kept = std::move(*loaded);
    rep_->whole.store(rep_->whole_kept.get(), std::memory_order_release);
  });
  return rep_->whole.load(std::memory_order_acquire);
}

void ChineseSegmenter::cut(std::string_view text, const SegmenterOptions& options,
                           std::vector<SegmenterWord>& out) const {
  const Whole* w = rep_->whole.load(std::memory_order_acquire);
  bool han = false;
  if (w == nullptr && has_han(text)) {
    han = true;
    w = whole();
  }
  if (w != nullptr) {
    Cutter(w->dict, w->hmm, text, options, out).run();
    return;
  }
  // Without Han characters no word beyond these is met and the model is never asked. With them
  // (the whole list failed to load) the characters the route leaves single stay single.
  SegmenterOptions alone = options;
  if (han) alone.hmm = false;
  Cutter(*rep_->han_free, rep_->no_model, text, alone, out).run();
}

std::uint64_t ChineseSegmenter::word_frequency(std::string_view word) const {
  const Whole* w = has_han(word) ? whole() : rep_->whole.load(std::memory_order_acquire);
  return w != nullptr ? w->dict.frequency(word) : rep_->han_free->frequency(word);
}
std::size_t ChineseSegmenter::dictionary_size() const {
  const Whole* w = whole();
  return w != nullptr ? w->dict.size() : rep_->han_free->size();
}
std::size_t ChineseSegmenter::memory_bytes() const {
  const Whole* w = rep_->whole.load(std::memory_order_acquire);
  if (w != nullptr) return w->dict.memory_bytes() + w->hmm.memory_bytes();
  return rep_->han_free->memory_bytes();
}
bool ChineseSegmenter::whole_list_loaded() const {
  return rep_->whole.load(std::memory_order_acquire) != nullptr;
}

}  // namespace textrix::content_tokenizer
