/*
 * Builds the parts of a merged segment from several source segments: field norms, inverted index,
 * fast fields and document store. Each merge takes its sources and the document mapping from the
 * same context; the mapping's order kind tells whether sources are stacked one after another, with
 * or without deletions, or interleaved. The inverted index merge writes the norms first, reads
 * them back, turns the mapping into tables from old to new ids and then joins the sorted term
 * dictionaries field by field. An error ends the merge at once, before the output is closed.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

#include <fmt/format.h>

#include "textrix/columnar/merge/columnar_merge.hpp"
#include "textrix/common/debug_text.hpp"
#include "textrix/src/fastfield/fast_field_file.hpp"
#include "textrix/src/fieldnorm/fieldnorm_table.hpp"
#include "textrix/src/fieldnorm/fieldnorms_writer.hpp"
#include "textrix/src/postings/inverted_index_serializer.hpp"
#include "textrix/src/segment/plugin_merge.hpp"
#include "textrix/src/store/store_merge.hpp"

namespace textrix {
namespace {

// Marks a deleted document in the old-to-new tables. New ids are counted up from 0, so the highest
// 32-bit value is the last they could reach.
constexpr std::uint32_t kNotInMerge = 0xFFFF'FFFF;

TextrixResult<CompositeFileWriter> create_composite(const Directory& dir, const Path& path) {
  auto w = dir.create_writer(path);
  if (!w) return fail(TextrixError::open_write(w.error()));
  return CompositeFileWriter(std::move(*w));
}

bool has_freqs(RecordOption record) { return record != RecordOption::Basic; }

// The token count of a field over the alive documents of one source.
std::uint64_t estimate_total_num_tokens(const SegmentReader& reader, const InvertedIndexReader& inverted,
                                        const std::optional<FieldNormReader>& norms) {
  if (reader.num_docs() == reader.max_doc()) return inverted.total_num_tokens();
  if (norms) {
    // Counts the alive documents per norm id, so each of the 256 ids is decoded once: three
    // documents whose id decodes to 5 add 15. The total is approximate, as one byte cannot tell
    // all token counts apart.
    std::uint64_t counts[256] = {};
    for (std::uint32_t d : reader.doc_ids_alive()) ++counts[norms->fieldnorm_id(d)];
    std::uint64_t total = 0;
    for (int id = 0; id < 256; ++id)
      total += counts[id] * fieldnorm_id_to_count(static_cast<std::uint8_t>(id));
    return total;
  }
  // Without norms the stored total is scaled by the share of alive documents: 1000 tokens with 75
  // of 100 documents alive give 750. An empty source gives 0 instead of a division by zero.
  const double share = reader.max_doc() == 0 ? 0.0
                                             : static_cast<double>(inverted.total_num_tokens()) *
                                                   static_cast<double>(reader.num_docs()) /
                                                   static_cast<double>(reader.max_doc());
  if (!(share > 0)) return 0;
  // As a double this constant is 2^64, and converting a value that large to a 64-bit integer is
  // undefined, so it is capped first.
  if (share >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(share);
}

// A walk over the term dictionaries of one field in several segments, in byte order.
struct TermSource {
  std::uint32_t segment_ord;
  fst::FstStream stream;
  bool done = false;
};

// Writes one norm byte per merged document for every field that keeps norms. A source without
// norms for such a field stops the merge, since its documents would have no byte to put in their
// place.
TextrixResult<void> merge_fieldnorms(const PluginMergeContext& c) {
  auto writer = create_composite(*c.directory, c.target.relative_path(SegmentComponent::FieldNorms));
  if (!writer) return fail(writer.error());
  std::vector<std::uint8_t> buffer;
  buffer.reserve(c.mapping->num_docs);
  const auto& fields = c.schema.fields();
  for (std::uint32_t field = 0; field < fields.size(); ++field) {
    if (!field_keeps_fieldnorms(fields[field].type)) continue;
    std::vector<FieldNormReader> norms;
    for (const auto& reader : c.readers) {
      auto n = reader->fieldnorms().get_field(field);
      if (!n) return fail(n.error());
      if (!*n) {
        return fail(TextrixError::schema_error(fmt::format(
            "Field norm not found for field {}. Was the field set to record norm during indexing?",
            debug_quote(fields[field].name))));
      }
      norms.push_back(std::move(**n));
    }
    buffer.clear();
    // The mapping visits the kept documents in their new order, so a byte's place in the buffer is
    // its document's new id.
    c.mapping->for_each([&](SourceDoc a) { buffer.push_back(norms[a.segment_ord].fieldnorm_id(a.row_id)); });
    if (auto w = writer->write_sub_file(field, buffer); !w) return fail(TextrixError::io(w.error()));
  }
  if (auto w = writer->close(); !w) return fail(TextrixError::io(w.error()));
  return {};
}

// The postings of one source that still hold an alive document of the current term.
struct KeptPostings {
  std::uint32_t segment_ord;
  SegmentPostings cursor;
};

TextrixError corrupt_dictionary() {
  return TextrixError::io(IoError::custom(IoErrorKind::InvalidData, "corrupt term dictionary"));
}

// Buffers reused by every field's merge.
struct MergeScratch {
  std::vector<KeptPostings> kept;
  std::vector<std::uint32_t> positions, deltas;
};

// Writes the union of the terms of `inverted` (one reader per source, in source order) through
// `out`, each term's documents renumbered by `old_to_new` and the deleted ones left out.
TextrixResult<void> merge_field_terms(const PluginMergeContext& c,
                                      const std::vector<std::shared_ptr<const InvertedIndexReader>>& inverted,
                                      RecordOption record,
                                      const std::vector<std::vector<std::uint32_t>>& old_to_new,
                                      bool shuffled, FieldSerializer& out, MergeScratch& scratch) {
  std::vector<KeptPostings>& kept = scratch.kept;
  std::vector<std::uint32_t>& positions = scratch.positions;
  std::vector<std::uint32_t>& deltas = scratch.deltas;
  std::vector<TermSource> sources;
  for (std::uint32_t s = 0; s < inverted.size(); ++s) sources.push_back({s, inverted[s]->terms().range()});
  // Puts each stream on its first key, so that in the loop below a source is either done or has a
  // current key.
  for (TermSource& src : sources) {
    auto more = src.stream.next();
    if (!more)
      return fail(TextrixError::io(IoError::custom(IoErrorKind::InvalidData, "corrupt term dictionary")));
    src.done = !*more;
  }
  for (;;) {
    // The smallest current key, and every source positioned on it (in segment order).
    std::optional<std::string> key;
    for (const TermSource& src : sources) {
      if (src.done) continue;
      const std::string_view k = src.stream.key();
      // Copied because the streams move on before the key is written out. With current keys "ab",
      // "b" and "ab" the key is "ab": the first and third source take part and step forward, the
      // second waits.
      if (!key || k < *key) key = std::string(k);
    }
    if (!key) break;
    // The sources holding the term with at least one alive document, and the merged doc freq.
    kept.clear();
    // The serializer wants the document count before the first document, so it is added up here: a
    // source with 5 documents of which 2 are deleted and one with 4 alive make 7.
    std::uint32_t doc_freq = 0;
    for (TermSource& src : sources) {
      if (src.done || src.stream.key() != *key) continue;
      const std::uint32_t s = src.segment_ord;
      const TermInfo info = inverted[s]->terms().term_info_from_ord(src.stream.output());
      auto cursor = inverted[s]->read_postings_from_terminfo(info, record);
      if (!cursor) return fail(cursor.error());
      std::uint32_t alive = info.doc_freq;
      // The dictionary's count still includes deleted documents, so a source with deletions has
      // its postings counted against the alive set.
      if (const auto& alive_set = c.readers[s]->alive_bitset()) {
        auto counted = cursor->live_doc_freq(*alive_set);
        if (!counted) return fail(counted.error());
        alive = *counted;
      }
      if (alive > 0) {
        kept.push_back({s, std::move(*cursor)});
        doc_freq += alive;
      }
      // Moves on even when the source had nothing alive for the term; otherwise the same key would
      // be found smallest again and the loop would not end.
      auto more = src.stream.next();
      if (!more) return fail(corrupt_dictionary());
      src.done = !*more;
    }
    if (doc_freq == 0) continue;  // every document of the term was deleted
    const auto* key_bytes = reinterpret_cast<const std::uint8_t*>(key->data());
    if (auto r = out.new_term(std::span(key_bytes, key->size()), doc_freq, has_freqs(record)); !r)
      return fail(TextrixError::io(r.error()));
    // Moves a cursor to its next document that the merge keeps; false at the end.
    auto skip_to_kept = [&](KeptPostings& k) {
      // The current document is tested before any step, so a caller must advance after writing one
      // or it would get the same document again.
      for (DocId d = k.cursor.doc(); d != TERMINATED; d = k.cursor.advance()) {
        if (old_to_new[k.segment_ord][d] != kNotInMerge) return true;
      }
      return false;
    };
    auto write_current = [&](KeptPostings& k) -> TextrixResult<void> {
      const std::uint32_t new_doc = old_to_new[k.segment_ord][k.cursor.doc()];
      deltas.clear();
      if (record == RecordOption::WithFreqsAndPositions) {
        if (auto r = k.cursor.positions(positions); !r) return fail(r.error());
        // Positions go out as gaps, the first one counted from 0: 3, 7, 12 become 3, 4, 5.
        std::uint32_t previous = 0;
        for (std::uint32_t position : positions) {
          deltas.push_back(position - previous);
          previous = position;
        }
      }
      out.write_doc(new_doc, has_freqs(record) ? k.cursor.term_freq() : 0, deltas);
      return {};
    };
    if (!shuffled) {
      // Sources follow one another: each one's documents in order.
      for (KeptPostings& k : kept) {
        // New ids rise from one source to the next here, so writing the sources in turn keeps the
        // term's documents in ascending order.
        for (bool more = skip_to_kept(k); more; k.cursor.advance(), more = skip_to_kept(k)) {
          if (auto r = write_current(k); !r) return fail(r.error());
        }
        // The walk ends on TERMINATED; the error is asked for afterwards so that a list broken off
        // by a failed read does not pass for a complete one.
        if (k.cursor.error()) return fail(*k.cursor.error());
      }
    } else {
      // Interleaved: the source whose next document has the smallest new id goes first.
      using Head = std::pair<std::uint32_t, std::size_t>;  // new id, position in `kept`
      // `std::greater` puts the smallest new id on top, and each source has at most one entry. New
      // ids 0, 3 in one source and 1, 2 in another come out as 0, 1, 2, 3. This needs the ids to
      // rise along each cursor, that is, the mapping must keep each source's own order.
      std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (skip_to_kept(kept[i])) heads.push({old_to_new[kept[i].segment_ord][kept[i].cursor.doc()], i});
      }
      while (!heads.empty()) {
        const std::size_t i = heads.top().second;
        heads.pop();
        if (auto r = write_current(kept[i]); !r) return fail(r.error());
        kept[i].cursor.advance();
        if (skip_to_kept(kept[i])) heads.push({old_to_new[kept[i].segment_ord][kept[i].cursor.doc()], i});
      }
      // A source that fails simply stops adding heads, so errors are looked for once the queue is
      // empty.
      for (const KeptPostings& k : kept) {
        if (k.cursor.error()) return fail(*k.cursor.error());
      }
    }
    if (auto r = out.close_term(); !r) return fail(TextrixError::io(r.error()));
  }
  if (auto r = out.close(); !r) return fail(TextrixError::io(r.error()));
  return {};
}

}  // namespace

TextrixResult<void> merge_inverted_index(const PluginMergeContext& c) {
  // The norms file has to be written and closed first, because it is opened again below and the
  // serializer is handed the merged norms of each field.
  if (auto r = merge_fieldnorms(c); !r) return fail(r.error());
  const Directory& dir = *c.directory;
  auto terms = create_composite(dir, c.target.relative_path(SegmentComponent::Terms));
  if (!terms) return fail(terms.error());
  auto idx = create_composite(dir, c.target.relative_path(SegmentComponent::Postings));
  if (!idx) return fail(idx.error());
  auto pos = create_composite(dir, c.target.relative_path(SegmentComponent::Positions));
  if (!pos) return fail(pos.error());
  InvertedIndexSerializer serializer(std::move(*terms), std::move(*idx), std::move(*pos), c.schema);
  auto norms_slice = dir.open_slice(c.target.relative_path(SegmentComponent::FieldNorms));
  if (!norms_slice) return fail(TextrixError::open_read(norms_slice.error()));
  auto merged_norms = FieldNormReaders::open(*norms_slice);
  if (!merged_norms) return fail(merged_norms.error());

  // Old id -> new id per reader; kNotInMerge for deleted documents.
  std::vector<std::vector<std::uint32_t>> old_to_new(c.readers.size());
  // All documents start as deleted, and the mapping then numbers the ones it keeps. Two stacked
  // sources of 3 documents, with document 1 of the first deleted, give the tables {0, none, 1} and
  // {2, 3, 4}.
  for (std::size_t s = 0; s < c.readers.size(); ++s)
    old_to_new[s].assign(c.readers[s]->max_doc(), kNotInMerge);
  std::uint32_t next_id = 0;
  c.mapping->for_each([&](SourceDoc a) { old_to_new[a.segment_ord][a.row_id] = next_id++; });
  const bool shuffled = c.mapping->order_kind == MergeOrderKind::Shuffled;

  const auto& fields = c.schema.fields();
  MergeScratch scratch;
  scratch.positions.reserve(1000);
  scratch.deltas.reserve(512);
  for (std::uint32_t field = 0; field < fields.size(); ++field) {
    if (!fields[field].type.is_indexed()) continue;
    const RecordOption record = postings_record_option(fields[field].type);
    auto field_norms = merged_norms->get_field(field);
    if (!field_norms) return fail(field_norms.error());
    std::vector<std::shared_ptr<const InvertedIndexReader>> inverted;
    std::uint64_t total_tokens = 0;
    // Sources are visited in order and a failure ends the merge, so the place in `inverted` equals
    // the segment ordinal, which `merge_field_terms` relies on to find alive sets and id tables.
    for (std::uint32_t s = 0; s < c.readers.size(); ++s) {
      auto inv = c.readers[s]->inverted_index(field);
      if (!inv) return fail(inv.error());
      auto source_norms = c.readers[s]->fieldnorms().get_field(field);
      if (!source_norms) return fail(source_norms.error());
      total_tokens += estimate_total_num_tokens(*c.readers[s], **inv, *source_norms);
      inverted.push_back(std::move(*inv));
    }
    auto field_serializer = serializer.new_field(field, total_tokens, std::move(*field_norms));
    if (!field_serializer) return fail(TextrixError::io(field_serializer.error()));
    if (auto r = merge_field_terms(c, inverted, record, old_to_new, shuffled, *field_serializer, scratch); !r)
      return fail(r.error());
    if (!field_keeps_pairs(fields[field].type)) continue;
    // The pairs are joined when every source keeps them under this build's list (or has no term
    // in the field); otherwise the merged segment has none and its phrases read positions.
    std::vector<std::shared_ptr<const InvertedIndexReader>> pair_sources;
    for (std::uint32_t s = 0; s < c.readers.size(); ++s) {
      auto pairs = c.readers[s]->pair_index(field);
      if (!pairs) return fail(pairs.error());
      if (*pairs) {
        pair_sources.push_back(std::move(*pairs));
      } else if (!c.readers[s]->postings_composite().open_sub_file(field)) {
        // A source without postings for the field gets an empty index in its place, so later
        // sources keep their ordinal.
        pair_sources.push_back(
            std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(RecordOption::WithFreqs)));
      } else {
        // Leaves the list shorter than the readers, which is how the check after the loop knows to
        // write no pairs.
        break;
      }
    }
    if (pair_sources.size() != c.readers.size()) continue;
    // Fetched a second time because the first one was moved into the field's serializer.
    auto pair_norms = merged_norms->get_field(field);
    if (!pair_norms) return fail(pair_norms.error());
    auto pair_serializer = serializer.new_pair_field(field, total_tokens, std::move(*pair_norms));
    if (!pair_serializer) return fail(TextrixError::io(pair_serializer.error()));
    // Pairs go through the same term merge, but with frequencies only, so no positions are read or
    // written for them.
    if (auto r = merge_field_terms(c, pair_sources, RecordOption::WithFreqs, old_to_new, shuffled,
                                   *pair_serializer, scratch);
        !r)
      return fail(r.error());
  }
  if (auto r = serializer.close(); !r) return fail(TextrixError::io(r.error()));
  return {};
}

TextrixResult<void> merge_fast_fields(const PluginMergeContext& c) {
  std::vector<columnar::RequiredColumn> required;
  for (const FieldEntry& entry : c.schema.fields()) {
    const FieldType& type = entry.type;
    using columnar::ColumnValueType;
    std::optional<ColumnValueType> column;
    switch (type.kind()) {
      case FieldTypeKind::Str:
        if (type.is_fast()) column = ColumnValueType::Str;
        break;
      case FieldTypeKind::Facet:
        // Facets, like tie breakers below, get a column whether or not the type is marked fast.
        column = ColumnValueType::Str;
        break;
      case FieldTypeKind::TieBreaker:
        column = ColumnValueType::I64;
        break;
      case FieldTypeKind::U64:
        if (type.is_fast()) column = ColumnValueType::U64;
        break;
      case FieldTypeKind::I64:
        if (type.is_fast()) column = ColumnValueType::I64;
        break;
      case FieldTypeKind::F64:
        if (type.is_fast()) column = ColumnValueType::F64;
        break;
      case FieldTypeKind::Bool:
        if (type.is_fast()) column = ColumnValueType::Bool;
        break;
      case FieldTypeKind::Date:
        if (type.is_fast()) column = ColumnValueType::DateTime;
        break;
      case FieldTypeKind::Bytes:
        if (type.is_fast()) column = ColumnValueType::Bytes;
        break;
      case FieldTypeKind::IpAddr:
        if (type.is_fast()) column = ColumnValueType::IpAddr;
        break;
      default:
        break;
    }
    if (column) required.push_back({entry.name, *column});
  }
  std::vector<columnar::ColumnarReader> sources;
  for (const auto& reader : c.readers) {
    auto columnar = columnar::ColumnarReader::open(reader->fast_file());
    if (!columnar) return fail(TextrixError::io(columnar.error()));
    sources.push_back(std::move(*columnar));
  }
  columnar::MergeOrder order;
  // Without deletions the columnar merge stacks the sources; with them it wants the rows listed,
  // which the stacked kinds of mapping do not hold: they are listed here for this step alone.
  std::vector<SourceDoc> listed;
  if (c.mapping->order_kind == MergeOrderKind::Stacked) {
    order = columnar::stacked_order(sources);
  } else {
    if (c.mapping->order_kind == MergeOrderKind::StackedFiltered) {
      listed.reserve(c.mapping->num_docs);
      c.mapping->for_each([&](SourceDoc a) { listed.push_back(a); });
    }
    columnar::ShuffledOrder shuffled;
    // The spans do not own their rows: they point into the mapping or into `listed`, which is
    // declared outside this branch because the merge below still reads it.
    shuffled.source_rows = c.mapping->order_kind == MergeOrderKind::Shuffled
                               ? std::span<const SourceDoc>(c.mapping->doc_order)
                               : std::span<const SourceDoc>(listed);
    // One entry per source, null where the mapping has no alive set; the pointers refer to sets
    // held by the mapping.
    for (const auto& alive : c.mapping->reader_alive_sets)
      shuffled.alive_bitsets.push_back(alive ? &*alive : nullptr);
    order = std::move(shuffled);
  }
  auto file = c.directory->create_writer(c.target.relative_path(SegmentComponent::FastFields));
  if (!file) return fail(TextrixError::open_write(file.error()));
  fastfield::DirectorySink sink(*file);
  if (auto r = columnar::merge_columnar(sources, required, order, sink); !r)
    return fail(TextrixError::io(r.error()));
  if (auto r = file->terminate(); !r) return fail(TextrixError::io(r.error()));
  return {};
}

// Hands the stores of all sources to `merge_stores`, each with its document count and its alive
// set or null. The same index picks reader and alive set, so both lists must follow the same
// source order.
TextrixResult<void> merge_store(const PluginMergeContext& c) {
  std::vector<StoreMergeSource> sources;
  for (std::size_t s = 0; s < c.readers.size(); ++s) {
    const auto& alive = c.mapping->reader_alive_sets[s];
    sources.push_back({c.readers[s]->store_file(), c.readers[s]->max_doc(), alive ? &*alive : nullptr});
  }
  MergeDocMapping mapping;
  // A store merge in the sources' own order reads no addresses.
  mapping.trivial = c.mapping->order_kind != MergeOrderKind::Shuffled;
  // Only an interleaved merge needs the old address of each new document. In the stacked kinds the
  // sources' order and their alive sets already decide the result, even with deletions.
  if (!mapping.trivial) {
    mapping.new_to_old.reserve(c.mapping->doc_order.size());
    for (const SourceDoc& a : c.mapping->doc_order) mapping.new_to_old.push_back({a.segment_ord, a.row_id});
  }
  return merge_stores(sources, mapping, *c.directory, c.target.relative_path(SegmentComponent::Store),
                      c.settings.docstore);
}

}  // namespace textrix
