/*
 * Builds the files of one segment from the documents added to it. Documents go one at a time to
 * the postings, field norms, fast fields, store and plugins, which all know a document by the same
 * id, its place in the order of addition. Most of the index data stays in memory until
 * finalization, which works out the final document order once, hands it to each component and
 * answers the opstamps in that order. The state lives in one `Rep`, with a term buffer and JSON
 * path that are reused from value to value, so calls on one writer must not overlap. Finalization
 * moves parts out of that state and therefore comes last, once.
 */
#include "textrix/src/index/segment_writer.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "textrix/src/fastfield/fast_field_file.hpp"
#include "textrix/src/fastfield/fast_fields_writer.hpp"
#include "textrix/src/postings/json_term.hpp"
#include "textrix/src/postings/serialize_postings.hpp"
#include "textrix/src/query/bm25.hpp"
#include "textrix/src/schema/term.hpp"
#include "textrix/src/store/store_plugin_writer.hpp"
#include "textrix/src/tokenizer/facet_token_stream.hpp"
#include "textrix/src/tokenizer/pre_tokenized_stream.hpp"

namespace textrix {
namespace {

// Each full postings block records its best document under the segment's own BM25 weight of the
// term, so block-max WAND can skip blocks at search time.
BlockMaxWeightFactory bm25_block_max_weights() {
  // The factory runs once the term's document count and the average field length are known, so the
  // norm table belongs to exactly those three arguments. The optional is filled on each call here.
  return [](std::uint32_t doc_freq, std::uint32_t num_docs,
            float average) -> std::optional<BlockMaxNormalization> {
    const Bm25Weight w = Bm25Weight::for_one_term(doc_freq, num_docs, average);
    BlockMaxNormalization n;
    n.norm_by_fieldnorm_id = w.cache();
    return n;
  };
}

}  // namespace

struct SegmentWriter::Rep {
  Segment segment;
  Schema schema;
  std::vector<std::unique_ptr<Analyzer>> analyzers;  // by field id
  // Opened first and held until `finalize` moves it into `serialize_postings`, which is why a
  // second finalization is impossible.
  std::optional<CompositeFileWriter> fieldnorm_file;
  IndexingContext ctx;
  std::unique_ptr<PerFieldPostingsWriter> postings;
  std::unique_ptr<FieldNormsWriter> fieldnorms;
  std::unique_ptr<InvertedIndexSerializer> serializer;
  // The optionals here are empty when `Rep` is constructed; `for_segment` fills them one by one
  // and hands out the writer only after all have succeeded, so the other methods dereference them
  // without a test.
  std::optional<fastfield::FastFieldsWriter> fast;
  std::optional<DirectoryWriter> fast_file;
  std::optional<StorePluginWriter> store;
  std::vector<std::unique_ptr<SegmentPluginWriter>> plugins;
  std::vector<std::uint64_t> doc_opstamps;
  std::vector<std::uint8_t> term_buffer;  // field id (4 bytes, big-endian), then value bytes
  JsonPathWriter json_path;
  JsonPathPositions json_positions;
  // Both the number of documents added so far and the id the next one gets.
  std::uint32_t max_doc = 0;
  // Number of fields that keep field norms; it serves only the estimate in `mem_usage`.
  std::uint32_t norm_fields = 0;
  bool text_maps = false;  // long stored texts get text maps (the store writes pieced blocks)
  TextMap text_map;        // of the document being added

  // `schema` is read from the member `segment`, not from the parameter, which has been moved from
  // by then. This relies on `segment` being declared before `schema`, since members are
  // initialized in declaration order.
  Rep(Segment seg, std::size_t capacity)
      : segment(std::move(seg)), schema(segment.index.schema()), ctx(capacity) {}
};

namespace {

// Passes a text's tokens on, marking the first token at or past every kTextMapStepBytes of it.
class MarkingStream final : public TokenStream {
 public:
  // Both references must outlive the stream. It adds to `marks` without clearing it, so the caller
  // passes an empty vector for a new text.
  MarkingStream(TokenStream& inner, std::vector<TextMark>& marks) : inner_(inner), marks_(marks) {}
  bool advance() override {
    if (!inner_.advance()) return false;
    const Token& t = inner_.token();
    // Marks hold 32-bit numbers, so a token whose position or offset does not fit is passed on
    // unmarked instead of being cut short.
    if (t.offset_from >= next_ && t.offset_from <= UINT32_MAX && t.position <= UINT32_MAX) {
      marks_.push_back({static_cast<std::uint32_t>(t.position), static_cast<std::uint32_t>(t.offset_from)});
      // The next limit is the first multiple of the step strictly above this offset. With a step
      // of S, a token at 2.5 S moves the limit to 3 S, so a long token that jumps over several
      // steps leaves one mark, not several. Since the first limit is S itself, the start of the
      // text gets no mark.
      next_ = (t.offset_from / kTextMapStepBytes + 1) * kTextMapStepBytes;
    }
    return true;
  }
  const Token& token() const override { return inner_.token(); }
  Token& token_mut() override { return inner_.token_mut(); }

