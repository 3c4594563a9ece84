// Index subcommands of the textrix tool: write an index from JSON lines and look inside it.
//   textrix index DIR --schema SCHEMA.json [--budget BYTES] [--sort-by FIELD[:desc]] < docs.jsonl
//       creates DIR (mode 0700) or opens the index in it, adds one document per line, commits and
//       prints the commit opstamp; --sort-by makes a new index keep its segments sorted by a fast
//       field (an existing index keeps the order it was created with and must not disagree)
//   textrix segments DIR          one line per committed segment: id, max_doc, deleted, files
//   textrix terms DIR FIELD       every term of FIELD with its document frequency over all segments
//   textrix doc DIR SEGMENT DOC   the stored document DOC of segment number SEGMENT as JSON
#ifdef TEXTRIX_HAS_SRC_INDEX

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "textrix/src/index/index.hpp"
#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/schema/document_serializer.hpp"
#include "textrix/src/schema/schema_json.hpp"
#include "textrix/src/store/store_reader.hpp"
#include "tools/textrix/command.hpp"
#include "tools/textrix/json_documents.hpp"

namespace {

using textrix::Index;
using textrix::Path;

int fail(const std::string& message) {
  std::fprintf(stderr, "textrix: %s\n", message.c_str());
  return 1;
}

// The whole text has to be a decimal number: "12x" fails because parsing stops before the end, and
// "", "-1" and values above 64 bits fail with an error code. out may already have been changed
// when the result is false, as with "12x", so callers use it only after success.
bool parse_number(const std::string& text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string sort_text(const std::optional<textrix::IndexSortByField>& sort) {
  if (!sort) return "none";
  return sort->field + (sort->order == textrix::Order::Desc ? ":desc" : ":asc");
}

// The presence of meta.json decides between opening and creating. For an existing index the schema
// path is not looked at, since the index has its own schema. Failures come back as finished
// messages, so the caller only has to print them.
std::expected<Index, std::string> open_or_create(const Path& dir, const std::string& schema_path,
                                                 const std::optional<textrix::IndexSortByField>& sort) {
  if (std::filesystem::exists(dir / "meta.json")) {
    auto index = Index::open_in_dir(dir);
    if (!index) return std::unexpected(index.error().display());
    // Compared only when an order was asked for; without --sort-by any existing order is accepted.
    // Field and direction both count, so ts:asc and ts:desc disagree.
    if (sort && index->settings().sort_by_field != sort) {
      return std::unexpected("the index in " + dir.string() + " is sorted by " +
                             sort_text(index->settings().sort_by_field) + ", not " + sort_text(sort));
    }
    return std::move(*index);
  }
  if (schema_path.empty()) return std::unexpected("no index in " + dir.string() + " and no --schema given");
  std::ifstream in(schema_path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + schema_path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto schema = textrix::read_schema_json(text);
  if (!schema) return std::unexpected(schema.error().message);
  textrix::IndexSettings settings;
  // An empty sort leaves the new index unsorted.
  settings.sort_by_field = sort;
  auto index = Index::create_in_dir(dir, std::move(*schema), std::move(settings));
  if (!index) return std::unexpected(index.error().display());
  return std::move(*index);
}

int cmd_index(const std::vector<std::string>& args) {
  std::string dir, schema_path;
  // The default writer budget in bytes, which --budget replaces.
  std::uint64_t budget = 200'000'000;
  std::optional<textrix::IndexSortByField> sort;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--schema" && i + 1 < args.size()) {
      schema_path = args[++i];
    } else if (args[i] == "--sort-by" && i + 1 < args.size()) {
      std::string text = args[++i];
      textrix::Order order = textrix::Order::Asc;
      // Splits at the last colon, so a field name may contain colons if the direction is spelled
      // out: "a:b:desc" gives field "a:b", descending. "a:b" alone is refused because "b" is not a
      // direction, and "ts" without a colon means ascending.
      if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        const std::string suffix = text.substr(colon + 1);
        if (suffix != "asc" && suffix != "desc")
          return fail("bad --sort-by " + text + " (FIELD[:asc|:desc])");
        order = suffix == "desc" ? textrix::Order::Desc : textrix::Order::Asc;
        text.resize(colon);
      }
      sort = textrix::IndexSortByField{text, order};
    } else if (args[i] == "--budget" && i + 1 < args.size()) {
      // i has already moved on to the value when the message is built, so the message shows the
      // refused number and not the option name.
      if (!parse_number(args[++i], budget)) return fail("bad --budget " + args[i]);
    } else if (dir.empty()) {
      dir = args[i];
    } else {
      return fail("unexpected argument " + args[i]);
    }
  }
  if (dir.empty()) return fail("usage: textrix index DIR --schema SCHEMA.json < docs.jsonl");
  auto index = open_or_create(dir, schema_path, sort);
  if (!index) return fail(index.error());
  auto writer = textrix::IndexWriter::open(*index, budget);
  if (!writer) return fail(writer.error().display());
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(std::cin, line)) {
    ++line_no;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Lines are converted by the schema of the opened index, not by the file given with --schema,
    // so an existing index keeps deciding which fields are valid.
    auto doc = textrix_tool::document_of_line(index->schema(), line);
    if (!doc) return fail(fmt::format("line {}: {}", line_no, doc.error()));
    if (auto r = (*writer)->add_document(std::move(*doc)); !r) return fail(r.error().display());
  }
  // The single commit comes after the last line. A line that cannot be converted or added returns
  // earlier, so the documents before it are not committed either.
  auto opstamp = (*writer)->commit();
  if (!opstamp) return fail(opstamp.error().display());
  std::printf("%llu\n", static_cast<unsigned long long>(*opstamp));
  return 0;
}

