// The term dictionary of one indexed field of a segment: an FST from each term key (the term
// bytes after the type code) to its ordinal, followed by the term-info store.
//
// File layout: FST bytes, term-info store (S bytes), u64 LE S, u32 LE FST dictionary version
// (1), u32 LE dictionary kind (1 = Fst). The empty dictionary (`build_term_dictionary_in_memory`)
// has no kind marker.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/fst/automaton.hpp"
#include "textrix/fst/fst_map.hpp"
#include "textrix/fst/fst_stream.hpp"
#include "textrix/fst/key_bound.hpp"
#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/src/termdict/term_info.hpp"
#include "textrix/src/termdict/term_info_store.hpp"

namespace textrix {

// The kinds of term dictionary a file may announce; this build reads and writes only kFst.
enum class DictionaryKind : std::uint32_t { kFst = 1, kSSTable = 2 };

inline constexpr std::uint32_t kFstDictionaryVersion = 1;

// Immutable after opening; lookups and streams may run from several threads at once.
class TermDictionary {
 public:
  // Opens a field's dictionary file (`open_fst_termdict`). Errors (all `IoError`):
  //   UnexpectedEof "failed to fill whole buffer" for a file too short for its trailers;
  //   Other "Unsupported dictionary type, compiled textrix with Fst, but got SSTable" (kind 2),
  //   Other "Unsupported dictionary type, found {}" (any other kind),
  //   Other "Unsupported fst version, expected 1, found {}",
  //   InvalidData "Fst data is corrupted: Fst(...)" for FST bytes that fail validation,
  //   the store's errors, and read failures of the slice.
  static std::expected<TermDictionary, IoError> open(const FileSlice& slice);

  // Opens bytes that carry no kind marker (FST, store, u64 S, u32 version), as the empty
  // dictionary does. Same errors as `open` minus the kind checks.
  static std::expected<TermDictionary, IoError> open_without_kind(const FileSlice& slice);

  // The shared empty dictionary, built on first use.
  static const TermDictionary& empty();

  std::uint64_t num_terms() const { return store_.num_terms(); }

  // The ordinal of `key`, nullopt when absent. Errors: InvalidData for corrupt FST nodes.
  std::expected<std::optional<std::uint64_t>, IoError> term_ord(std::string_view key) const;
  // The `TermInfo` of an ordinal below `num_terms()` (others stop the process).
  TermInfo term_info_from_ord(std::uint64_t ord) const { return store_.get(ord); }
  // `term_info_from_ord(term_ord(key))`.
  std::expected<std::optional<TermInfo>, IoError> get(std::string_view key) const;

  // Ordered streams of (key, ordinal): a key range, optionally filtered by an automaton that
  // must outlive the stream. Stream errors are `fst::FstError` values (corrupt nodes).
  fst::FstStream range(fst::KeyBound lower = fst::KeyBound::unbounded(),
                       fst::KeyBound upper = fst::KeyBound::unbounded(),
                       const fst::Automaton* automaton = nullptr) const {
    return fst_.range(std::move(lower), std::move(upper), automaton);
  }
  fst::FstStream search(const fst::Automaton& automaton) const { return fst_.range({}, {}, &automaton); }

  const fst::FstMap& fst() const { return fst_; }

 private:
  TermDictionary(fst::FstMap fst, TermInfoStore store) : fst_(std::move(fst)), store_(std::move(store)) {}
  fst::FstMap fst_;
  TermInfoStore store_;
};

// The bytes of the dictionary without terms: an empty FST, then u64 0, u64 0 (no blocks, no
// terms), u64 16 (store length) and u32 1 (version); no kind marker.
std::vector<std::uint8_t> build_term_dictionary_in_memory();

// The error for FST bytes that fail validation or walking: InvalidData "Fst data is corrupted: "
// followed by the FST error's debug form.
IoError fst_corrupted(const fst::FstError& error);

}  // namespace textrix
