/*
 * Writes and reads the four postings components of a segment. While indexing, each value is turned
 * into term keys that start with the field number, and the per-field writers record them in one
 * shared indexing context; end_document must follow the last value of each document so that its
 * norms are recorded and its positions reset. finish then hands the accumulated state to
 * serialize_postings. On the reading side, open loads all components, and a lookup goes from the
 * field's dictionary to its postings source to a cursor.
 */
#include "textrix/src/postings/postings_segment.hpp"

#include "textrix/src/postings/serialize_postings.hpp"

namespace textrix {
namespace {

// Big-endian order makes the keys of different fields compare by bytes as their numbers do: field
// 1 gives 0, 0, 0, 1 and field 256 gives 0, 0, 1, 0. The width of 4 bytes is relied on when terms
// are serialized, where this prefix is cut off.
void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TextrixResult<CompositeFileWriter> create(const Directory& dir, const Path& path) {
  auto w = dir.create_writer(path);
  if (!w) return fail(TextrixError::open_write(w.error()));
  return CompositeFileWriter(std::move(*w));
}

TextrixResult<std::shared_ptr<const CompositeFile>> open_composite_at(const Directory& dir,
                                                                      const Path& path) {
  auto slice = dir.open_slice(path);
  if (!slice) return fail(TextrixError::open_read(slice.error()));
  return CompositeFile::open_or_error(*slice);
}

}  // namespace

PostingsComponentPaths PostingsComponentPaths::for_segment(std::string_view segment) {
  const std::string s(segment);
  // The order has to match the declaration order of the members, since this is aggregate
  // initialization.
  return {s + ".fieldnorm", s + ".term", s + ".idx", s + ".pos"};
}

// The later members are built from schema_ and not from the parameter, which has been moved from
// by then. This depends on schema_ being declared first in the class.
PostingsSegmentWriter::PostingsSegmentWriter(Schema schema, std::size_t table_capacity)
    : schema_(std::move(schema)),
      ctx_(table_capacity),
      writers_(schema_),
      fieldnorms_(schema_),
      doc_positions_(schema_.num_fields()),
      doc_touched_(schema_.num_fields(), false),
      doc_json_positions_(schema_.num_fields()) {}

void PostingsSegmentWriter::add_text(DocId doc, std::uint32_t field, Analyzer& analyzer,
                                     std::string_view text) {
  term_buffer_.clear();
  put_u32_be(term_buffer_, field);
  auto stream = analyzer.token_stream(text);
  // The field's position is carried from one value to the next within a document, so a second
  // value continues after the first instead of starting at 0 again.
  writers_.get(field).index_text(doc, *stream, term_buffer_, ctx_, doc_positions_[field]);
  // Set for an empty text too, so such a field still gets a norm, with a count of 0.
  doc_touched_[field] = true;
}

// Unlike add_text this does not mark the field as touched, so JSON values alone cause no norm to
// be recorded. Positions are kept in a separate per-field object.
TextrixResult<void> PostingsSegmentWriter::add_json(DocId doc, std::uint32_t field, Analyzer& analyzer,
                                                    const OwnedValue& value) {
  term_buffer_.clear();
  put_u32_be(term_buffer_, field);
  json_path_.clear();
  const JsonObjectOptions* options = schema_.get_field_entry(Field{field}).type.json_object_options();
  json_path_.set_expand_dots(options != nullptr && options->expand_dots_enabled);
  return index_json_value(doc, value, analyzer, term_buffer_, json_path_, writers_.get(field), ctx_,
                          doc_json_positions_[field]);
}

void PostingsSegmentWriter::end_document(DocId doc) {
  // Every field is reset, touched or not. Without this the next document would carry on from the
  // positions and token counts of this one.
  for (std::uint32_t field = 0; field < doc_positions_.size(); ++field) {
    if (doc_touched_[field]) fieldnorms_.record(doc, field, doc_positions_[field].num_tokens);
    doc_positions_[field] = IndexingPosition{};
    doc_touched_[field] = false;
    doc_json_positions_[field].clear();
  }
}

TextrixResult<void> PostingsSegmentWriter::finish(const Directory& directory,
                                                  const PostingsComponentPaths& paths, std::uint32_t max_doc,
                                                  const PostingsWriteOptions& options) {
  // All four files are created before anything is serialized, so a path that cannot be written is
  // reported before that work begins.
  auto fieldnorm = create(directory, paths.fieldnorm);
  if (!fieldnorm) return fail(fieldnorm.error());
  auto term = create(directory, paths.term);
  if (!term) return fail(term.error());
  auto idx = create(directory, paths.idx);
  if (!idx) return fail(idx.error());
  auto pos = create(directory, paths.pos);
  if (!pos) return fail(pos.error());
  InvertedIndexSerializer serializer(std::move(*term), std::move(*idx), std::move(*pos), schema_);
  serializer.set_packer(options.packer);
  if (options.block_max_weights) serializer.set_block_max_weights(options.block_max_weights);
  SerializePostingsInputs in;
  // The inputs only borrow the writer's state, which has to stay in place until serialize_postings
  // returns.
  in.ctx = &ctx_;
  in.writers = &writers_;
  in.fieldnorms = &fieldnorms_;
  in.max_doc = max_doc;
  in.schema = &schema_;
  in.directory = &directory;
  in.fieldnorm_path = paths.fieldnorm;
  in.remap = options.remap;
  return serialize_postings(in, std::move(*fieldnorm), serializer);
}

TextrixResult<PostingsSegmentReader> PostingsSegmentReader::open(const Directory& directory,
                                                                 const PostingsComponentPaths& paths,
                                                                 Schema schema) {
  PostingsSegmentReader r(std::move(schema));
  auto term = open_composite_at(directory, paths.term);
  if (!term) return fail(term.error());
  auto idx = open_composite_at(directory, paths.idx);
  if (!idx) return fail(idx.error());
  auto pos = open_composite_at(directory, paths.pos);
  if (!pos) return fail(pos.error());
  auto slice = directory.open_slice(paths.fieldnorm);
  if (!slice) return fail(TextrixError::open_read(slice.error()));
  auto norms = FieldNormReaders::open(*slice);
  if (!norms) return fail(norms.error());
  // The members are filled only once every component has opened. The other methods dereference
  // them without a check and rely on this.
  r.term_ = std::move(*term);
  r.idx_ = std::move(*idx);
  r.pos_ = std::move(*pos);
  r.norms_ = std::move(*norms);
  return r;
}

// The dictionary is opened anew on each call, so a caller with many lookups in one field does
// better to keep the result.
TextrixResult<TermDictionary> PostingsSegmentReader::dictionary(std::uint32_t field) const {
  const std::optional<FileSlice> slice = term_->open_sub_file(field);
  if (!slice) return TermDictionary::empty();
  auto dict = TermDictionary::open(*slice);
  if (!dict) return fail(TextrixError::io(dict.error()));
  return std::move(*dict);
}

TextrixResult<FieldPostingsSource> PostingsSegmentReader::source(std::uint32_t field) const {
  return open_field_postings_source(*idx_, *pos_, field,
                                    postings_record_option(schema_.get_field_entry(Field{field}).type));
}

TextrixResult<std::optional<SegmentPostings>> PostingsSegmentReader::postings(std::uint32_t field,
                                                                              std::string_view key,
                                                                              RecordOption requested,
                                                                              BitPacker4x packer) const {
  // The key is given without the 4-byte field prefix used during indexing, as the field already
  // selects the dictionary.
  auto dict = dictionary(field);
  if (!dict) return fail(dict.error());
  auto info = dict->get(key);
  if (!info) return fail(TextrixError::io(info.error()));
  if (!info->has_value()) return std::optional<SegmentPostings>();
  auto src = source(field);
  if (!src) return fail(src.error());
  // The outer dereference unwraps the result, the inner one the optional that tells whether the
  // term exists.
  auto cursor = read_postings_from_terminfo(*src, **info, requested, packer);
  if (!cursor) return fail(cursor.error());
  return std::optional<SegmentPostings>(std::move(*cursor));
}

TextrixResult<std::optional<FieldNormReader>> PostingsSegmentReader::fieldnorms(std::uint32_t field) const {
  return norms_->get_field(field);
}

}  // namespace textrix
