// Shared pieces of the index tests: a schema of every common field kind, documents built from
// plain values, a term query good enough to drive deletes, and readers of a committed index.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "textrix/common/bit_set.hpp"
#include "textrix/src/directory/ram_directory.hpp"
#include "textrix/src/index/index.hpp"
#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/query/bitset_doc_set.hpp"
#include "textrix/src/query/query.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/store/store_reader.hpp"

namespace textrix::test {

// body: text with positions (stored); tag: raw text, basic (stored, fast "raw"); id: u64
// (indexed, fast, stored).
inline Schema test_schema() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  b.add_field(FieldEntry::new_text("body", body));
  TextOptions tag;
  tag.indexing = TextFieldIndexing{RecordOption::Basic, false, "raw"};
  tag.stored = true;
  tag.fast.tokenizer = "raw";
  b.add_field(FieldEntry::new_text("tag", tag));
  NumericOptions id;
  id.indexed = true;
  id.fast = true;
  id.stored = true;
  b.add_field(FieldEntry::new_u64("id", id));
  return std::move(b).build();
}

inline DefaultDocument make_doc(std::uint64_t id, const std::string& body, const std::string& tag) {
  DefaultDocument d;
  (void)d.add_field_value(Field{0}, OwnedValue(body));
  (void)d.add_field_value(Field{1}, OwnedValue(tag));
  (void)d.add_field_value(Field{2}, OwnedValue(id));
  return d;
}

// Matches the documents whose `field` holds the dictionary key `key`; scores 1.
class TermDocsQuery final : public Query {
 public:
  TermDocsQuery(std::uint32_t field, std::string key) : field_(field), key_(std::move(key)) {}
  QueryPtr box_clone() const override { return std::make_unique<TermDocsQuery>(field_, key_); }
  std::string debug() const override { return "TermDocsQuery(" + key_ + ")"; }
  TextrixResult<WeightPtr> weight(const ScoringMode&) const override {
    return WeightPtr(std::make_unique<W>(field_, key_));
  }

 private:
  class W final : public Weight {
   public:
    W(std::uint32_t field, std::string key) : field_(field), key_(std::move(key)) {}
    TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override {
      BitSet bits = BitSet::empty_up_to(reader.max_doc());
      auto inv = reader.inverted_index(field_);
      if (!inv) return fail(inv.error());
      auto postings = (*inv)->read_postings(key_, RecordOption::Basic);
      if (!postings) return fail(postings.error());
      if (*postings) {
        for (DocId d = (*postings)->doc(); d != TERMINATED; d = (*postings)->advance()) bits.insert(d);
      }
      return ScorerPtr(std::make_unique<ConstantScorer<BitSetDocSet>>(BitSetDocSet(std::move(bits)), boost));
    }
    TextrixResult<Explanation> explain(const SegmentReader&, DocId doc) const override {
      return fail(does_not_match(doc));
    }

   private:
    std::uint32_t field_;
    std::string key_;
  };
  std::uint32_t field_;
  std::string key_;
};

// The committed segments' readers.
inline std::vector<std::shared_ptr<SegmentReader>> open_readers(const Index& index) {
  std::vector<std::shared_ptr<SegmentReader>> out;
  auto metas = index.searchable_segment_metas();
  if (!metas) return out;
  for (const SegmentMeta& m : *metas) {
    auto r = index.open_segment_reader(m);
    if (r) out.push_back(*r);
  }
  return out;
}

// Every alive document's stored "id" over all committed segments, sorted.
inline std::vector<std::uint64_t> alive_ids(const Index& index) {
  std::vector<std::uint64_t> out;
  for (const auto& reader : open_readers(index)) {
    auto store = reader->open_store(4);
    if (!store) continue;
    for (std::uint32_t d : reader->doc_ids_alive()) {
      auto doc = store->get(d);
      if (!doc) continue;
      if (auto v = doc->get_first(Field{2})) out.push_back(v->as_u64());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline IndexWriterOptions small_options(std::uint64_t workers) { return {15'000'000, workers, 4}; }

}  // namespace textrix::test
