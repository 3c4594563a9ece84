/*
 * Splits a JSON field's terms between two inner writers while documents are added, and brings them
 * together again when the field is serialized. Both writers receive the same IndexingContext, so
 * the type code inside each key is what tells serialize which recorder a term was written with.
 * The routing in subscribe and index_text must therefore agree with the choice of recorder in
 * serialize.
 */
#include "textrix/src/postings/json_postings_writer.hpp"

#include "textrix/common/panic.hpp"

namespace textrix {

JsonPostingsWriter::JsonPostingsWriter(RecorderKind text_recorder)
    : text_kind_(text_recorder),
      text_writer_(make_postings_writer(text_recorder)),
      non_text_writer_(make_postings_writer(RecorderKind::Basic)) {}

void JsonPostingsWriter::subscribe(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key,
                                   IndexingContext& ctx) {
  non_text_writer_->subscribe(doc, position, key, ctx);
}

void JsonPostingsWriter::index_text(DocId doc, TokenStream& tokens, std::vector<std::uint8_t>& term_buffer,
                                    IndexingContext& ctx, IndexingPosition& position) {
  text_writer_->index_text(doc, tokens, term_buffer, ctx, position);
}

std::uint64_t JsonPostingsWriter::total_tokens() const {
  return text_writer_->total_tokens() + non_text_writer_->total_tokens();
}

std::expected<void, IoError> JsonPostingsWriter::serialize(std::span<const TermAddr> terms,
                                                           std::span<const std::string> ordered_paths,
                                                           const std::optional<DocIdRemap>& remap,
                                                           const IndexingContext& ctx,
                                                           FieldSerializer& serializer) {
  std::vector<std::uint8_t> key;
  std::size_t prefix_len = 0;
  std::optional<std::uint32_t> current_path;
  RecorderBuffers buffers;
  const MemoryArena& keys = ctx.term_index.arena();
  for (const TermAddr& term : terms) {
    // After the field id and the path id: the type code, then the value.
    const std::span<const std::uint8_t> value_bytes = term.key(keys).subspan(8);
    // Terms of one path arrive in a row, so the path part of the key is rebuilt just when the rank
    // changes. The first term differs from the empty optional and so builds it too.
    if (current_path != term.ordered_path) {
      if (term.ordered_path >= ordered_paths.size()) panic("index out of bounds: JSON path index");
      key.clear();
      // The 0x00 pushed after the loop ends the path, so none may remain inside it: the bytes a,
      // 0x00, b become "a0b".
      for (char c : ordered_paths[term.ordered_path])
        key.push_back(c == '\0' ? '0' : static_cast<std::uint8_t>(c));
      key.push_back(0);
      prefix_len = key.size();
      current_path = term.ordered_path;
    }
    // Drops the previous term's type code and value but keeps the path: for path "a" the prefix is
    // two bytes, the letter and its 0x00.
    key.resize(prefix_len);
    // Checked before the first byte is read as the type code below.
    if (value_bytes.empty()) panic("index out of bounds: JSON term without a type code");
    key.insert(key.end(), value_bytes.begin(), value_bytes.end());
    const char code = static_cast<char>(value_bytes[0]);
    if (kJsonTypeCodes.find(code) == std::string_view::npos) panic("Invalid type code in JSON term");
    // The stored record has to be read with the recorder kind that wrote it: text leaves used the
    // field's own, the others Basic.
    const RecorderKind kind = code == 's' ? text_kind_ : RecorderKind::Basic;
    if (auto t = serialize_recorder_term(kind, key, term.value_addr(keys), keys, ctx.postings_arena, remap,
                                         serializer, buffers);
        !t) {
      return t;
    }
  }
  return {};
}

}  // namespace textrix
