/*
 * Collects the occurrences of terms in memory while documents are indexed and later passes them,
 * term by term, to the field serializer. index_text turns each token into a key and calls
 * subscribe, which updates a small recorder stored as the term's value in the hash map; the
 * recorded data itself goes to the postings arena. For fields that keep pairs, index_text also
 * finds listed words standing next to each other and records them in CommonPairPostings, a hash
 * table of its own with recorders in the same postings arena.
 */
#include "textrix/src/postings/postings_writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "textrix/common/log.hpp"
#include "textrix/src/postings/common_pairs.hpp"

namespace textrix {

namespace {

constexpr std::string_view kLogTarget = "textrix::postings::postings_writer";

std::expected<void, IoError> serialize_terms(RecorderKind kind, std::span<const TermAddr> terms,
                                             const std::optional<DocIdRemap>& remap,
                                             const IndexingContext& ctx, FieldSerializer& serializer) {
  RecorderBuffers buffers;  // reused across terms
  const MemoryArena& keys = ctx.term_index.arena();
  for (const TermAddr& term : terms) {
    // The first 4 bytes of a key are the field number and are not written. The recorder is read
    // from the term index's arena, where the key also lives, and its data from the postings arena.
    if (auto t = serialize_recorder_term(kind, term.key(keys).subspan(4), term.value_addr(keys), keys,
                                         ctx.postings_arena, remap, serializer, buffers);
        !t) {
      return t;
    }
  }
  return {};
}

template <class R>
class RecorderPostingsWriter final : public PostingsWriter {
 public:
  explicit RecorderPostingsWriter(RecorderKind kind) : kind_(kind) {}

  void subscribe(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key,
                 IndexingContext& ctx) override {
    // The recorder is handled by value: the callback receives the stored copy, or nothing for a
    // new term, and what it returns is stored in its place.
    const bool stored = ctx.term_index.mutate_or_create<R>(key, [&](std::optional<R> current) {
      R r = current.value_or(R{});
      record_occurrence(r, !current.has_value(), doc, position, ctx.postings_arena);
      return r;
    });
    if (!stored) {
      log_line(LogLevel::warning, kLogTarget,
               fmt::format("A term exceeding the maximum key length ({}>{}) was dropped.", key.size(),
                           SharedArenaHashMap::kMaxKeyLen));
      // A dropped term is left out of the field's total token count.
      return;
    }
    ++total_tokens_;
  }

  std::expected<void, IoError> serialize(std::span<const TermAddr> terms, std::span<const std::string>,
                                         const std::optional<DocIdRemap>& remap, const IndexingContext& ctx,
                                         FieldSerializer& serializer) override {
    return serialize_terms(kind_, terms, remap, ctx, serializer);
  }

  std::uint64_t total_tokens() const override { return total_tokens_; }

