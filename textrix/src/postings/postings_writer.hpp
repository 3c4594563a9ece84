// `PostingsWriter`: the per-field writer of postings while a segment is built. One implementation
// per recorder kind (`make_postings_writer`) and the JSON field's writer (json_postings_writer.hpp).
//
// Calls: `subscribe` and `index_text` for every indexed value of the field, documents in
// increasing id order; `serialize` once when the segment is finished; `total_tokens` at any time.
// Owned by one segment writer on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/src/fieldnorm/doc_id_remap.hpp"
#include "textrix/src/postings/doc_id.hpp"
#include "textrix/src/postings/field_serializer.hpp"
#include "textrix/src/postings/indexing_context.hpp"
#include "textrix/src/postings/recorder.hpp"
#include "textrix/src/tokenizer/token_stream.hpp"
#include "textrix/stacker/addr.hpp"

namespace textrix {

// Tokens longer than this are dropped (with a warning) rather than indexed.
inline constexpr std::size_t MAX_TOKEN_LEN = 65530;

// Per document and field (or JSON path): tokens counted so far and where the next value's
// positions start.
struct IndexingPosition {
  std::uint32_t num_tokens = 0;
  std::uint32_t end_position = 0;
};

// One term of a finished segment, as the serializer receives it. A segment holds millions of
// terms and their sorted list is built while the arenas are full, so an entry is 16 bytes and
// reads its key from the term index's arena rather than holding a view of it.
struct TermAddr {
  Addr record;  // the term's record in the term index: u16 LE key length, key, recorder value
  std::uint32_t field = 0;
  std::uint32_t ordered_path = 0;  // position of the JSON path in the sorted path list; 0 otherwise
  std::uint32_t prefix = 0;        // the first 4 value bytes, big-endian, zero-padded (sort key)

  // The entry of the record whose key is `key` and whose value is at `value_addr` (what the term
  // index's `for_each` and `find` give).
  static Addr record_of(Addr value_addr, std::span<const std::uint8_t> key) {
    return Addr{value_addr.value - static_cast<std::uint32_t>(2 + key.size())};
  }
  // The whole key (field id first) and the recorder value's address.
  std::span<const std::uint8_t> key(const MemoryArena& arena) const {
    const std::uint8_t* r = arena.data(record);
    return {r + 2, static_cast<std::size_t>(r[0]) | (std::size_t{r[1]} << 8)};
  }
  Addr value_addr(const MemoryArena& arena) const {
    return record.offset(static_cast<std::uint32_t>(2 + key(arena).size()));
  }
};
static_assert(sizeof(TermAddr) == 16);

// The pair terms of one field while a segment is built: per pair of listed words, a frequency
// recorder in the postings arena, found through a small table of its own keyed by the two word
// ids. The pairs stay out of the term index: they would enlarge its table (probed at random, so
// resident whole) and pay its hashing of byte keys, for keys two small numbers name.
class CommonPairPostings {
 public:
  // One occurrence of the pair (`first`, `second`) starting at `position` of `doc`.
  void record(DocId doc, std::uint32_t position, int first, int second, IndexingContext& ctx);
  // Writes the pairs, in byte order of their keys "first second", through `serializer`.
  std::expected<void, IoError> serialize(const std::optional<DocIdRemap>& remap, const IndexingContext& ctx,
                                         FieldSerializer& serializer) const;
  std::size_t len() const { return len_; }
  // A value whose token positions stepped back further than the recent positions kept (or put
  // more than four listed words at one position): pairs are found in one pass over the tokens, so
  // the segment keeps none for the field (its phrases read positions) rather than miss some.
  void mark_unordered() { unordered_ = true; }
  bool unordered() const { return unordered_; }
  // The table's bytes (the recorders count with the postings arena).
  std::size_t mem_usage() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    std::uint32_t code = 0;  // (first << 16 | second) + 1; 0 when empty
    Addr recorder;
  };
  void grow();

  std::vector<Slot> slots_;
  std::size_t len_ = 0;
  bool unordered_ = false;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of the term `key` (a full term-index key) at `position` of `doc`.
  // A key over the term index's 65,535-byte limit is dropped with a warning and not counted:
  // cutting it would merge distinct values into one term.
  virtual void subscribe(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key,
                         IndexingContext& ctx) = 0;

  // Writes this field's terms (sorted) through `serializer`; returns the first error.
  virtual std::expected<void, IoError> serialize(std::span<const TermAddr> terms,
                                                 std::span<const std::string> ordered_paths,
                                                 const std::optional<DocIdRemap>& remap,
                                                 const IndexingContext& ctx, FieldSerializer& serializer) = 0;

  // Turns every token of `tokens` into a term: `term_buffer` holds the key prefix on entry and is
  // restored to it. Tokens over MAX_TOKEN_LEN bytes are dropped with a warning. Afterwards
  // `position.num_tokens` has grown by the tokens counted and `position.end_position` lies one past
  // the value's last position (a gap between two values of one field).
  virtual void index_text(DocId doc, TokenStream& tokens, std::vector<std::uint8_t>& term_buffer,
                          IndexingContext& ctx, IndexingPosition& position);

  virtual std::uint64_t total_tokens() const = 0;

  // Where `index_text` records this field's pairs of adjacent common words (common_pairs.hpp);
  // nowhere by default. Not owned.
  void set_pairs(CommonPairPostings* pairs) { pairs_ = pairs; }

 private:
  // The listed words of one recent position.
  struct ListedAt {
    static constexpr std::uint32_t kMax = 4;
    std::uint32_t tag = 0;  // the position + 1; 0 when empty
    std::uint16_t ids[kMax] = {};
    std::uint32_t count = 0;
  };
  static constexpr std::uint32_t kRecentPositions = 64;

  CommonPairPostings* pairs_ = nullptr;
  std::array<ListedAt, kRecentPositions> recent_{};  // by position modulo their count
};

// The document-only recorder and the per-document position state under the names the indexing
// side also uses for them.
using DocOnlyRecorder = BasicRecorder;
using PositionCursor = IndexingPosition;

// Writes `terms` recorded with the document-only recorder: each term with document frequency 0
// and no frequencies, its documents mapped through `remap` (and sorted again) when given. Returns
// the first error of opening or closing a term; the terms after it are not written.
std::expected<void, IoError> serialize_doc_only_postings(std::span<const TermAddr> terms,
                                                         const std::optional<DocIdRemap>& remap,
                                                         const IndexingContext& ctx,
                                                         FieldSerializer& serializer);

// The writer of a non-JSON field with the given recorder.
std::unique_ptr<PostingsWriter> make_postings_writer(RecorderKind kind);

// The recorder a text field's record option asks for.
RecorderKind recorder_kind_for(RecordOption record);

}  // namespace textrix
