// `JsonPostingsWriter`: the postings writer of a "json_object" field. Its text leaves go to a text
// writer with the field's recorder (basic, freq or position) and their own token counter; its
// other leaves (numbers, dates, booleans) go to a basic writer and a second counter.
//
// At serialization, term keys (field id, unordered path id, type code, value) become dictionary
// keys: the path bytes with every 0x00 replaced by "0", one 0x00, the type code and the value.
// Terms arrive sorted by the path's rank in the sorted path list, then by value bytes, so the
// dictionary receives strictly increasing keys.
#pragma once

#include <memory>

#include "textrix/src/postings/postings_writer.hpp"

namespace textrix {

// The type codes a JSON term may carry.
inline constexpr std::string_view kJsonTypeCodes = "bcdfhijopsu";

class JsonPostingsWriter final : public PostingsWriter {
 public:
  explicit JsonPostingsWriter(RecorderKind text_recorder);

  // Non-text leaves: one term each, recorded with the basic recorder.
  void subscribe(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key,
                 IndexingContext& ctx) override;
  // Text leaves: through the text writer (its own counter).
  void index_text(DocId doc, TokenStream& tokens, std::vector<std::uint8_t>& term_buffer,
                  IndexingContext& ctx, IndexingPosition& position) override;
  // Fatal: a path index outside `ordered_paths`, an empty value, or a type code outside
  // kJsonTypeCodes ("Invalid type code in JSON term"); none can come from this writer's terms.
  std::expected<void, IoError> serialize(std::span<const TermAddr> terms,
                                         std::span<const std::string> ordered_paths,
                                         const std::optional<DocIdRemap>& remap, const IndexingContext& ctx,
                                         FieldSerializer& serializer) override;
  // Text tokens and non-text terms together.
  std::uint64_t total_tokens() const override;

 private:
  RecorderKind text_kind_;
  std::unique_ptr<PostingsWriter> text_writer_;
  std::unique_ptr<PostingsWriter> non_text_writer_;
};

}  // namespace textrix