 private:
  RecorderKind kind_;
  std::uint64_t total_tokens_ = 0;
};

}  // namespace

// On entry term_buffer holds the key prefix, which is kept for every token and is all that remains
// on return. The position object carries the state from one value of the document to the next.
void PostingsWriter::index_text(DocId doc, TokenStream& tokens, std::vector<std::uint8_t>& term_buffer,
                                IndexingContext& ctx, IndexingPosition& position) {
  const std::size_t prefix = term_buffer.size();
  const std::uint32_t start = position.end_position;
  std::uint32_t end = position.end_position;
  std::uint32_t counted = 0;
  // Pairs are found as the tokens pass: each listed word meets the listed words already seen one
  // position before and one after it, kept for the last few positions. Tokenizers may give a
  // word's parts before the word at an earlier position, so positions can step back a little;
  // nothing is kept for a whole value, whose tokens may number millions.
  bool pairs = pairs_ != nullptr && !pairs_->unordered();
  // Clearing the slots for each value keeps a word from pairing with one left over from an earlier
  // value.
  if (pairs) recent_.fill(ListedAt{});
  while (tokens.advance()) {
    const Token& token = tokens.token();
    if (token.text.size() > MAX_TOKEN_LEN) {
      log_line(
          LogLevel::warning, kLogTarget,
          fmt::format("A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN in the "
                      "documentation for more information.",
                      token.text.size(), MAX_TOKEN_LEN));
      // Later tokens carry their own positions, so the dropped token leaves a gap and its
      // neighbours do not become adjacent.
      continue;
    }
    term_buffer.resize(prefix);
    term_buffer.insert(term_buffer.end(), token.text.begin(), token.text.end());
    const auto token_position = static_cast<std::uint32_t>(token.position);
    // The maximum is needed because positions can step back and because a token may span several
    // positions.
    end = std::max(end, start + token_position + static_cast<std::uint32_t>(token.position_length));
    const std::uint32_t at = start + token_position;
    subscribe(doc, at, term_buffer, ctx);
    ++counted;
    if (!pairs) continue;
    const int id = common_word_id(token.text);
    if (id < 0) continue;
    // A slot holds the listed words of one position (its tag is the position + 1, 0 when empty);
    // a slot taken by a later position means what this token should meet is gone.
    ListedAt& own = recent_[at % kRecentPositions];
    // At position 0 the subtraction wraps, but the index is still in range, and each use of this
    // slot first tests at > 0.
    const ListedAt& before = recent_[(at - 1) % kRecentPositions];
    const ListedAt& after = recent_[(at + 1) % kRecentPositions];
    // For at = 10 the expected tags are 11 for its own slot, 10 for the one before and 12 for the
    // one after. A smaller tag is empty or stale and simply does not match; a larger one has
    // overwritten what was needed.
    if (own.tag > at + 1 || (at > 0 && before.tag > at) || after.tag > at + 2 ||
        (own.tag == at + 1 && own.count == ListedAt::kMax)) {
      // Too far back, or more listed words at one position than any tokenizer here gives: the
      // segment keeps no pairs for the field rather than miss some.
      pairs_->mark_unordered();
      // Only pairs stop here. The remaining tokens are still indexed as terms.
      pairs = false;
      continue;
    }
    // A pair is recorded when the second of its words arrives, in whichever order they come, and
    // at the position of its left word. Words at 4 and 5 give position 4 from either branch.
    if (at > 0 && before.tag == at) {
      for (std::uint32_t i = 0; i < before.count; ++i) pairs_->record(doc, at - 1, before.ids[i], id, ctx);
    }
    if (after.tag == at + 2) {
      for (std::uint32_t i = 0; i < after.count; ++i) pairs_->record(doc, at, id, after.ids[i], ctx);
    }
    // After the checks above, a differing tag can only be an older one, so the slot is taken over
    // and its count starts at 0.
    if (own.tag != at + 1) own = ListedAt{at + 1, {}, 0};
    own.ids[own.count++] = static_cast<std::uint16_t>(id);
  }
  position.num_tokens += counted;
  // The extra 1 leaves a gap between values. Tokens of length 1 at positions 0 and 1 give an end
  // of 2, so the next value starts at 3 and no phrase runs across.
  position.end_position = end + 1;
  term_buffer.resize(prefix);
}

// Sizes start at 256 and double, so they stay powers of two and the mask works. Only codes and
// addresses move; the recorders stay where they are in the arena.
void CommonPairPostings::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.code == 0) continue;
    // Hash and probing have to be the same as in record, or existing pairs would not be found
    // again.
    std::size_t s = (slot.code * 0x9E3779B1u) & mask;
    while (slots_[s].code != 0) s = (s + 1) & mask;
    slots_[s] = slot;
  }
}

