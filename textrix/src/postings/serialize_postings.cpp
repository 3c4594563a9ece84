#include "textrix/src/postings/serialize_postings.hpp"

#include <algorithm>
#include <numeric>

#include "textrix/common/panic.hpp"
#include "textrix/src/fieldnorm/fieldnorm_reader.hpp"

namespace textrix {
namespace {

std::uint32_t read_u32_be(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// The first 4 bytes of `value`, big-endian, zero-padded: the same order as the bytes themselves
// for values that differ within them.
std::uint32_t prefix_be(std::span<const std::uint8_t> value) {
  std::uint32_t p = 0;
  for (std::size_t i = 0; i < 4; ++i) p = (p << 8) | (i < value.size() ? value[i] : 0u);
  return p;
}

}  // namespace

std::vector<TermAddr> sorted_term_addrs(const IndexingContext& ctx, const Schema& schema,
                                        std::vector<std::string>& ordered_paths) {
  // Path ranks: the paths sorted byte-wise; unordered id -> rank.
  const std::vector<std::string> by_id = ctx.paths_by_id();
  std::vector<std::uint32_t> order(by_id.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return by_id[a] < by_id[b]; });
  std::vector<std::uint32_t> rank_of(by_id.size());
  ordered_paths.clear();
  for (std::uint32_t r = 0; r < order.size(); ++r) {
    rank_of[order[r]] = r;
    ordered_paths.push_back(by_id[order[r]]);
  }

  std::vector<TermAddr> terms;
  terms.reserve(ctx.term_index.len());
  const MemoryArena& keys = ctx.term_index.arena();
  ctx.term_index.for_each([&](std::span<const std::uint8_t> key, Addr value_addr) {
    if (key.size() < 4) panic("term key shorter than its field id");
    TermAddr t;
    t.record = TermAddr::record_of(value_addr, key);
    t.field = read_u32_be(key.data());
    const FieldEntry& entry = schema.get_field_entry(Field{t.field});  // fatal beyond the schema
    std::size_t value_at = 4;
    if (entry.type.kind() == FieldTypeKind::JsonObject) {
      if (key.size() < 8) panic("JSON term key shorter than its field and path ids");
      const std::uint32_t path = read_u32_be(key.data() + 4);
      if (path >= rank_of.size()) panic("index out of bounds: unknown JSON path id");
      t.ordered_path = rank_of[path];
      value_at = 8;
    }
    t.prefix = prefix_be(key.subspan(value_at));
    terms.push_back(t);
  });
  // Most comparisons end at the prefix; only terms sharing their first 4 bytes read the arena.
  // A zero-padded prefix ties a short value with a longer one that continues with zero bytes,
  // and the full comparison then orders them, so the order is exactly the byte order.
  auto value_of = [&](const TermAddr& t) {
    const bool json = schema.get_field_entry(Field{t.field}).type.kind() == FieldTypeKind::JsonObject;
    return t.key(keys).subspan(json ? 8 : 4);
  };
  std::sort(terms.begin(), terms.end(), [&](const TermAddr& a, const TermAddr& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.ordered_path != b.ordered_path) return a.ordered_path < b.ordered_path;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const auto va = value_of(a), vb = value_of(b);
    return std::lexicographical_compare(va.begin(), va.end(), vb.begin(), vb.end());
  });
  return terms;
}

TextrixResult<void> serialize_postings(const SerializePostingsInputs& in,
                                       CompositeFileWriter fieldnorm_writer,
                                       InvertedIndexSerializer& serializer) {
  in.fieldnorms->fill_up_to_max_doc(in.max_doc);
  if (auto w = in.fieldnorms->serialize(fieldnorm_writer, in.remap); !w)
    return fail(TextrixError::io(w.error()));
  auto slice = in.directory->open_slice(in.fieldnorm_path);
  if (!slice) return fail(TextrixError::open_read(slice.error()));
  auto readers = FieldNormReaders::open(*slice);
  if (!readers) return fail(readers.error());

  std::vector<std::string> ordered_paths;
  const std::vector<TermAddr> terms = sorted_term_addrs(*in.ctx, *in.schema, ordered_paths);
  in.ctx->term_index.release_table();
  std::size_t begin = 0;
  while (begin < terms.size()) {
    const std::uint32_t field = terms[begin].field;
    std::size_t end = begin;
    while (end < terms.size() && terms[end].field == field) ++end;
    auto norms = readers->get_field(field);
    if (!norms) return fail(norms.error());
    PostingsWriter& writer = in.writers->get(field);
    auto field_serializer = serializer.new_field(field, writer.total_tokens(), std::move(*norms));
    if (!field_serializer) return fail(TextrixError::io(field_serializer.error()));
    const std::span<const TermAddr> field_terms(terms.data() + begin, end - begin);
    if (auto s = writer.serialize(field_terms, ordered_paths, in.remap, *in.ctx, *field_serializer); !s) {
      return fail(TextrixError::io(s.error()));
    }
    if (auto c = field_serializer->close(); !c) return fail(TextrixError::io(c.error()));
    if (const CommonPairPostings* pairs = in.writers->pairs(field); pairs != nullptr && !pairs->unordered()) {
      // Written even when empty: a segment without the section is searched through its positions
      // (one written before pairs were kept, or whose tokens stepped back).
      auto pair_norms = readers->get_field(field);
      if (!pair_norms) return fail(pair_norms.error());
      auto pair_serializer = serializer.new_pair_field(field, writer.total_tokens(), std::move(*pair_norms));
      if (!pair_serializer) return fail(TextrixError::io(pair_serializer.error()));
      if (auto s = pairs->serialize(in.remap, *in.ctx, *pair_serializer); !s)
        return fail(TextrixError::io(s.error()));
      if (auto c = pair_serializer->close(); !c) return fail(TextrixError::io(c.error()));
    }
    begin = end;
  }
  if (auto c = serializer.close(); !c) return fail(TextrixError::io(c.error()));
  return {};
}

}  // namespace textrix
