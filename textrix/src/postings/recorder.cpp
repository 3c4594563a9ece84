#include "textrix/src/postings/recorder.hpp"

#include <algorithm>

#include "textrix/common/panic.hpp"
#include "textrix/src/postings/block_decoder.hpp"

namespace textrix {

void record_occurrence(BasicRecorder& r, bool fresh, DocId doc, std::uint32_t, MemoryArena& arena) {
  if (!fresh && doc == r.current_doc) return;
  r.list.write_vint_u32(arena, doc - r.current_doc);  // a fresh record starts from 0
  r.current_doc = doc;
}

void record_occurrence(FreqRecorder& r, bool fresh, DocId doc, std::uint32_t, MemoryArena& arena) {
  if (fresh) {
    r.list.write_vint_u32(arena, doc);
    r.current_tf = 1;
    r.term_doc_freq = 1;
  } else if (doc == r.current_doc) {
    // Repeats inside a document cost no list bytes: the running tf is written when the next
    // document starts.
    ++r.current_tf;
  } else {
    r.list.write_vint_u32(arena, r.current_tf);
    r.list.write_vint_u32(arena, doc - r.current_doc);
    ++r.term_doc_freq;
    r.current_tf = 1;
  }
  r.current_doc = doc;
}

void record_occurrence(PositionRecorder& r, bool fresh, DocId doc, std::uint32_t position,
                       MemoryArena& arena) {
  if (fresh) {
    r.list.write_vint_u32(arena, doc);
    r.term_doc_freq = 1;
  } else if (doc != r.current_doc) {
    r.list.write_vint_u32(arena, 0);  // ends the previous document's positions
    r.list.write_vint_u32(arena, doc - r.current_doc);
    ++r.term_doc_freq;
  }
  r.list.write_vint_u32(arena, position + 1);
  r.current_doc = doc;
}

namespace {

// The lists were written by this process, so a malformed VInt is a broken invariant.
std::uint32_t next_vint(std::span<const std::uint8_t> bytes, std::size_t* pos) {
  std::uint32_t v = 0;
  if (!read_postings_vint(bytes, pos, &v)) panic("postings recorder list holds a malformed VInt");
  return v;
}

DocId remapped(const std::optional<DocIdRemap>& remap, DocId old_doc) {
  if (old_doc >= remap->old_to_new.size()) panic("index out of bounds: document outside the doc id mapping");
  return remap->old_to_new[old_doc];
}

void write_basic(const BasicRecorder& r, const MemoryArena& arena, const std::optional<DocIdRemap>& remap,
                 FieldSerializer& s, RecorderBuffers& b) {
  b.bytes.clear();
  r.list.read_to_end(arena, b.bytes);
  std::size_t pos = 0;
  DocId doc = 0;
  if (!remap) {
    while (pos < b.bytes.size()) {
      doc += next_vint(b.bytes, &pos);
      s.write_doc(doc, 0, {});
    }
    return;
  }
  b.docs.clear();
  while (pos < b.bytes.size()) {
    doc += next_vint(b.bytes, &pos);
    b.docs.push_back(remapped(remap, doc));
  }
  std::sort(b.docs.begin(), b.docs.end());
  for (DocId d : b.docs) s.write_doc(d, 0, {});
}

void write_freq(const FreqRecorder& r, const MemoryArena& arena, const std::optional<DocIdRemap>& remap,
                FieldSerializer& s, RecorderBuffers& b) {
  b.bytes.clear();
  r.list.read_to_end(arena, b.bytes);
  b.doc_tfs.clear();
  std::size_t pos = 0;
  DocId doc = 0;
  while (pos < b.bytes.size()) {
    doc += next_vint(b.bytes, &pos);
    const std::uint32_t tf = pos < b.bytes.size() ? next_vint(b.bytes, &pos) : r.current_tf;
    if (!remap) {
      s.write_doc(doc, tf, {});
    } else {
      b.doc_tfs.emplace_back(remapped(remap, doc), tf);
    }
  }
  std::sort(b.doc_tfs.begin(), b.doc_tfs.end());
  for (const auto& [d, tf] : b.doc_tfs) s.write_doc(d, tf, {});
}

void write_positions(const PositionRecorder& r, const MemoryArena& arena,
                     const std::optional<DocIdRemap>& remap, FieldSerializer& s, RecorderBuffers& b) {
  b.bytes.clear();
  r.list.read_to_end(arena, b.bytes);
  b.deltas.clear();
  b.doc_ranges.clear();
  std::size_t pos = 0;
  DocId doc = 0;
  while (pos < b.bytes.size()) {
    doc += next_vint(b.bytes, &pos);
    // Without a remap each document is written as soon as it is decoded, so only one document's
    // deltas are held: a frequent term's positions decoded all at once as u32 would take four
    // times its arena bytes and dominate the segment writer's peak memory.
    if (!remap) b.deltas.clear();
    const std::size_t first = b.deltas.size();
    std::uint32_t prev = 1;  // positions are stored + 1, so the first delta is the first position
    while (pos < b.bytes.size()) {
      const std::uint32_t v = next_vint(b.bytes, &pos);
      if (v == 0) break;
      b.deltas.push_back(v - prev);
      prev = v;
    }
    if (!remap) {
      s.write_doc(doc, static_cast<std::uint32_t>(b.deltas.size()), b.deltas);
      continue;
    }
    b.doc_ranges.emplace_back(remapped(remap, doc), std::make_pair(first, b.deltas.size()));
  }
  if (!remap) return;
  std::sort(b.doc_ranges.begin(), b.doc_ranges.end());
  for (const auto& [d, range] : b.doc_ranges) {
    const std::span<const std::uint32_t> deltas(b.deltas.data() + range.first, range.second - range.first);
    s.write_doc(d, static_cast<std::uint32_t>(deltas.size()), deltas);
  }
}

}  // namespace

std::expected<void, IoError> serialize_recorder_term(RecorderKind kind, std::span<const std::uint8_t> key,
                                                     Addr value_addr, const MemoryArena& term_index_arena,
                                                     const MemoryArena& postings_arena,
                                                     const std::optional<DocIdRemap>& remap,
                                                     FieldSerializer& serializer, RecorderBuffers& buffers) {
  switch (kind) {
    case RecorderKind::Basic: {
      const auto r = term_index_arena.read<BasicRecorder>(value_addr);
      if (auto t = serializer.new_term(key, 0, false); !t) return t;
      write_basic(r, postings_arena, remap, serializer, buffers);
      break;
    }
    case RecorderKind::Freq: {
      const auto r = term_index_arena.read<FreqRecorder>(value_addr);
      if (auto t = serializer.new_term(key, r.term_doc_freq, true); !t) return t;
      write_freq(r, postings_arena, remap, serializer, buffers);
      break;
    }
    case RecorderKind::Position: {
      const auto r = term_index_arena.read<PositionRecorder>(value_addr);
      if (auto t = serializer.new_term(key, r.term_doc_freq, true); !t) return t;
      write_positions(r, postings_arena, remap, serializer, buffers);
      break;
    }
  }
  return serializer.close_term();
}

}  // namespace textrix
