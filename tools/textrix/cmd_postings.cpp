// Postings subcommands of the textrix tool.
//   textrix postings build DIR < docs.jsonl
//       one JSON object per line; its "body" (a string or an array of strings) is indexed into a
//       text field "body" with the "default" analyzer and positions; writes the "postings.*"
//       components into DIR (created when missing).
//   textrix postings show DIR FIELD TERM
//       prints "doc_freq N", then one "doc<TAB>tf<TAB>positions" line per document (positions
//       comma-separated).
//   textrix postings roundtrip --docs N --seed S [--scalar]
//       indexes a generated Zipf corpus, reopens it, checks every posting against the corpus and
//       prints the sizes, bytes per posting and "ok".
#if defined(TEXTRIX_HAS_SRC_POSTINGS)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "textrix/src/directory/managed_directory.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/postings/postings_segment.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"
#include "tools/textrix/command.hpp"
#include "tools/textrix/zipf_corpus.hpp"

namespace {

using namespace textrix;

// Writes, reads and checks a stand-alone postings segment with a single text field. The three
// subcommands share the segment name below, the schema from body_schema and the directory opened
// by open_dir, so show finds what build wrote without reading a schema from disk. Writing adds
// text document by document, closes each document, then finishes the components into the
// directory. Reading opens the same paths and walks a cursor until TERMINATED. The roundtrip does
// both in a temporary directory and compares the result with a model held in memory.
constexpr std::string_view kSegment = "postings";

int fail(const std::string& message) {
  std::fprintf(stderr, "textrix postings: %s\n", message.c_str());
  return 1;
}

// The schema has one field, so its id is 0, the literal that the add_text calls in build and
// roundtrip pass. Adding a field ahead of it would break them. Positions must be recorded because
// show and roundtrip ask for them.
Schema body_schema() {
  TextOptions options;
  options.indexing = TextFieldIndexing{};
  options.indexing->record = RecordOption::WithFreqsAndPositions;
  SchemaBuilder b;
  b.add_field(FieldEntry::new_text("body", options));
  return std::move(b).build();
}

TextrixResult<std::unique_ptr<Directory>> open_dir(const std::filesystem::path& path) {
  std::error_code ec;
  // An error from creating the directory is left in ec and not reported here; if the path can't be
  // used, opening it on the next line is what fails.
  std::filesystem::create_directories(path, ec);
  auto mmap = MmapDirectory::open(path);
  // The argument is a TextrixError, so argument-dependent lookup finds the library's fail, which
  // makes an error result, and not the helper above that prints and returns an int.
  if (!mmap) return fail(TextrixError::open_directory(mmap.error()));
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  if (!managed) return fail(managed.error());
  return std::unique_ptr<Directory>(std::make_unique<ManagedDirectory>(std::move(*managed)));
}

int build(const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: textrix postings build DIR < docs.jsonl");
  auto dir = open_dir(args[0]);
  if (!dir) return fail(dir.error().display());
  const Schema schema = body_schema();
  auto analyzer = default_tokenizer_manager().get("default");
  PostingsSegmentWriter writer(schema);
  DocId doc = 0;
  std::string line;
  for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto value = OwnedValue::from_json_text(line);
    if (!value) return fail(fmt::format("line {}: {}", number, value.error().text()));
    const auto* object = value->get_if<OwnedValue::ObjectType>();
    if (object == nullptr) return fail(fmt::format("line {}: not a JSON object", number));
    for (const auto& [key, v] : *object) {
      if (key != "body") continue;
      if (const auto* text = v.get_if<std::string>()) writer.add_text(doc, 0, *analyzer, *text);
      if (const auto* list = v.get_if<OwnedValue::ArrayType>()) {
        // All strings of the array are added to the same document, and items of other types are
        // skipped.
        for (const OwnedValue& item : *list) {
          if (const auto* text = item.get_if<std::string>()) writer.add_text(doc, 0, *analyzer, *text);
        }
      }
    }
    // Runs for each object, even one without a "body", so ids stay dense and doc ends up as the
    // document count that finish needs.
    writer.end_document(doc++);
  }
  if (auto done = writer.finish(**dir, PostingsComponentPaths::for_segment(kSegment), doc); !done) {
    return fail(done.error().display());
  }
  std::printf("docs %u\nterms %zu\n", doc, writer.context().term_index.len());
  return 0;
}

