// Shared pieces of the postings tests: a managed directory over a fresh temporary folder, one-field
// schemas, and a way to serialize hand-made terms straight through the serializer.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/src/directory/managed_directory.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/directory/tests/temp_dir.hpp"
#include "textrix/src/postings/inverted_index_serializer.hpp"
#include "textrix/src/postings/postings_segment.hpp"

namespace textrix::test {

// The temporary folder is declared before the directory on it, so it is created first and
// destroyed last. Segment names count up per object (seg0, seg1, ...), which lets one test write
// several segments without a name clash.
class PostingsDir {
 public:
  PostingsDir() {
    auto mmap = MmapDirectory::open(tmp_.path());
    EXPECT_TRUE(mmap.has_value());
    auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
    EXPECT_TRUE(managed.has_value());
    dir_ = std::make_unique<ManagedDirectory>(std::move(*managed));
  }
  const Directory& dir() const { return *dir_; }
  PostingsComponentPaths next_paths() {
    return PostingsComponentPaths::for_segment("seg" + std::to_string(n_++));
  }

 private:
  TempDir tmp_;
  std::unique_ptr<ManagedDirectory> dir_;
  int n_ = 0;
};

// The schema has this one field, so its id is 0, the number the tests pass on.
inline Schema one_text_field(RecordOption record, bool fieldnorms = true, std::string tokenizer = "default") {
  TextOptions options;
  options.indexing = TextFieldIndexing{};
  options.indexing->record = record;
  options.indexing->fieldnorms = fieldnorms;
  options.indexing->tokenizer = std::move(tokenizer);
  SchemaBuilder b;
  b.add_field(FieldEntry::new_text("body", options));
  return std::move(b).build();
}

// Deltas are the gaps between successive positions, starting from 0: {2, 0, 5} stands for
// positions 2, 2 and 7. Where positions are written there is one delta for each occurrence, so
// their number equals tf.
struct RawDoc {
  DocId doc;
  std::uint32_t tf;
  std::vector<std::uint32_t> deltas;
};
struct RawTerm {
  std::string key;
  std::vector<RawDoc> docs;
  // False writes the term without frequencies even in a field that records them.
  bool has_freqs = true;
};

// The deltas are all 1, so with tf 2 each document gets positions 1 and 2.
inline std::vector<RawDoc> docs_0_to(std::uint32_t n, std::uint32_t tf = 1) {
  std::vector<RawDoc> docs;
  for (DocId d = 0; d < n; ++d) docs.push_back(RawDoc{d, tf, std::vector<std::uint32_t>(tf, 1)});
  return docs;
}

// Writes `terms` as field 0 of a "term"/"idx"/"pos" trio (no field norms unless given).
inline void write_raw_terms(const Directory& dir, const PostingsComponentPaths& paths, const Schema& schema,
                            const std::vector<RawTerm>& terms, std::uint64_t total_tokens = 0,
                            std::optional<FieldNormReader> norms = std::nullopt,
                            BlockMaxWeightFactory weights = {}) {
  auto make = [&](const Path& p) { return CompositeFileWriter(std::move(*dir.create_writer(p))); };
  InvertedIndexSerializer serializer(make(paths.term), make(paths.idx), make(paths.pos), schema);
  if (weights) serializer.set_block_max_weights(std::move(weights));
  auto field = serializer.new_field(0, total_tokens, std::move(norms));
  ASSERT_TRUE(field.has_value());
  // Terms and documents are written in the order given, as nothing here sorts them.
  for (const RawTerm& t : terms) {
    const auto* key = reinterpret_cast<const std::uint8_t*>(t.key.data());
    ASSERT_TRUE(field->new_term({key, t.key.size()}, static_cast<std::uint32_t>(t.docs.size()), t.has_freqs));
    for (const RawDoc& d : t.docs) field->write_doc(d.doc, d.tf, d.deltas);
    ASSERT_TRUE(field->close_term().has_value());
  }
  // Closing goes from the inside out: each term, then the field, then the serializer, all before a
  // reader opens the files.
  ASSERT_TRUE(field->close().has_value());
  ASSERT_TRUE(serializer.close().has_value());
  // An empty "fieldnorm" so that the reader opens.
  CompositeFileWriter norms_writer = make(paths.fieldnorm);
  ASSERT_TRUE(norms_writer.close().has_value());
}

// An absent sub-file and one of zero length both come back as an empty vector. The bytes are
// copied, so the result does not depend on the slice staying alive.
inline std::vector<std::uint8_t> sub_file_bytes(const Directory& dir, const Path& path,
                                                std::uint32_t field = 0) {
  auto composite = CompositeFile::open(*dir.open_slice(path));
  EXPECT_TRUE(composite.has_value());
  auto slice = composite->open_sub_file(field);
  if (!slice) return {};
  auto bytes = slice->read_bytes();
  return {bytes->as_slice().begin(), bytes->as_slice().end()};
}

}  // namespace textrix::test