int cmd_segments(const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: textrix segments DIR");
  auto index = Index::open_in_dir(args[0]);
  if (!index) return fail(index.error().display());
  auto metas = index->searchable_segment_metas();
  if (!metas) return fail(metas.error().display());
  for (const textrix::SegmentMeta& m : *metas) {
    std::string files;
    const std::vector<std::string> none;
    // The list is made for one segment at a time, hence the span of length one, so that each
    // output line gets only its own files. It can name files that are not on disk, so each is
    // checked first; a check that fails counts as absent.
    for (const Path& p : textrix::list_segment_files(std::span(&m, 1), none)) {
      auto exists = index->directory().exists(p);
      if (!exists || !*exists) continue;
      if (!files.empty()) files += ',';
      // A file name starts with the segment id, and the extra 1 skips the separator after it,
      // leaving just the extension part.
      files += p.string().substr(m.id().plain().size() + 1);  // the extension part
    }
    std::printf("%s\tmax_doc=%u\tdeleted=%u\tfiles=%s\n", m.id().plain().c_str(), m.max_doc(),
                m.num_deleted_docs(), files.c_str());
  }
  return 0;
}

// Reads the term dictionary of the field in every segment and adds up the frequencies by term. A
// term with frequency 2 in one segment and 3 in another is printed once with 5.
int cmd_terms(const std::vector<std::string>& args) {
  if (args.size() != 2) return fail("usage: textrix terms DIR FIELD");
  auto index = Index::open_in_dir(args[0]);
  if (!index) return fail(index.error().display());
  auto field = index->schema().get_field(args[1]);
  if (!field) return fail(field.error().display());
  auto metas = index->searchable_segment_metas();
  if (!metas) return fail(metas.error().display());
  // The ordered map merges equal terms from different segments and also gives the output its
  // sorted order. A term seen for the first time starts from 0.
  std::map<std::string, std::uint64_t> doc_freqs;
  for (const textrix::SegmentMeta& m : *metas) {
    auto reader = index->open_segment_reader(m);
    if (!reader) return fail(reader.error().display());
    auto inverted = (*reader)->inverted_index(field->id);
    if (!inverted) return fail(inverted.error().display());
    const textrix::TermDictionary& dict = (*inverted)->terms();
    auto stream = dict.range();
    for (;;) {
      // There are three outcomes: an error for a damaged dictionary, false at the end, and true
      // when key() and output() describe the next term.
      auto more = stream.next();
      if (!more) return fail("corrupt term dictionary");
      if (!*more) break;
      // The stream yields the ordinal of the term, through which the dictionary finds the term
      // info. The key is copied into a string because the map has to own it after the stream has
      // moved on.
      doc_freqs[std::string(stream.key())] += dict.term_info_from_ord(stream.output()).doc_freq;
    }
  }
  for (const auto& [key, df] : doc_freqs)
    std::printf("%s\t%llu\n", key.c_str(), static_cast<unsigned long long>(df));
  return 0;
}