void CommonPairPostings::record(DocId doc, std::uint32_t position, int first, int second,
                                IndexingContext& ctx) {
  // Growing at half full guarantees an empty slot, without which the probe below might not end. It
  // also makes the first 256 slots, before the mask is computed from the size.
  if (2 * (len_ + 1) > slots_.size()) grow();
  // Adding 1 keeps code 0 free to mark an empty slot, even for the pair (0, 0). Ids 3 and 5 give
  // 196613 + 1 = 196614. Both ids have to fit in 16 bits.
  const std::uint32_t code =
      ((static_cast<std::uint32_t>(first) << 16) | static_cast<std::uint32_t>(second)) + 1;
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = (code * 0x9E3779B1u) & mask;
  while (slots_[s].code != 0 && slots_[s].code != code) s = (s + 1) & mask;
  MemoryArena& arena = ctx.postings_arena;
  if (slots_[s].code == 0) {
    FreqRecorder r{};
    record_occurrence(r, true, doc, position, arena);
    const Addr at = arena.allocate_space(sizeof(FreqRecorder));
    arena.write(at, r);
    slots_[s] = Slot{code, at};
    ++len_;
    return;
  }
  // This is a copy, so it has to be written back below or the occurrence would be lost.
  FreqRecorder r = arena.read<FreqRecorder>(slots_[s].recorder);
  record_occurrence(r, false, doc, position, arena);
  arena.write(slots_[s].recorder, r);
}

std::expected<void, IoError> CommonPairPostings::serialize(const std::optional<DocIdRemap>& remap,
                                                           const IndexingContext& ctx,
                                                           FieldSerializer& serializer) const {
  std::vector<std::pair<std::string, Addr>> terms;
  terms.reserve(len_);
  for (const Slot& slot : slots_) {
    if (slot.code == 0) continue;
    // Undoes the packing in record: 196614 becomes 196613, with 3 in the high half and 5 in the
    // low half.
    const std::uint32_t code = slot.code - 1;
    std::string key(common_word(static_cast<int>(code >> 16)));
    key += kPairSeparator;
    key += common_word(static_cast<int>(code & 0xFFFF));
    terms.emplace_back(std::move(key), slot.recorder);
  }
  // The table is in hash order, so the keys are sorted by bytes before they are written.
  std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  RecorderBuffers buffers;
  for (const auto& [key, recorder] : terms) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    // The key has no field prefix to cut off, and the postings arena is passed twice because these
    // recorders live there too. The kind has to match the FreqRecorder that record stores.
    if (auto t = serialize_recorder_term(RecorderKind::Freq, bytes, recorder, ctx.postings_arena,
                                         ctx.postings_arena, remap, serializer, buffers);
        !t)
      return t;
  }
  return {};
}

// The values of these terms have to be BasicRecorder objects, since the kind is fixed here and not
// taken from the field.
std::expected<void, IoError> serialize_doc_only_postings(std::span<const TermAddr> terms,
                                                         const std::optional<DocIdRemap>& remap,
                                                         const IndexingContext& ctx,
                                                         FieldSerializer& serializer) {
  return serialize_terms(RecorderKind::Basic, terms, remap, ctx, serializer);
}

// Each kind is paired with its recorder type here, and serialization later relies on that kind to
// read the stored values.
std::unique_ptr<PostingsWriter> make_postings_writer(RecorderKind kind) {
  switch (kind) {
    case RecorderKind::Basic:
      return std::make_unique<RecorderPostingsWriter<BasicRecorder>>(kind);
    case RecorderKind::Freq:
      return std::make_unique<RecorderPostingsWriter<FreqRecorder>>(kind);
    case RecorderKind::Position:
      return std::make_unique<RecorderPostingsWriter<PositionRecorder>>(kind);
  }
  return nullptr;
}

RecorderKind recorder_kind_for(RecordOption record) {
  switch (record) {
    case RecordOption::Basic:
      return RecorderKind::Basic;
    case RecordOption::WithFreqs:
      return RecorderKind::Freq;
    case RecordOption::WithFreqsAndPositions:
      return RecorderKind::Position;
  }
  return RecorderKind::Basic;
}

}  // namespace textrix