int show(const std::vector<std::string>& args) {
  if (args.size() != 3) return fail("usage: textrix postings show DIR FIELD TERM");
  auto dir = open_dir(args[0]);
  if (!dir) return fail(dir.error().display());
  const Schema schema = body_schema();
  auto field = schema.get_field(args[1]);
  if (!field) return fail(field.error().display());
  auto reader = PostingsSegmentReader::open(**dir, PostingsComponentPaths::for_segment(kSegment), schema);
  if (!reader) return fail(reader.error().display());
  auto cursor = reader->postings(field->id, args[2], RecordOption::WithFreqsAndPositions);
  if (!cursor) return fail(cursor.error().display());
  // A term that isn't in the index is a normal answer, not an error: it prints a frequency of 0
  // and returns 0.
  if (!cursor->has_value()) {
    std::printf("doc_freq 0\n");
    return 0;
  }
  SegmentPostings& p = **cursor;
  std::printf("doc_freq %u\n", p.size_hint());
  std::vector<std::uint32_t> positions;
  for (DocId d = p.doc(); d != TERMINATED; d = p.advance()) {
    if (auto r = p.positions(positions); !r) return fail(r.error().display());
    std::printf("%u\t%u\t%s\n", d, p.term_freq(), fmt::format("{}", fmt::join(positions, ",")).c_str());
  }
  // The loop ends at TERMINATED, but the cursor can also carry an error, so reaching the end
  // doesn't by itself prove that the whole list was read.
  if (p.error()) return fail(p.error()->display());
  return 0;
}

// term -> (doc, positions) in document order
using Model = std::unordered_map<std::string, std::vector<std::pair<DocId, std::vector<std::uint32_t>>>>;