// SEGMENT is a position, counted from 0, in the list that searchable_segment_metas returns; the
// segments command prints the same list in that order. The number of arguments is tested first, so
// args[1] and args[2] are read only when they exist.
int cmd_doc(const std::vector<std::string>& args) {
  std::uint64_t segment = 0, doc = 0;
  if (args.size() != 3 || !parse_number(args[1], segment) || !parse_number(args[2], doc)) {
    return fail("usage: textrix doc DIR SEGMENT DOC");
  }
  auto index = Index::open_in_dir(args[0]);
  if (!index) return fail(index.error().display());
  auto metas = index->searchable_segment_metas();
  if (!metas) return fail(metas.error().display());
  if (segment >= metas->size()) return fail(fmt::format("the index has {} segments", metas->size()));
  auto reader = index->open_segment_reader((*metas)[segment]);
  if (!reader) return fail(reader.error().display());
  // DOC is counted from 0 within the segment. This check also bounds the number by max_doc, so the
  // cast to 32 bits below cannot cut it.
  if (doc >= (*reader)->max_doc())
    return fail(fmt::format("the segment has {} documents", (*reader)->max_doc()));
  auto store = (*reader)->open_store(1);
  if (!store) return fail(store.error().display());
  auto bytes = store->read_document_bytes(static_cast<std::uint32_t>(doc));
  if (!bytes) return fail(bytes.error().display());
  // Only a view into bytes, which therefore has to stay alive while the document is decoded.
  std::span<const std::uint8_t> cursor = bytes->as_slice();
  auto values = textrix::deserialize_document(cursor, store->version());
  if (!values) return fail(values.error().display());
  // Values of one field gather into an array, in field order of first appearance.
  std::vector<std::pair<std::string, std::vector<textrix::OwnedValue>>> fields;
  for (auto& [f, v] : *values) {
    const std::string& name = index->schema().get_field_name(f);
    // Only the last group is compared, so a run of values with the same field name shares one
    // group: title, title, body gives a title group with two values and a body group with one.
    if (fields.empty() || fields.back().first != name)
      fields.emplace_back(name, std::vector<textrix::OwnedValue>{});
    fields.back().second.push_back(std::move(v));
  }
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    textrix_tool::append_json_string(out, fields[i].first);
    out += ':';
    // A single value is written bare and several as an array, for example
    // {"title":["a","b"],"body":"c"}.
    if (fields[i].second.size() == 1) {
      textrix_tool::append_json(out, fields[i].second.front());
    } else {
      textrix_tool::append_json(out, textrix::OwnedValue(textrix::OwnedValue::ArrayType(fields[i].second)));
    }
  }
  out += "}";
  std::printf("%s\n", out.c_str());
  return 0;
}

// These four objects connect the command names to their handlers through their constructors.
// Unlike the columnar handler, these receive only what follows the command name, so args[0] is
// already the folder in the segments, terms and doc commands.
const textrix_tool::Registrar kIndex(
    "index", "index DIR --schema SCHEMA.json [--budget BYTES] [--sort-by FIELD[:asc|:desc]] < docs.jsonl",
    cmd_index);
const textrix_tool::Registrar kSegments("segments", "segments DIR", cmd_segments);
const textrix_tool::Registrar kTerms("terms", "terms DIR FIELD", cmd_terms);
const textrix_tool::Registrar kDoc("doc", "doc DIR SEGMENT DOC", cmd_doc);

}  // namespace

#endif  // TEXTRIX_HAS_SRC_INDEX
