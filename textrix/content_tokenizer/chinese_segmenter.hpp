// ChineseSegmenter: a dictionary-based Chinese word segmenter with a hidden Markov model for
// words absent from the dictionary.
//
// A text is cut into blocks: runs of Han characters and ASCII word characters are segmented,
// every other character (punctuation, white space, other scripts) is a word of its own, except
// that a carriage return followed by a line feed stays one word. Inside a block the segmenter
// builds the graph of every dictionary word starting at each character, takes the most probable
// route through it, and hands runs of single characters that form no dictionary word to the
// hidden Markov model (states begin, middle, end, single), which may join them into words.
//
// The data (a word list with frequencies and the model's start, transition and emission tables)
// is read from the files of the system's Chinese word-segmentation data package at run time.
// Only a text with a Han character meets more than a handful of the list's words: a segmenter
// made by `open` keeps just the words without one until the first such text, and cuts every
// other text as the whole list would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace textrix::content_tokenizer {

// Failure to load the segmenter's data. `message` names the file and the problem.
struct SegmenterError {
  enum class Code { MissingData, CorruptData };
  Code code = Code::MissingData;
  std::string message;

  static SegmenterError missing_data(std::string message) { return {Code::MissingData, std::move(message)}; }
  static SegmenterError corrupt_data(std::string message) { return {Code::CorruptData, std::move(message)}; }
};

// One word of the segmenter's output. `text` is a slice of the input; character indexes count
// Unicode scalar values (an invalid UTF-8 byte counts as one character); ends are exclusive.
struct SegmenterWord {
  std::string_view text;
  std::size_t char_start = 0;
  std::size_t char_end = 0;
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;
  // A fine-grained extra (a dictionary word inside a longer word, or a lettered part of a joined
  // ASCII word): it lies inside the word that follows it in the output.
  bool sub = false;
};

struct SegmenterOptions {
  // Let the hidden Markov model join characters that the dictionary leaves single.
  bool hmm = true;
  // Fine-grained mode: before each word longer than two characters, also yield its two- and
  // three-character dictionary words (left to right; the two-character ones first).
  bool search = true;
  // Keep ASCII words joined by hyphens, dots or underscores ("2024-01-02", "v1.2.3", "foo_bar")
  // as one word instead of cutting at the joiners; in fine-grained mode such a word is preceded by
  // its parts of at least two characters that contain an ASCII letter.
  bool keep_joined_ascii = true;
};

class ChineseSegmenter {
 public:
  // Where the system's data package puts the word list and the model tables.
  static constexpr std::string_view kDefaultDataDir = "/usr/lib/python3/dist-packages/jieba";

  // Loads "dict.txt" and "finalseg/prob_start.py", "finalseg/prob_trans.py",
  // "finalseg/prob_emit.py" from `data_dir`. Fails with MissingData when a file cannot be read
  // and CorruptData when one does not parse.
  static std::expected<std::unique_ptr<ChineseSegmenter>, SegmenterError> load(
      const std::filesystem::path& data_dir);

  // The same segmenter, holding at first only the list's words without a Han character (a few,
  // against the whole list's total): the files are read and checked as `load` checks them, with
  // the same failures, but the whole list and the model are kept from the first text with a Han
  // character on (the first caller loads them, concurrent ones wait). Should the files fail to
  // load then (removed or changed meanwhile), each Han character is a word of its own from then on.
  static std::expected<std::unique_ptr<ChineseSegmenter>, SegmenterError> open(
      const std::filesystem::path& data_dir);

  // The process-wide instance, opened from kDefaultDataDir on the first call; concurrent first
  // callers wait for the one opening. A failure is remembered and returned to every caller.
  // Thread-safe; the instance lives until the process ends.
  static std::expected<const ChineseSegmenter*, SegmenterError> shared();

  ~ChineseSegmenter();
  ChineseSegmenter(const ChineseSegmenter&) = delete;
  ChineseSegmenter& operator=(const ChineseSegmenter&) = delete;

  // Appends the words of `text` to `out` in output order. Read-only; safe to call from many
  // threads at once. The words borrow from `text`.
  void cut(std::string_view text, const SegmenterOptions& options, std::vector<SegmenterWord>& out) const;

  // Frequency of an exact dictionary word, 0 when absent.
  std::uint64_t word_frequency(std::string_view word) const;

  // Words of the whole list (loads it).
  std::size_t dictionary_size() const;
  // Bytes held by the dictionary and model loaded so far (approximate; heap only).
  std::size_t memory_bytes() const;
  // Whether the whole list and the model are held: from the start after `load`, after `open` once
  // a text with a Han character was cut.
  bool whole_list_loaded() const;

 private:
  struct Whole;
  struct Rep;
  explicit ChineseSegmenter(std::unique_ptr<Rep> rep);
  static std::expected<std::unique_ptr<const Whole>, SegmenterError> load_whole(
      const std::filesystem::path& dir);
  // The whole list and model, loading them on the first call after `open`; nullptr when they
  // fail to load.
  const Whole* whole() const;
  std::unique_ptr<Rep> rep_;
};

}  // namespace textrix::content_tokenizer