int roundtrip(const std::vector<std::string>& args) {
  std::uint64_t docs = 100000, seed = 1;
  PackerImpl impl = PackerImpl::Vector;
  for (std::size_t i = 0; i < args.size(); ++i) {
    try {
      if (args[i] == "--docs" && i + 1 < args.size()) {
        docs = std::stoull(args[++i]);
      } else if (args[i] == "--seed" && i + 1 < args.size()) {
        seed = std::stoull(args[++i]);
      } else if (args[i] == "--scalar") {
        impl = PackerImpl::Scalar;
      } else {
        return fail("usage: textrix postings roundtrip --docs N --seed S [--scalar]");
      }
    } catch (const std::exception&) {
      // The index was already advanced to the value when stoull threw, so the element before it is
      // the option's name. For "--docs x", i is 1 and the message names "--docs".
      return fail("bad number for " + args[i - 1]);
    }
  }
  // TERMINATED marks the end of a posting list, so it can't be a document id. The check also comes
  // before the count is narrowed to 32 bits.
  if (docs >= TERMINATED) return fail("too many documents");
  const auto corpus = textrix_tool::make_zipf_corpus(seed, static_cast<std::uint32_t>(docs));
  Model model;
  std::uint64_t postings = 0;
  for (DocId d = 0; d < corpus.docs.size(); ++d) {
    std::istringstream words(corpus.docs[d]);
    std::uint32_t pos = 0;
    for (std::string w; words >> w; ++pos) {
      auto& list = model[w];
      // Documents are visited in increasing order, so looking at the last entry is enough to tell
      // whether the word was already seen in this one. If document 5 is "a b a", "a" gets the
      // entry (5, {0, 2}) and "b" gets (5, {1}), which adds 2 to postings, not 3.
      if (list.empty() || list.back().first != d) {
        list.emplace_back(d, std::vector<std::uint32_t>{});
        ++postings;
      }
      list.back().second.push_back(pos);
    }
  }

  const auto tmp =
      std::filesystem::temp_directory_path() / fmt::format("textrix-postings-{}-{}", ::getpid(), seed);
  // Declared before the directory and the reader, so it is destroyed after them and removes the
  // files once they are gone. It also runs on the early returns, and the error_code overload keeps
  // remove_all from throwing in a destructor.
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{tmp};
  auto dir = open_dir(tmp);
  if (!dir) return fail(dir.error().display());
  const Schema schema = body_schema();
  // The model splits words at whitespace with operator>>, so the index has to use the "whitespace"
  // analyzer for terms and positions to agree.
  auto analyzer = default_tokenizer_manager().get("whitespace");
  PostingsSegmentWriter writer(schema, 1 << 16);
  const auto start = std::chrono::steady_clock::now();
  for (DocId d = 0; d < corpus.docs.size(); ++d) {
    writer.add_text(d, 0, *analyzer, corpus.docs[d]);
    writer.end_document(d);
  }
  const auto paths = PostingsComponentPaths::for_segment(kSegment);
  PostingsWriteOptions options;
  // The same packer implementation is passed to the reader's cursors below, so --scalar switches
  // both the writing and the reading side.
  options.packer = BitPacker4x(impl);
  if (auto done = writer.finish(**dir, paths, static_cast<std::uint32_t>(docs), options); !done) {
    return fail(done.error().display());
  }
  const double write_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  auto reader = PostingsSegmentReader::open(**dir, paths, schema);
  if (!reader) return fail(reader.error().display());
  std::vector<std::uint32_t> positions;
  for (const auto& [term, list] : model) {
    auto cursor = reader->postings(0, term, RecordOption::WithFreqsAndPositions, BitPacker4x(impl));
    if (!cursor || !cursor->has_value()) return fail(fmt::format("term {} missing (seed {})", term, seed));
    SegmentPostings& p = **cursor;
    for (const auto& [doc, want] : list) {
      if (p.doc() != doc || p.term_freq() != want.size()) {
        return fail(fmt::format("term {} differs at doc {} (seed {})", term, doc, seed));
      }
      if (!p.positions(positions) || positions != want) {
        return fail(fmt::format("positions of {} differ at doc {} (seed {})", term, doc, seed));
      }
      p.advance();
    }
    // After the last expected document the cursor must be at its end, which catches a list that
    // holds more documents than the model.
    if (p.doc() != TERMINATED || p.error()) return fail(fmt::format("term {} runs on (seed {})", term, seed));
  }
  const auto idx_bytes = (*dir)->open_slice(paths.idx)->len();
  const auto pos_bytes = (*dir)->open_slice(paths.pos)->len();
  std::printf("docs %llu\nterms %zu\npostings %llu\nidx_bytes %llu\npos_bytes %llu\n",
              (unsigned long long)docs, model.size(), (unsigned long long)postings,
              (unsigned long long)idx_bytes, (unsigned long long)pos_bytes);
  // The ratio divides the idx component alone, without the positions, by the number of term and
  // document pairs: 3000 bytes for 2000 postings print 1.500. An empty corpus has no postings and
  // prints 0 to avoid dividing by zero.
  std::printf("bytes_per_posting %.3f\nwrite_ms %.1f\nok\n",
              postings == 0 ? 0.0 : static_cast<double>(idx_bytes) / static_cast<double>(postings), write_ms);
  return 0;
}

int run(const std::vector<std::string>& args) {
  // With no arguments both iterators are end(), which gives an empty list and avoids stepping past
  // the end of an empty vector.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (!args.empty() && args[0] == "build") return build(rest);
  if (!args.empty() && args[0] == "show") return show(rest);
  if (!args.empty() && args[0] == "roundtrip") return roundtrip(rest);
  std::fprintf(
      stderr,
      "usage: textrix postings build DIR < docs.jsonl | show DIR FIELD TERM | roundtrip --docs N --seed S\n");
  return 2;
}

const textrix_tool::Registrar kPostings(
    "postings",
    "postings build DIR < docs.jsonl | show DIR FIELD TERM | roundtrip --docs N "
    "--seed S [--scalar]",
    run);

}  // namespace

#endif  // TEXTRIX_HAS_SRC_POSTINGS
