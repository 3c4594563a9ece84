// Document store subcommands of the textrix tool.
//   textrix store write FILE [--schema SCHEMA.json] [--compression lz4|none] [--blocksize N]
//                            [--same-thread] < docs.jsonl
//       writes one JSON object per input line as a document of FILE (a new file), in order
//   textrix store get FILE N [--schema SCHEMA.json]
//       prints document N of FILE as one JSON line, fields named by the schema
//   textrix store info FILE      prints the compressor, version, sizes, layers and blocks
// Without --schema the documents follow a built-in schema of file records (kBuiltinSchema).
#ifdef TEXTRIX_HAS_SRC_STORE

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/directory/footer.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/schema/schema_json.hpp"
#include "textrix/src/store/doc_store_settings.hpp"
#include "textrix/src/store/store_reader.hpp"
#include "textrix/src/store/store_writer.hpp"
#include "tools/textrix/command.hpp"
#include "tools/textrix/json_documents.hpp"

namespace {

using textrix::OwnedValue;
using textrix::Path;
using textrix_tool::append_json;
using textrix_tool::append_json_string;
using textrix_tool::document_of_line;

// Stored fields of a file record; multi-valued fields take a JSON array.
constexpr const char* kBuiltinSchema = R"([
  {"name":"path","type":"text","options":{"stored":true}},
  {"name":"name","type":"text","options":{"stored":true}},
  {"name":"ext","type":"text","options":{"stored":true}},
  {"name":"size","type":"u64","options":{"indexed":false,"stored":true}},
  {"name":"mtime","type":"date","options":{"indexed":false,"fieldnorms":false,"stored":true}},
  {"name":"tags","type":"text","options":{"stored":true}},
  {"name":"meta","type":"json_object","options":{"stored":true}}
])";

// The one-line form handed to the registry for `textrix help`; the longer text below is what a
// usage error prints.
constexpr const char* kUsage =
    "store write FILE [OPTIONS] < docs.jsonl | get FILE N [--schema S] | info FILE";
constexpr const char* kFullUsage =
    "usage: textrix store write FILE [--schema S.json] [--compression lz4|none] [--blocksize N] "
    "[--same-thread] "
    "< docs.jsonl\n"
    "       textrix store get FILE N [--schema S.json]\n"
    "       textrix store info FILE\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "textrix: %s\n", message.c_str());
  return 1;
}

int usage() {
  std::fputs(kFullUsage, stderr);
  return 2;
}

// Reads the whole file in binary mode, so its bytes arrive unchanged. An empty file gives an empty
// string, not an error.
std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An empty path selects the built-in schema. Both sources go through the same parser, so an edit
// that breaks kBuiltinSchema shows up here at run time as a schema error.
std::expected<textrix::Schema, std::string> load_schema(const std::string& path) {
  std::string text = kBuiltinSchema;
  if (!path.empty()) {
    auto file = read_file(path);
    if (!file) return std::unexpected(file.error());
    text = *std::move(file);
  }
  auto schema = textrix::read_schema_json(text);
  if (!schema) return std::unexpected(schema.error().message);
  return *std::move(schema);
}

std::pair<Path, Path> split_path(const Path& file) {
  Path parent = file.parent_path();
  // A name without a folder, such as "docs.store", is looked up in the current one.
  if (parent.empty()) parent = ".";
  return {parent, file.filename()};
}

// Appends every line of standard input and closes the writer; the number of documents written.
std::expected<std::uint32_t, std::string> write_lines(const textrix::Schema& schema,
                                                      textrix::StoreWriter writer) {
  // The writer is held by value, so this function owns it and every early return drops it without
  // calling `close`. The caller then removes the partial file.
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(std::cin, line)) {
    ++line_no;
    // Lines of spaces, tabs or a lone carriage return are skipped and take no document number.
    // Document N is therefore the N-th non-blank line counted from 0, not input line N.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto doc = document_of_line(schema, line);
    if (!doc) return std::unexpected(fmt::format("line {}: {}", line_no, doc.error()));
    if (auto r = writer.append_document(*doc, schema); !r) {
      return std::unexpected(fmt::format("line {}: {}", line_no, r.error().display()));
    }
  }
  // Read before closing, because `close` consumes the writer.
  const std::uint32_t num_docs = writer.num_docs();
  if (auto r = std::move(writer).close(); !r) return std::unexpected(r.error().display());
  return num_docs;
}

