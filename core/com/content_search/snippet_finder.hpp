// SnippetFinder: where a content search's match lies in a file's indexed text, for its snippet.
//
// The indexed modes match words, not the typed text: a phrase across a line break or several
// spaces, "UTF-8" inside "en_US.UTF-8", "paquet" but not "paquets". So the finder cuts the text
// into words with the body's own analyzer and looks for the match as the query does, marking the
// whole words matched (a phrase as one hit from its first word to its last):
//   "regular", "prefix"  each positive operand's phrase at consecutive word positions (the last
//                        word only begun in "prefix")
//   "fuzzy"              each word of each operand: the first word within the distance
//   "regex"              each operand: the first word the pattern matches whole
// It does not cut the whole text: a caseless scan for the words of each phrase (or the pattern)
// finds the places worth a look, where all of a phrase's words stand close together and none is
// the inside of a longer word, and only a window of a few hundred bytes around each is cut into
// words. A text where no window shows the match (a word written decomposed, a phrase spread over
// many blanks, "fuzzy") is cut piece by piece from its start until a piece shows one.
// The linear modes match the text itself: their patterns mark what they match, as typed.
//
// A finder is built once per search and shared read-only by the threads that build rows; each
// thread finds with its own Scratch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/com/content/content_index.hpp"
#include "core/com/content_search/snippets.hpp"
#include "core/records/space_map_records.hpp"
#include "textrix/src/search/searcher.hpp"

namespace vandrelle::com::content_search {

class SnippetFinder {
 public:
  // The finder of `request`'s search over `index`. Not usable (no row gets a snippet) for a mode
  // without one; a pattern the scanner refuses only leaves the rows without their snippets.
  static SnippetFinder make(const records::ContentSearchReqJson& request, const content::ContentIndex& index);

  bool usable() const;

  // The working state of one thread: the analyzer's copy and the scanners' spaces.
  class Scratch {
   public:
    Scratch(Scratch&&) noexcept;
    Scratch& operator=(Scratch&&) noexcept;
    ~Scratch();

   private:
    friend class SnippetFinder;
    Scratch();
    struct Rep;
    std::unique_ptr<Rep> rep_;
  };
  Scratch make_scratch() const;

  // The hits of `text`: one per operand found (per word in "fuzzy"), in operand order, each a
  // byte range of whole words of the text. Empty when nothing is found.
  std::vector<TextHit> find(std::string_view text, Scratch& scratch) const;

  // What the looks into the heads of one text have found so far: a longer head of the same text
  // is then scanned only from a little before where the last one ended, keeping what was found.
  // One per text; a new one starts from the text's start.
  class HeadProgress {
   public:
    HeadProgress();
    HeadProgress(HeadProgress&&) noexcept;
    HeadProgress& operator=(HeadProgress&&) noexcept;
    ~HeadProgress();
    struct Rep;

   private:
    friend class SnippetFinder;
    std::unique_ptr<Rep> rep_;
  };

  // The hits of a long text from its first bytes `head` alone, when the rest cannot change them
  // or the snippet of `radius` bytes around them: every operand is found before the head's last
  // blank, each far enough from it. Nothing when more of the text is needed (the linear modes
  // always need all of it, as a pattern may match across any cut). `full_len` is the whole
  // text's length; a head that holds all of it is found as `find` finds it. The heads passed
  // with one `progress` must be ever longer heads of one text.
  std::optional<std::vector<TextHit>> find_in_head(std::string_view head, std::uint64_t full_len,
                                                   std::uint64_t radius, Scratch& scratch,
                                                   HeadProgress& progress) const;

  // Where a search of one phrase (or prefix phrase) first matches document `address`: the token
  // position of the phrase's first word, read from the body's postings. Nothing for other
  // searches (several operands, fuzzy, regex, the linear modes), a prefix whose last word is
  // found only past the words the query tries, or a failed read.
  std::optional<std::uint32_t> first_position(const textrix::Searcher& searcher, textrix::DocAddress address,
                                              textrix::Field body) const;

  // The hits of a long text from `window` alone, its bytes from offset `start` of a text of
  // `full_len` bytes, when every operand is found in it with its snippet of `radius` bytes: the
  // window's edges are cut at blanks first, and the hits are in that cut window, [from, to) of
  // `window`, so that build_snippet over it writes what it writes over the whole text. Nothing
  // when the window does not show them all.
  struct WindowHits {
    std::size_t from = 0;
    std::size_t to = 0;
    std::vector<TextHit> hits;
  };
  std::optional<WindowHits> find_in_window(std::string_view window, std::uint64_t start,
                                           std::uint64_t full_len, std::uint64_t radius,
                                           Scratch& scratch) const;

  SnippetFinder(SnippetFinder&&) noexcept;
  SnippetFinder& operator=(SnippetFinder&&) noexcept;
  ~SnippetFinder();

 private:
  SnippetFinder();
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::com::content_search
