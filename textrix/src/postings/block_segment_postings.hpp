// `BlockSegmentPostings`: the block cursor over one term's postings. It decodes one block of up
// to 128 documents (and their term frequencies) at a time and uses the skip entries to jump over
// whole blocks without decoding them.
//
// Invariants: the document array of a loaded block is ascending within its length and holds
// TERMINATED beyond it, so searches never need the length; loading is lazy and idempotent.
//
// Corrupt bytes: a block that cannot be decoded leaves the cursor at its end (TERMINATED) and
// records the error in `error()`; nothing is read past the term's bytes and the process never
// stops. Opening reports the corruption it can see at once as an error value instead.
//
// Moves only forward; owned by one thread. Copying copies the cursor (shared bytes, own arrays).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"
#include "textrix/src/postings/block_decoder.hpp"
#include "textrix/src/postings/doc_id.hpp"
#include "textrix/src/postings/skip_reader.hpp"

namespace textrix {

// Whether term frequencies are in the postings and wanted.
enum class FreqMode : std::uint8_t { None = 0, Skip = 1, Read = 2 };

class BlockSegmentPostings {
 public:
  // `postings`: the term's bytes after the skip data; `skip`: the skip entries (one per full
  // block in `skip_layout`, checked by the caller). Loads the first block. Errors: a corrupt first
  // block (DataCorruption).
  static TextrixResult<BlockSegmentPostings> open(std::uint32_t doc_freq, OwnedBytes postings,
                                                  OwnedBytes skip, RecordOption skip_layout,
                                                  FreqMode freq_mode, BitPacker4x packer = BitPacker4x());

  // The block's documents / term frequencies (the first block_len() entries).
  std::span<const DocId> docs() const { return docs_.output_span(); }
  std::span<const std::uint32_t> freqs() const { return {freqs_.full_output().data(), docs_.output_len()}; }
  DocId doc(std::size_t i) const { return docs_.output(i); }
  std::uint32_t freq(std::size_t i) const { return freqs_.output(i); }
  std::size_t block_len() const { return docs_.output_len(); }
  const std::array<DocId, POSTINGS_BLOCK_LEN>& full_docs() const { return docs_.full_output(); }

  // Moves to the next block and loads it.
  void advance();
  // Steps over blocks whose last document is below `target` (at most TERMINATED), loads the block
  // reached and returns the index of its first document not below `target`.
  std::size_t seek(DocId target);
  // Moves only the skip data until the current block's last document is at or after `target`;
  // decodes nothing. When it moved, the block is marked not loaded (the slots keep the previous
  // block's documents, all below `target`, until the next `seek` loads the new block) and the
  // cached block maximum is forgotten.
  void shallow_seek(DocId target);
  bool loaded() const { return loaded_; }

  std::uint32_t doc_freq() const { return doc_freq_; }
  FreqMode freq_mode() const { return freq_mode_; }
  const SkipReader& skip_reader() const { return skip_; }
  std::uint64_t position_offset() const { return skip_.position_offset(); }
  const BlockInfo& block_info() const { return skip_.block_info(); }
  DocId last_doc_in_block() const { return skip_.last_doc_in_block(); }
  // The block-max score of the current block, once a scorer computed it; cleared when moving.
  std::optional<float> block_max_score_cache;

  // The first decoding failure, if any.
  const std::optional<TextrixError>& error() const { return error_; }

 private:
  BlockSegmentPostings() = default;
  void load_block();
  TextrixResult<void> decode_current();

  BlockDecoder docs_;
  BlockDecoder freqs_;
  SkipReader skip_;
  OwnedBytes data_;
  std::uint32_t doc_freq_ = 0;
  bool loaded_ = false;
  FreqMode freq_mode_ = FreqMode::None;
  std::optional<TextrixError> error_;
};

}  // namespace textrix
