// The postings components of one segment ("fieldnorm", "term", "idx", "pos"), written and read as
// a unit.
//
// `PostingsSegmentWriter` indexes the text and JSON values of documents into an
// `IndexingContext` with the per-field writers and field norms, and writes the four components
// through `serialize_postings`; the segment writer of the indexer does the same among the rest of
// a document's parts. `PostingsSegmentReader` opens the four components and hands out each
// field's dictionary, postings cursors and field norms.
//
// Writers belong to one thread; readers are immutable after opening and may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/directory/composite_file.hpp"
#include "textrix/src/directory/directory.hpp"
#include "textrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "textrix/src/fieldnorm/fieldnorms_writer.hpp"
#include "textrix/src/postings/json_term.hpp"
#include "textrix/src/postings/per_field_postings_writer.hpp"
#include "textrix/src/postings/postings_opening.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/termdict/term_dictionary.hpp"
#include "textrix/src/tokenizer/analyzer.hpp"

namespace textrix {

// "<segment>.fieldnorm", "<segment>.term", "<segment>.idx", "<segment>.pos".
struct PostingsComponentPaths {
  Path fieldnorm, term, idx, pos;
  static PostingsComponentPaths for_segment(std::string_view segment);
};

struct PostingsWriteOptions {
  std::optional<DocIdRemap> remap;
  BitPacker4x packer;
  BlockMaxWeightFactory block_max_weights;  // none: block-max bytes are 0
};

class PostingsSegmentWriter {
 public:
  // `table_capacity`: the term index's initial slots (a power of two is used as is).
  explicit PostingsSegmentWriter(Schema schema, std::size_t table_capacity = 1 << 12);

  // Indexes a text value of text field `field` for document `doc`. Documents come in increasing
  // order, every value of a document before the next document; `end_document` closes each.
  void add_text(DocId doc, std::uint32_t field, Analyzer& analyzer, std::string_view text);
  // Indexes a JSON object value of JSON field `field`. Errors: the SchemaError of an unsupported
  // leaf (nothing of the value is then indexed).
  TextrixResult<void> add_json(DocId doc, std::uint32_t field, Analyzer& analyzer, const OwnedValue& value);
  // Records the field norms (token counts) of the document's text fields and resets its positions.
  void end_document(DocId doc);

  // Writes the four components (new files) for `max_doc` documents. Call once.
  TextrixResult<void> finish(const Directory& directory, const PostingsComponentPaths& paths,
                             std::uint32_t max_doc, const PostingsWriteOptions& options = {});

  const IndexingContext& context() const { return ctx_; }
  const PerFieldPostingsWriter& writers() const { return writers_; }

 private:
  Schema schema_;
  IndexingContext ctx_;
  PerFieldPostingsWriter writers_;
  FieldNormsWriter fieldnorms_;
  std::vector<IndexingPosition> doc_positions_;  // by field, for the current document
  std::vector<bool> doc_touched_;
  std::vector<JsonPathPositions> doc_json_positions_;
  std::vector<std::uint8_t> term_buffer_;
  JsonPathWriter json_path_;
};

class PostingsSegmentReader {
 public:
  static TextrixResult<PostingsSegmentReader> open(const Directory& directory,
                                                   const PostingsComponentPaths& paths, Schema schema);

  // The field's term dictionary (the empty one when the field has no terms).
  TextrixResult<TermDictionary> dictionary(std::uint32_t field) const;
  // The field's postings data and its total token count.
  TextrixResult<FieldPostingsSource> source(std::uint32_t field) const;
  // The cursor of `key` in `field` (dictionary key bytes), or nothing when the term is absent.
  TextrixResult<std::optional<SegmentPostings>> postings(std::uint32_t field, std::string_view key,
                                                         RecordOption requested,
                                                         BitPacker4x packer = BitPacker4x()) const;
  TextrixResult<std::optional<FieldNormReader>> fieldnorms(std::uint32_t field) const;

 private:
  explicit PostingsSegmentReader(Schema schema) : schema_(std::move(schema)) {}

  Schema schema_;
  std::shared_ptr<const CompositeFile> term_, idx_, pos_;
  std::optional<FieldNormReaders> norms_;
};

}  // namespace textrix
