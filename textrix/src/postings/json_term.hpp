// JSON field terms: walking a JSON value into terms of its path, a type code and the value.
//
// Paths are the object keys from the field's root to the leaf joined with 0x01 (a "." inside a key
// also becomes 0x01 when the field expands dots); arrays add nothing to the path. A key holding a
// 0x00 byte hides its whole value; null and non-finite floats produce nothing.
//
// Leaf encodings (type code, value bytes; numbers big-endian so byte order is numeric order):
//   text      "s"  each token of the field's analyzer
//   integer   "i"  (value as i64) XOR 2^63, for values up to i64 max; "u" the u64 above that
//   float     "f"  order-preserving f64 bits when fractional or out of the integer ranges; whole
//                  floats are indexed as the integer they equal ("i", or "u" above 2^63)
//   date      "d"  (whole seconds, truncated toward zero) XOR 2^63
//   boolean   "o"  1 or 0
// Facets, bytes, IP addresses, pre-tokenized strings and custom values are not supported inside a
// JSON value: the value is refused as a whole with a SchemaError naming the kind, and nothing of it
// is indexed (the document's other fields are the caller's business).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "textrix/common/json_path_writer.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/src/postings/indexing_context.hpp"
#include "textrix/src/postings/postings_writer.hpp"
#include "textrix/src/schema/owned_value.hpp"
#include "textrix/src/tokenizer/analyzer.hpp"

namespace textrix {

// Value bytes of the non-text encodings (8 bytes big-endian each).
std::uint64_t json_i64_term_value(std::int64_t v);
std::uint64_t json_f64_term_value(double v);
std::uint64_t json_date_term_value(std::int64_t nanos_since_epoch);

// Per document: the positions of each JSON path (by unordered path id).
using JsonPathPositions = std::unordered_map<std::uint32_t, IndexingPosition>;

// Indexes one JSON object value of a field. `term_buffer` holds the field id (4 bytes) and is
// restored to it; `path` stands at the field's root and is restored to it.
// Errors: SchemaError "not implemented: ..." for an unsupported leaf kind (see above).
TextrixResult<void> index_json_value(DocId doc, const OwnedValue& value, Analyzer& analyzer,
                                     std::vector<std::uint8_t>& term_buffer, JsonPathWriter& path,
                                     PostingsWriter& writer, IndexingContext& ctx,
                                     JsonPathPositions& positions);

}  // namespace textrix
