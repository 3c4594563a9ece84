#include "textrix/src/postings/postings_writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "textrix/common/log.hpp"
#include "textrix/common/panic.hpp"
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
    const bool stored = ctx.term_index.mutate_or_create<R>(key, [&](std::optional<R> current) {
      R r = current.value_or(R{});
      record_occurrence(r, !current.has_value(), doc, position, ctx.postings_arena);
      return r;
    });
    if (!stored) {
      log_line(LogLevel::warning, kLogTarget,
               fmt::format("A term exceeding the maximum key length ({}>{}) was dropped.", key.size(),
                           SharedArenaHashMap::kMaxKeyLen));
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

void PostingsWriter::index_text(DocId doc, TokenStream& tokens, std::vector<std::uint8_t>& term_buffer,
                                IndexingContext& ctx, IndexingPosition& position) {
  const std::size_t prefix = term_buffer.size();
  const std::uint32_t start = position.end_position;
  std::uint32_t end = position.end_position;
  std::uint32_t counted = 0;
  common_.clear();
  while (tokens.advance()) {
    const Token& token = tokens.token();
    if (token.text.size() > MAX_TOKEN_LEN) {
      log_line(
          LogLevel::warning, kLogTarget,
          fmt::format("A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN in the "
                      "documentation for more information.",
                      token.text.size(), MAX_TOKEN_LEN));
      continue;
    }
    term_buffer.resize(prefix);
    term_buffer.insert(term_buffer.end(), token.text.begin(), token.text.end());
    const auto token_position = static_cast<std::uint32_t>(token.position);
    end = std::max(end, start + token_position + static_cast<std::uint32_t>(token.position_length));
    subscribe(doc, start + token_position, term_buffer, ctx);
    ++counted;
    if (pair_writer_ != nullptr) {
      const int id = common_word_id(token.text);
      if (id >= 0) common_.emplace_back(start + token_position, id);
    }
  }
  position.num_tokens += counted;
  position.end_position = end + 1;
  term_buffer.resize(prefix);
  if (common_.size() >= 2) index_pairs(doc, std::span(term_buffer).first(prefix), ctx);
}

void PostingsWriter::index_pairs(DocId doc, std::span<const std::uint8_t> field_prefix,
                                 IndexingContext& ctx) {
  // Tokenizers give positions in order, but several tokens may share one (and nothing forbids a
  // step back), so every listed word at p meets every listed word at p + 1, whatever the order.
  if (!std::is_sorted(common_.begin(), common_.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; })) {
    std::stable_sort(common_.begin(), common_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  if (field_prefix.size() != 4) panic("a pair key is built on a field id of 4 bytes");
  std::size_t next = 0;  // the first entry at a position past the current one's
  for (std::size_t i = 0; i < common_.size(); ++i) {
    const std::uint32_t at = common_[i].first;
    while (next < common_.size() && common_[next].first <= at) ++next;
    for (std::size_t j = next; j < common_.size() && common_[j].first == at + 1; ++j) {
      pair_key_.assign(field_prefix.begin(), field_prefix.end());
      pair_key_[0] |= static_cast<std::uint8_t>(kPairKeyFieldBit >> 24);
      const std::string_view first = common_word(common_[i].second);
      const std::string_view second = common_word(common_[j].second);
      pair_key_.insert(pair_key_.end(), first.begin(), first.end());
      pair_key_.push_back(static_cast<std::uint8_t>(kPairSeparator));
      pair_key_.insert(pair_key_.end(), second.begin(), second.end());
      pair_writer_->subscribe(doc, at, pair_key_, ctx);
    }
  }
}

std::expected<void, IoError> serialize_doc_only_postings(std::span<const TermAddr> terms,
                                                         const std::optional<DocIdRemap>& remap,
                                                         const IndexingContext& ctx,
                                                         FieldSerializer& serializer) {
  return serialize_terms(RecorderKind::Basic, terms, remap, ctx, serializer);
}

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
