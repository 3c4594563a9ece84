// `serialize_postings`: the whole postings side of finishing a segment.
//
// Order: pad and write the field norms (the "fieldnorm" component), reopen that component through
// the directory, sort the JSON paths, sort every term of the term index by (field, path rank,
// value bytes), then for each field with terms in field order write its terms through a field
// serializer (with the field's norms for block-max data), and close the inverted-index
// serializer. Fields without terms get no sections.
//
// Errors: the first write error (as IoError) or the reopening error; the segment is then not
// produced. Fatal: term keys too short for their field, fields beyond the schema (the segment
// writer never builds such keys). Runs on the segment writer's thread.
#pragma once

#include <cstdint>
#include <optional>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/directory/composite_file.hpp"
#include "textrix/src/directory/directory.hpp"
#include "textrix/src/fieldnorm/doc_id_remap.hpp"
#include "textrix/src/fieldnorm/fieldnorms_writer.hpp"
#include "textrix/src/postings/indexing_context.hpp"
#include "textrix/src/postings/inverted_index_serializer.hpp"
#include "textrix/src/postings/per_field_postings_writer.hpp"
#include "textrix/src/schema/schema.hpp"

namespace textrix {

struct SerializePostingsInputs {
  // Its term table is released once the terms are sorted: writing the segment is its last use,
  // and the table's slots would otherwise sit beside the sorted list at the writer's peak.
  IndexingContext* ctx = nullptr;
  PerFieldPostingsWriter* writers = nullptr;
  FieldNormsWriter* fieldnorms = nullptr;
  std::uint32_t max_doc = 0;
  const Schema* schema = nullptr;
  const Directory* directory = nullptr;  // where the "fieldnorm" component is reopened
  Path fieldnorm_path;
  std::optional<DocIdRemap> remap;
};

TextrixResult<void> serialize_postings(const SerializePostingsInputs& in,
                                       CompositeFileWriter fieldnorm_writer,
                                       InvertedIndexSerializer& serializer);

// The sorted terms of a finished term index, as `serialize_postings` hands them to the writers.
// `ordered_paths` receives the sorted JSON paths (a term's `ordered_path` indexes it).
std::vector<TermAddr> sorted_term_addrs(const IndexingContext& ctx, const Schema& schema,
                                        std::vector<std::string>& ordered_paths);

}  // namespace textrix