 private:
  TokenStream& inner_;
  std::vector<TextMark>& marks_;
  std::size_t next_ = kTextMapStepBytes;
};

// Highest byte first, so that comparing the bytes of two terms of a field gives the same order as
// comparing the numbers. The value 258 becomes six zero bytes, then 1 and 2.
void put_u64_be(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Starts a new term: whatever the last value left in the buffer is dropped and the field id
// becomes the prefix. Field 258 gives the bytes 0, 0, 1, 2. Values are appended after this, so it
// has to run before each of them.
void set_field(std::vector<std::uint8_t>& term, std::uint32_t field) {
  term.clear();
  for (int i = 3; i >= 0; --i) term.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
}

// The kind a non-text field takes, with the type name of the "Expected a {} for field {}" text.
struct Expected {
  LeafKind kind;
  std::string_view name;
};

// Text and JSON fields are handled before this is asked, so they have no entry; for any kind not
// listed the caller indexes nothing.
std::optional<Expected> expected_leaf(FieldTypeKind kind) {
  switch (kind) {
    case FieldTypeKind::U64:
      return Expected{LeafKind::U64, "U64"};
    case FieldTypeKind::I64:
      return Expected{LeafKind::I64, "I64"};
    case FieldTypeKind::F64:
      return Expected{LeafKind::F64, "F64"};
    case FieldTypeKind::Bool:
      return Expected{LeafKind::Bool, "Bool"};
    case FieldTypeKind::Date:
      return Expected{LeafKind::Date, "Date"};
    case FieldTypeKind::Facet:
      return Expected{LeafKind::Facet, "Facet"};
    case FieldTypeKind::Bytes:
      return Expected{LeafKind::Bytes, "Bytes"};
    case FieldTypeKind::IpAddr:
      return Expected{LeafKind::IpAddr, "IpAddr"};
    default:
      return std::nullopt;
  }
}

TextrixResult<CompositeFileWriter> create_composite(const Directory& dir, const Path& path) {
  auto w = dir.create_writer(path);
  if (!w) return fail(TextrixError::open_write(w.error()));
  return CompositeFileWriter(std::move(*w));
}

// One field's values of one document, in document order.
struct FieldGroup {
  std::uint32_t field;
  std::vector<ValueView> values;
};

// Gathers the values of a field even when other fields stand between them: entries (2, a), (1, b),
// (2, c) become field 1 with b and field 2 with a, c. Each field thus comes up once per document,
// which the field norm and the running token position depend on.
std::vector<FieldGroup> group_by_field(const DefaultDocument& doc) {
  std::vector<std::pair<std::uint32_t, ValueView>> entries;
  entries.reserve(doc.len());
  for (std::size_t i = 0; i < doc.len(); ++i) {
    auto [field, value] = doc.entry(i);
    entries.emplace_back(field.id, value);
  }
  // Stable, so that the values of one field keep their document order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FieldGroup> groups;
  for (auto& [field, value] : entries) {
    if (groups.empty() || groups.back().field != field) groups.push_back({field, {}});
    groups.back().values.push_back(value);
  }
  return groups;
}

}  // namespace

// Picks the largest power of two from 2^19 down to 2^10 whose size at 8 bytes a slot stays
// strictly under a third of the budget. For 937,500 bytes the third is 312,500: 2^16 slots need
// 524,288 and are too many, 2^15 need 262,144, so the answer is 32,768. A budget too small for
// even 2^10 slots still gets 1,024.
std::size_t term_table_capacity(std::uint64_t memory_budget) {
  const std::uint64_t third = memory_budget / 3;
  std::size_t capacity = std::size_t{1} << 10;
  for (int k = 19; k >= 10; --k) {
    if (8 * (std::uint64_t{1} << k) < third) {
      capacity = std::size_t{1} << k;
      break;
    }
  }
  return capacity;
}

SegmentWriter::SegmentWriter(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
SegmentWriter::~SegmentWriter() = default;

TextrixResult<std::unique_ptr<SegmentWriter>> SegmentWriter::for_segment(std::uint64_t memory_budget,
                                                                         const Segment& segment) {
  const Index& index = segment.index;
  const Schema& schema = index.schema();
  const Directory& dir = index.directory();
  std::vector<std::unique_ptr<Analyzer>> analyzers;
  for (const FieldEntry& entry : schema.fields()) {
    // Every field gets an analyzer, text or not, so that the vector can be indexed by field id. A
    // field that names no tokenizer takes the default one, which must then be registered.
    const std::string_view name = entry.type.indexing_tokenizer().value_or(kDefaultTokenizerName);
    auto analyzer = index.tokenizers().get(name);
    if (!analyzer)
      return fail(TextrixError::schema_error("Error getting tokenizer for field: " + entry.name));
    analyzers.push_back(std::move(analyzer));
  }
  auto fieldnorm = create_composite(dir, segment.meta.relative_path(SegmentComponent::FieldNorms));
  if (!fieldnorm) return fail(fieldnorm.error());
  if (memory_budget < kMinSegmentWriterBudget) {
    return fail(
        TextrixError::invalid_argument(fmt::format("per thread memory budget (={}) is too small. Raise the "
                                                   "memory budget or lower the number of threads.",
                                                   memory_budget)));
  }
  // The table starts at the capacity for a sixteenth of the budget and doubles as terms come. It
  // is probed at random, so all of it is resident from the first terms on, while a segment seldom
  // holds the terms its budget could: sized for the whole budget it was a quarter of a small
  // segment's memory.
  auto rep = std::make_unique<Rep>(segment, term_table_capacity(memory_budget / 16));
  rep->analyzers = std::move(analyzers);
  rep->fieldnorm_file.emplace(std::move(*fieldnorm));
  rep->postings = std::make_unique<PerFieldPostingsWriter>(schema);
  rep->fieldnorms = std::make_unique<FieldNormsWriter>(schema);
  for (const FieldEntry& entry : schema.fields())
    rep->norm_fields += field_keeps_fieldnorms(entry.type) ? 1 : 0;
  // The three files are opened before the serializer exists because it takes ownership of all of
  // them together.
  auto term = create_composite(dir, segment.meta.relative_path(SegmentComponent::Terms));
  if (!term) return fail(term.error());
  auto idx = create_composite(dir, segment.meta.relative_path(SegmentComponent::Postings));
  if (!idx) return fail(idx.error());
  auto pos = create_composite(dir, segment.meta.relative_path(SegmentComponent::Positions));
  if (!pos) return fail(pos.error());
  rep->serializer =
      std::make_unique<InvertedIndexSerializer>(std::move(*term), std::move(*idx), std::move(*pos), schema);
  rep->serializer->set_block_max_weights(bm25_block_max_weights());
  auto fast = fastfield::FastFieldsWriter::from_schema(schema, index.fast_field_tokenizers());
  if (!fast) return fail(fast.error());
  rep->fast.emplace(std::move(*fast));
  auto fast_file = dir.create_writer(segment.meta.relative_path(SegmentComponent::FastFields));
  if (!fast_file) return fail(TextrixError::open_write(fast_file.error()));
  rep->fast_file.emplace(std::move(*fast_file));
  const IndexSettings& settings = index.settings();
  // With either setting the final document order is not known while documents arrive, so the store
  // is first written to a temporary file.
  const bool temp_store = settings.sort_by_field.has_value() || settings.manual_doc_id_mapping;
  auto store = StorePluginWriter::create(dir,
                                         {segment.meta.relative_path(SegmentComponent::Store),
                                          segment.meta.relative_path(SegmentComponent::TempStore)},
                                         settings.docstore, temp_store);
  if (!store) return fail(store.error());
  rep->store.emplace(std::move(*store));
  rep->text_maps = settings.docstore.piece_bytes > 0 && settings.docstore.compressor == StoreCompressor::Lz4;
  // Plugin writers keep the order of the index's plugins, and that is also the order in which they
  // see documents and are finalized.
  for (const SegmentPluginPtr& plugin : index.plugins()) {
    PluginWriterContext ctx{&dir, schema, segment.meta, memory_budget};
    auto w = plugin->new_writer(ctx);
    if (!w) return fail(w.error());
    rep->plugins.push_back(std::move(*w));
  }
  rep->doc_opstamps.reserve(1000);
  // Room for the 4-byte field id and the 16 bytes of an IPv6 address, the longest fixed-size
  // value; a longer byte string makes the buffer grow.
  rep->term_buffer.reserve(20);
  return std::unique_ptr<SegmentWriter>(new SegmentWriter(std::move(rep)));
}

namespace {

// Posts the values of one indexed field of document `doc`; returns the count recorded as its
// field norm.
TextrixResult<std::uint32_t> index_group(SegmentWriter::Rep& r, DocId doc, const FieldGroup& group) {
  // Text fields answer their token count, JSON fields zero, and the others the number of their
  // values. In a text field a value of another kind is passed over, while in a typed field it is
  // an error.
  const FieldEntry& entry = r.schema.get_field_entry(Field{group.field});
  PostingsWriter& writer = r.postings->get(group.field);
  Analyzer& analyzer = *r.analyzers[group.field];
  std::vector<std::uint8_t>& term = r.term_buffer;
  const FieldTypeKind kind = entry.type.kind();
  if (kind == FieldTypeKind::Str) {
    // One position runs through all values of the field, so the count answered at the end covers
    // the whole field and not just its last text.
    IndexingPosition position;
    // The first text of a stored field with positions, when long, gets a map from its token
    // positions to its bytes: a reader of the store can then go straight to a matched position.
    const bool mappable = r.text_maps && entry.type.is_stored() &&
                          entry.type.record_option() == RecordOption::WithFreqsAndPositions;
    for (const ValueView& v : group.values) {
      if (v.shape() != ValueView::Shape::Leaf) continue;
      set_field(term, group.field);
      if (v.leaf_kind() == LeafKind::Str) {
        auto stream = analyzer.token_stream(v.as_str());
        // A document has one text map. Groups come in ascending field id, so the lowest field
        // whose long first text yields a mark keeps it; if a text yields none, the list is still
        // empty and a later field may take the map. The address comparison works because `v` is a
        // reference into the vector.
        if (mappable && &v == &group.values.front() && v.as_str().size() >= kTextMapMinBytes &&
            r.text_map.marks.empty()) {
          r.text_map.field = group.field;
          MarkingStream marking(*stream, r.text_map.marks);
          writer.index_text(doc, marking, term, r.ctx, position);
          continue;
        }
        writer.index_text(doc, *stream, term, r.ctx, position);
      } else if (v.leaf_kind() == LeafKind::PreTokStr) {
        const PreTokenizedString pre = v.as_pre_tokenized();
        PreTokenizedStream stream(pre.tokens);
        writer.index_text(doc, stream, term, r.ctx, position);
      }
    }
    return position.num_tokens;
  }
  if (kind == FieldTypeKind::JsonObject) {
    // Cleared once for the group and not for each value, so several JSON values of one field in
    // the same document share their position state. The path, in contrast, starts afresh with each
    // value.
    r.json_positions.clear();
    const JsonObjectOptions* options = entry.type.json_object_options();
    for (const ValueView& v : group.values) {
      set_field(term, group.field);
      r.json_path.clear();
      r.json_path.set_expand_dots(options != nullptr && options->expand_dots_enabled);
      const OwnedValue owned = v.to_owned();
      if (auto res =
              index_json_value(doc, owned, analyzer, term, r.json_path, writer, r.ctx, r.json_positions);
          !res) {
        return fail(res.error());
      }
    }
    return 0u;
  }
  const std::optional<Expected> expected = expected_leaf(kind);
  if (!expected) return 0u;
  for (const ValueView& v : group.values) {
    if (v.shape() != ValueView::Shape::Leaf || v.leaf_kind() != expected->kind) {
      return fail(
          TextrixError::schema_error(fmt::format("Expected a {} for field {}", expected->name, entry.name)));
    }
    set_field(term, group.field);
    // Numbers, booleans and dates all become 8 value bytes, hence 12-byte terms with the field id.
    // Byte strings and addresses are appended as they are.
    switch (kind) {
      case FieldTypeKind::U64:
        put_u64_be(term, v.as_u64());
        break;
      case FieldTypeKind::I64:
        put_u64_be(term, i64_to_u64_image(v.as_i64()));
        break;
      case FieldTypeKind::F64:
        put_u64_be(term, f64_to_u64_image(v.as_f64()));
        break;
      case FieldTypeKind::Bool:
        put_u64_be(term, v.as_bool() ? 1 : 0);
        break;
      case FieldTypeKind::Date: {
        // Terms of dates keep whole seconds, truncated toward zero.
        const std::int64_t seconds = v.as_date().timestamp_nanos / 1'000'000'000;
        // A date of 1.9 s becomes 1,000,000,000 ns and one of -1.9 s becomes -1,000,000,000 ns;
        // everything strictly between -1 s and 1 s shares the term for zero. Whatever looks up a
        // date term has to truncate the same way.
        put_u64_be(term, i64_to_u64_image(seconds * 1'000'000'000));
        break;
      }
      case FieldTypeKind::Bytes: {
        const auto bytes = v.as_bytes();
        term.insert(term.end(), bytes.begin(), bytes.end());
        break;
      }
      case FieldTypeKind::IpAddr: {
        const Ipv6Octets ip = v.as_ip();
        term.insert(term.end(), ip.begin(), ip.end());
        break;
      }
      case FieldTypeKind::Facet: {
        IndexingPosition position;
        FacetTokenStream stream(v.as_facet_encoded());
        writer.index_text(doc, stream, term, r.ctx, position);
        // The facet's terms have just been posted from its token stream, so the single-term
        // posting after the switch must be skipped.
        continue;
      }
      default:
        break;
    }
    // These values have no tokens, so each is posted as one whole term at position 0.
    writer.subscribe(doc, 0, term, r.ctx);
  }
  return static_cast<std::uint32_t>(group.values.size());
}

}  // namespace

TextrixResult<void> SegmentWriter::add_document(const AddOperation& op) {
  Rep& r = *rep_;
  const DocId doc = r.max_doc;
  r.doc_opstamps.push_back(op.opstamp);
  // `index_group` takes a non-empty list as a sign that this document already has its map, so
  // marks of the previous document must go first.
  r.text_map.marks.clear();
  for (const FieldGroup& group : group_by_field(op.document)) {
    const FieldEntry& entry = r.schema.get_field_entry(Field{group.field});
    // A field that is not indexed is skipped only here; the fast fields, the store and the plugins
    // below still receive the whole document.
    if (!entry.type.is_indexed()) continue;
    auto norm = index_group(r, doc, group);
    if (!norm) return fail(norm.error());
    if (entry.type.has_fieldnorms()) r.fieldnorms->record(doc, group.field, *norm);
  }
  if (auto res = r.fast->add_document(op.document); !res) return fail(res.error());
  // Without marks the store gets a null pointer, because `text_map.field` may still name the field
  // of an earlier document.
  if (auto res = r.store->writer().append_document(op.document, r.schema,
                                                   r.text_map.marks.empty() ? nullptr : &r.text_map);
      !res) {
    return fail(TextrixError::internal_error(res.error().display()));
  }
  for (const auto& plugin : r.plugins) {
    if (auto res = plugin->add_document(doc, op.document, r.schema); !res) return fail(res.error());
  }
  // Advanced last, so that every component above has seen the document under the same id.
  ++r.max_doc;
  return {};
}

std::uint64_t SegmentWriter::mem_usage() const {
  const Rep& r = *rep_;
  // Arenas count by the bytes written into them, not by their pages: a page costs the system
  // nothing until it is written, and the fast-field writer alone has seven arenas of one page
  // each, 7 MiB that a segment without fast fields never touches.
  std::uint64_t total = r.ctx.used_bytes() + r.fast->used_bytes() + r.postings->pairs_mem_usage();
  // Counts one byte per document for each field with norms: 3 fields and 1,000 documents make
  // 3,000 bytes. Widening first keeps the product from wrapping in 32 bits.
  total += std::uint64_t{r.norm_fields} * r.max_doc;
  // Capacity and not size, since reserved room is held too: the initial reserve alone counts for
  // 8,000 bytes.
  total += r.doc_opstamps.capacity() * sizeof(std::uint64_t);
  total += r.store->writer().mem_usage();
  for (const auto& plugin : r.plugins) total += plugin->mem_usage();
  return total;
}

std::uint32_t SegmentWriter::max_doc() const { return rep_->max_doc; }

// Takes ownership of the writer, so it is destroyed on return, whether this succeeds or fails. The
// answer holds one opstamp per document, indexed by final document id.
TextrixResult<std::vector<std::uint64_t>> SegmentWriter::finalize(std::unique_ptr<SegmentWriter> writer) {
  Rep& r = *writer->rep_;
  const IndexSettings& settings = r.segment.index.settings();
  if (settings.manual_doc_id_mapping) {
    return fail(
        TextrixError::invalid_argument("IndexSettings::manual_doc_id_mapping must be set to false. With "
                                       "manual_doc_id_mapping, you need to call "
                                       "finalize_with_doc_id_mapping"));
  }
  // An index sorted by a field writes every component in the order of that field's first fast
  // value; the mapping is computed once here and shared by all of them.
  std::vector<std::uint32_t> new_to_old, old_to_new;
  // Stays empty for an unsorted index; each step below tests it to choose between the new order
  // and the order of addition.
  std::optional<DocIdRemap> remap;
  if (settings.sort_by_field) {
    const IndexSortByField& sort = *settings.sort_by_field;
    if (!r.schema.get_field(sort.field)) {
      return fail(TextrixError::invalid_argument("field to sort index by not found: " + sort.field));
    }
    // Needs the fast-field columns still in memory, so it comes before they are serialized.
    new_to_old = r.fast->columnar().sort_order(sort.field, r.max_doc, sort.order == Order::Desc);
    // A field without a column (no document gave it a value) leaves the order of addition.
    if (new_to_old.size() != r.max_doc) {
      new_to_old.resize(r.max_doc);
      std::iota(new_to_old.begin(), new_to_old.end(), 0u);
    }
    // The inverse of the first mapping: if `new_to_old` is 2, 0, 1, then old document 2 is now 0,
    // old 0 is now 1 and old 1 is now 2, which gives 1, 2, 0.
    old_to_new.assign(r.max_doc, 0);
    for (std::uint32_t i = 0; i < r.max_doc; ++i) old_to_new[new_to_old[i]] = i;
    remap = DocIdRemap{new_to_old, old_to_new};
  }
  const Directory& dir = r.segment.index.directory();
  // Norms are recorded only for fields a document has, so fields missing from the last documents
  // are still short and are filled up before the norms are written.
  r.fieldnorms->fill_up_to_max_doc(r.max_doc);
  SerializePostingsInputs in;
  in.ctx = &r.ctx;
  in.writers = r.postings.get();
  in.fieldnorms = r.fieldnorms.get();
  in.max_doc = r.max_doc;
  in.schema = &r.schema;
  in.directory = &dir;
  in.fieldnorm_path = r.segment.meta.relative_path(SegmentComponent::FieldNorms);
  in.remap = remap;
  if (auto res = serialize_postings(in, std::move(*r.fieldnorm_file), *r.serializer); !res)
    return fail(res.error());
  {
    fastfield::DirectorySink sink(*r.fast_file);
    std::optional<std::span<const std::uint32_t>> fast_order;
    // Fast fields take the old-to-new mapping, whereas the store and the plugins take new-to-old.
    // Both are spans of the same type, so the compiler would not notice a mix-up.
    if (remap) fast_order = std::span<const std::uint32_t>(old_to_new);
    if (auto res = r.fast->serialize(sink, fast_order); !res)
      return fail(TextrixError::internal_error(res.error().display()));
    if (auto res = r.fast_file->terminate(); !res) return fail(TextrixError::io(res.error()));
  }
  // A temporary store (sorted index) is rewritten in the new order, or in the order of addition.
  std::vector<std::uint32_t> identity;
  std::optional<std::span<const std::uint32_t>> order;
  if (remap) {
    order = std::span<const std::uint32_t>(new_to_old);
  } else if (r.store->on_temp_store()) {
    identity.resize(r.max_doc);
    std::iota(identity.begin(), identity.end(), 0u);
    order = identity;
  }
  if (auto res = std::move(*r.store).resort_docstore(order); !res) return fail(res.error());
  for (const auto& plugin : r.plugins) {
    std::optional<std::span<const std::uint32_t>> plugin_order;
    if (remap) plugin_order = std::span<const std::uint32_t>(new_to_old);
    if (auto res = plugin->finalize(plugin_order); !res) return fail(res.error());
  }
  if (remap) {
    std::vector<std::uint64_t> sorted(r.max_doc);
    // The opstamps must follow their documents: 10, 11, 12 under the order 2, 0, 1 become 12, 10,
    // 11.
    for (std::uint32_t i = 0; i < r.max_doc; ++i) sorted[i] = r.doc_opstamps[new_to_old[i]];
    return sorted;
  }
  // The explicit move is needed because this is a member and not a local variable; without it the
  // vector would be copied.
  return std::move(r.doc_opstamps);
}

}  // namespace textrix