// Parsed form of the `store write` arguments. An empty schema_path stands for the built-in schema,
// and settings not named on the command line keep the defaults of DocStoreSettings.
struct WriteArgs {
  std::string file;
  std::string schema_path;
  textrix::DocStoreSettings settings;
};

// Options and FILE may come in any order. A repeated option overrides the earlier one, while a
// second FILE is an error.
std::expected<WriteArgs, std::string> parse_write_args(const std::vector<std::string>& args) {
  WriteArgs out;
  // Starts at 1 because args[0] is the word "write". Options with a value step `i` once more to
  // consume it.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option given as the last word has no value, so it matches none of the option branches and
    // ends as "unexpected argument --schema".
    const bool has_value = i + 1 < args.size();
    if (a == "--schema" && has_value) {
      out.schema_path = args[++i];
    } else if (a == "--compression" && has_value) {
      auto c = textrix::parse_store_compressor(args[++i]);
      if (!c) return std::unexpected(c.error().text());
      out.settings.compressor = *c;
    } else if (a == "--blocksize" && has_value) {
      const std::string& v = args[++i];
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole word must be a number above zero: "16k" stops at "k", "-1" does not parse as
      // unsigned, and "0" is refused by the last test.
      if (ec != std::errc() || end != v.data() + v.size() || n == 0)
        return std::unexpected("bad --blocksize " + v);
      out.settings.block_bytes = n;
    } else if (a == "--same-thread") {
      out.settings.dedicated_thread = false;
    } else if (out.file.empty() && !a.starts_with("--")) {
      // The first word that does not begin with "--" is the file. This branch comes after the
      // options, whose values have already been skipped.
      out.file = a;
    } else {
      return std::unexpected("unexpected argument " + a);
    }
  }
  if (out.file.empty()) return std::unexpected("no FILE given");
  return out;
}

// Arguments and schema are checked before the output is created, so a mistake in either leaves no
// file behind.
int store_write(const std::vector<std::string>& args) {
  auto parsed = parse_write_args(args);
  if (!parsed) {
    std::fprintf(stderr, "textrix: %s\n", parsed.error().c_str());
    return usage();
  }
  auto schema = load_schema(parsed->schema_path);
  if (!schema) return fail(schema.error());

  const auto [folder, name] = split_path(parsed->file);
  auto dir = textrix::MmapDirectory::open(folder);
  if (!dir) return fail(textrix::TextrixError::open_directory(dir.error()).display());
  // From here on a file may exist on disk; failures while documents are being written have to
  // remove it again.
  auto output = dir->create_writer(name);
  if (!output) return fail(textrix::TextrixError::open_write(output.error()).display());
  // Like every index file, the store ends in the engine footer.
  textrix::DirectoryWriter footed(std::make_unique<textrix::FooterWriter>(output->into_inner()));
  const auto& s = parsed->settings;
  // The store writer takes over the footed output, so what it writes passes through FooterWriter,
  // and closing the store is left to `write_lines`.
  auto writer =
      textrix::StoreWriter::create(std::move(footed), s.compressor, s.block_bytes, s.dedicated_thread);
  if (!writer) return fail(writer.error().display());

  // The writer moves into the call and is destroyed by the end of this statement, before the file
  // is removed below.
  const auto result = write_lines(*schema, *std::move(writer));
  if (!result) {
    // A store cut short is of no use and would look complete: remove it.
    std::error_code ignored;
    // The error_code form does not throw. A failed removal is ignored so that the error which
    // stopped the write is the one reported.
    std::filesystem::remove(parsed->file, ignored);
    return fail(result.error());
  }
  std::printf("wrote %u documents to %s\n", *result, parsed->file.c_str());
  return 0;
}

// Shared by `get` and `info`. It undoes the layering of `store_write`: the footer is split off
// first, and only the body goes to the store reader.
std::expected<textrix::StoreReader, std::string> open_reader(const std::string& file,
                                                             std::size_t cache_blocks) {
  const auto [folder, name] = split_path(file);
  auto dir = textrix::MmapDirectory::open(folder);
  if (!dir) return std::unexpected(textrix::TextrixError::open_directory(dir.error()).display());
  auto slice = dir->open_slice(name);
  if (!slice) return std::unexpected(textrix::TextrixError::open_read(slice.error()).display());
  auto split = textrix::split_footer(*slice);
  if (!split) return std::unexpected(textrix::TextrixError::io(split.error()).display());
  // `second` is the body without its footer; the reader must not be given the whole slice, or it
  // would take footer bytes for part of the store.
  auto reader = textrix::StoreReader::open(split->second, cache_blocks);
  if (!reader) return std::unexpected(textrix::TextrixError::io(reader.error()).display());
  return *std::move(reader);
}

// Accepts exactly "get FILE N" (3 words) or "get FILE N --schema S" (5 words), so the option has
// to come last.
int store_get(const std::vector<std::string>& args) {
  std::string schema_path;
  if (args.size() == 5 && args[3] == "--schema") {
    schema_path = args[4];
  } else if (args.size() != 3) {
    return usage();
  }
  auto schema = load_schema(schema_path);
  if (!schema) return fail(schema.error());
  std::uint32_t doc = 0;
  const std::string& n = args[2];
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), doc);
  // N must be a whole unsigned 32-bit number; "7x", "-1" and 4294967296 all end in the usage text.
  // Whether the document exists is left to the reader.
  if (ec != std::errc() || end != n.data() + n.size()) return usage();
  // One cached block is enough, as a single document is fetched.
  auto reader = open_reader(args[1], 1);
  if (!reader) return fail(reader.error());
  auto fetched = reader->get(doc);
  if (!fetched) return fail(fetched.error().display());
  // The values of a field are gathered in the order stored; a field with several prints an array.
  // The schema is not part of the store file: an id the schema does not know prints as a number.
  std::vector<std::pair<std::uint32_t, std::vector<OwnedValue>>> fields;
  // Groups values by field id, keeping fields in order of first appearance. Entries (5,a), (0,p),
  // (5,b) become 5:[a,b] and 0:[p]. The linear search runs once for each stored value.
  for (std::size_t i = 0; i < fetched->len(); ++i) {
    const auto [field, value] = fetched->entry(i);
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == field.id; });
    // Inserting may reallocate the vector and invalidate `it`, so the iterator returned by
    // `insert` replaces it.
    if (it == fields.end()) it = fields.insert(fields.end(), {field.id, {}});
    it->second.push_back(value.to_owned());
  }
  std::string out = "{";
  for (const auto& [id, values] : fields) {
    // Anything beyond the opening brace means a field has been written already, so a comma is due.
    if (out.size() > 1) out += ',';
    // Tested before the name lookup, which must not be asked for an id outside the schema. With
    // the seven built-in fields, id 9 prints as "9".
    const bool known = id < schema->num_fields();
    append_json_string(out, known ? schema->get_field_name(textrix::Field{id}) : std::to_string(id));
    out += ':';
    // A single value prints bare, so input "tags":["x"] comes back as "tags":"x".
    // `document_of_line` reads both forms as the same one value.
    if (values.size() == 1) {
      append_json(out, values.front());
    } else {
      append_json(out, OwnedValue(OwnedValue::ArrayType(values)));
    }
  }
  out += '}';
  std::printf("%s\n", out.c_str());
  return 0;
}

int store_info(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage();
  // No cached blocks are asked for, because no document is fetched: the figures come from the
  // reader's metadata and its block checkpoints.
  auto reader = open_reader(args[1], 0);
  if (!reader) return fail(reader.error());
  const auto usage_bytes = reader->space_usage();
  std::size_t blocks = 0;
  std::uint32_t docs = 0;
  auto cursor = reader->block_checkpoints();
  // Walks all checkpoints in order, and the last `doc_end` becomes the document count. Two blocks
  // ending at 120 and 250 give blocks 2 and documents 250; without checkpoints both stay 0.
  while (auto cp = cursor.next()) {
    ++blocks;
    docs = cp->doc_end;
  }
  // The compressor name is put in a std::string so that %s gets a terminated text; the temporary
  // lives until printf returns.
  std::printf(
      "compressor %s\nversion %u\ndocuments %u\nblocks %zu\nlayers %zu\ndata_bytes %llu\nindex_bytes %llu\n",
      std::string(textrix::store_compressor_name(reader->compressor())).c_str(), reader->version(), docs,
      blocks, reader->skip_index().num_layers(), static_cast<unsigned long long>(usage_bytes.data_bytes),
      static_cast<unsigned long long>(usage_bytes.skip_index_bytes));
  return 0;
}

// The full `args` go on to the handlers, action word included, which is why they index FILE as
// args[1].
int run_store(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  if (args[0] == "write") return store_write(args);
  if (args[0] == "get") return store_get(args);
  if (args[0] == "info") return store_info(args);
  return usage();
}

const textrix_tool::Registrar kStore("store", kUsage, run_store);

}  // namespace

#endif  // TEXTRIX_HAS_SRC_STORE
