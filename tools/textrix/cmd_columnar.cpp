// Columnar (fast-field) subcommands of the textrix tool.
//   textrix columnar write OUT --num-docs N < values.jsonl
//       one value per line: {"doc":0,"col":"inode","u64":7}; the value key names the kind:
//       u64, i64, f64, bool, str, bytes (hex text), ip (IPv4 or IPv6 text), date (i64 nanoseconds)
//   textrix columnar ls FILE          one line per column: name type cardinality bytes
//   textrix columnar get FILE COL DOC one line per column of that name: type and the values
// Names of JSON sub-fields are shown with "." between the path segments.
#ifdef TEXTRIX_HAS_SRC_FASTFIELD

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "textrix/columnar/reader/dynamic_column.hpp"
#include "textrix/columnar/writer/columnar_writer.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/fastfield/fast_field_file.hpp"
#include "textrix/src/schema/owned_value.hpp"
#include "tools/textrix/command.hpp"

namespace {

using textrix::OwnedValue;
using textrix::Path;
namespace col = textrix::columnar;

int fail(const std::string& message) {
  std::fprintf(stderr, "textrix: %s\n", message.c_str());
  return 1;
}

// Splits off the folder because the directory object is opened on a folder and the callers then
// pass the bare file name. A plain "values.col" has no parent path, so "." stands in for it.
std::optional<textrix::MmapDirectory> open_parent(const Path& file) {
  const Path parent = file.has_parent_path() ? file.parent_path() : Path(".");
  auto dir = textrix::MmapDirectory::open(parent);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

// Accepts only a value held as a signed 64-bit integer. A double or an unsigned value gives
// nullopt instead of being converted, so the range checks of the callers see exact numbers.
std::optional<std::int64_t> as_i64(const OwnedValue& v) {
  if (const auto* i = v.get_if<std::int64_t>()) return *i;
  return std::nullopt;
}

std::optional<col::Ipv6Addr> parse_ip(const std::string& text) {
  col::Ipv6Addr out{};
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xFF;  // IPv4-mapped
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

// Turns each pair of digits into one byte: "0aff" gives 0x0A, 0xFF. Empty text is valid and gives
// an empty vector, which differs from the nullopt of a refused text. The width 2 in the format
// stops the first conversion from swallowing the whole run of digits.
std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned byte = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &byte) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return out;
}

// Records one input line; an error text when the line is not understood.
std::optional<std::string> record_line(col::ColumnarWriter& writer, const std::string& line,
                                       std::uint32_t num_docs, std::uint32_t& last_doc) {
  auto parsed = OwnedValue::from_json_text(line);
  if (!parsed) return parsed.error().text();
  const auto* object = parsed->get_if<OwnedValue::ObjectType>();
  if (!object) return "each line must be a JSON object";
  std::optional<std::int64_t> doc;
  std::string column;
  const OwnedValue* value = nullptr;
  std::string kind;
  // The keys may come in any order. Whatever is neither "doc" nor "col" is taken as the value key,
  // and with several of them the last one visited counts. value points into parsed, so parsed has
  // to live until the value has been recorded.
  for (const auto& [key, v] : *object) {
    if (key == "doc") {
      doc = as_i64(v);
    } else if (key == "col") {
      const auto* s = v.get_if<std::string>();
      if (!s) return "\"col\" must be a string";
      column = *s;
    } else {
      kind = key;
      value = &v;
    }
  }
  // A missing or non-integer "doc" ends here too, since as_i64 leaves it empty. With --num-docs 3
  // the accepted numbers are 0, 1 and 2, which also makes the later casts to 32 bits lossless.
  if (!doc || *doc < 0 || *doc >= num_docs) return "\"doc\" must be a document number below --num-docs";
  // Equal numbers pass, because a document may have several columns and several values in one
  // column: 0, 2, 2, 5 is fine, 0, 2, 1 is not. last_doc belongs to the caller and carries the
  // order from line to line.
  if (*doc < last_doc) return "documents must come in ascending order";
  last_doc = static_cast<std::uint32_t>(*doc);
  if (!value) return "a value key (u64, i64, f64, bool, str, bytes, ip, date) is missing";
  const auto d = static_cast<std::uint32_t>(*doc);
  // Null when the value is not a string; the str, bytes and ip cases rely on this to refuse such
  // values.
  const auto* text = value->get_if<std::string>();
  if (kind == "u64") {
    // A non-negative integer may be held as unsigned or as signed, so both forms are tried before
    // the value is refused.
    if (const auto* u = value->get_if<std::uint64_t>()) {
      writer.record_numerical(d, column, col::NumericalValue::u64(*u));
    } else if (auto i = as_i64(*value); i && *i >= 0) {
      writer.record_numerical(d, column, col::NumericalValue::u64(static_cast<std::uint64_t>(*i)));
    } else {
      return "\"u64\" must be a non-negative integer";
    }
  } else if (kind == "i64") {
    const auto i = as_i64(*value);
    if (!i) return "\"i64\" must be an integer in the i64 range";
    writer.record_numerical(d, column, col::NumericalValue::i64(*i));
  } else if (kind == "f64") {
    // Whole numbers are accepted as well, so 3 is recorded as 3.0. Integers beyond 2^53 can lose
    // their lowest digits in the cast to double.
    if (const auto* f = value->get_if<double>()) {
      writer.record_numerical(d, column, col::NumericalValue::f64(*f));
    } else if (auto i = as_i64(*value)) {
      writer.record_numerical(d, column, col::NumericalValue::f64(static_cast<double>(*i)));
    } else {
      return "\"f64\" must be a number";
    }
  } else if (kind == "bool") {
    const auto* b = value->get_if<bool>();
    if (!b) return "\"bool\" must be true or false";
    writer.record_bool(d, column, *b);
  } else if (kind == "date") {
    const auto i = as_i64(*value);
    if (!i) return "\"date\" must be an integer count of nanoseconds";
    writer.record_datetime(d, column, *i);
  } else if (kind == "str") {
    if (!text) return "\"str\" must be a string (a date-like string is read as a date: not accepted)";
    if (auto r = writer.record_str(d, column, *text); !r) return r.error().display();
  } else if (kind == "bytes") {
    const auto bytes = text ? parse_hex(*text) : std::nullopt;
    if (!bytes) return "\"bytes\" must be hex text";
    if (auto r = writer.record_bytes(d, column, *bytes); !r) return r.error().display();
  } else if (kind == "ip") {
    const auto ip = text ? parse_ip(*text) : std::nullopt;
    if (!ip) return "\"ip\" must be an IPv4 or IPv6 address";
    writer.record_ip(d, column, *ip);
  } else {
    return "unknown value key \"" + kind + "\"";
  }
  // An empty result means success; the caller treats any text as the reason to stop.
  return std::nullopt;
}

// args still contains the subcommand at index 0, hence the size 4 for "write OUT --num-docs N".
// All input is gathered in the writer before the output folder is opened, so a refused line ends
// the run with nothing written to OUT.
int run_write(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[2] != "--num-docs")
    return fail("usage: columnar write OUT --num-docs N < values.jsonl");
  const Path out(args[1]);
  const auto num_docs = static_cast<std::uint32_t>(std::stoul(args[3]));
  col::ColumnarWriter writer;
  std::string line;
  std::uint32_t last_doc = 0;
  // The counter advances for blank lines too, so the number in an error message matches the line
  // in the input.
  for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (auto error = record_line(writer, line, num_docs, last_doc)) {
      return fail(fmt::format("line {}: {}", number, *error));
    }
  }
  auto dir = open_parent(out);
  if (!dir) return fail("cannot open the folder of " + out.string());
  auto written = textrix::fastfield::write_columnar_file(*dir, out.filename(), writer, num_docs);
  if (!written) return fail(written.error().display());
  return 0;
}

std::optional<col::ColumnarReader> open_file(const std::string& file) {
  auto dir = open_parent(Path(file));
  if (!dir) return std::nullopt;
  auto reader = textrix::fastfield::open_columnar_file(*dir, Path(file).filename());
  if (!reader) {
    std::fprintf(stderr, "textrix: %s\n", reader.error().display().c_str());
    return std::nullopt;
  }
  return std::move(*reader);
}

// Column names join JSON path segments with the byte 0x01, which is unreadable on a terminal. The
// copy made here is for display only; lookups need the stored form, which run_get restores from
// the dots.
std::string shown_name(std::string name) {
  for (char& c : name) {
    if (c == '\x01') c = '.';
  }
  return name;
}

// The switch has no default, so a compiler can warn when an enumerator is added without a name
// here. The final return covers a value outside the enumeration.
const char* cardinality_name(col::Cardinality c) {
  switch (c) {
    case col::Cardinality::Full:
      return "Full";
    case col::Cardinality::Optional:
      return "Optional";
    case col::Cardinality::Multivalued:
      return "Multivalued";
  }
  return "?";
}

int run_ls(const std::vector<std::string>& args) {
  if (args.size() != 2) return fail("usage: columnar ls FILE");
  auto reader = open_file(args[1]);
  if (!reader) return 1;
  auto columns = reader->list_columns();
  if (!columns) return fail(columns.error().display());
  for (const auto& entry : *columns) {
    // The listing supplies the type and the size, but the cardinality is known only from the
    // column's index, so each column is opened for it. The opened column is then given up to
    // dynamic_column_index.
    auto column = col::open_dynamic_column(entry.handle);
    if (!column) return fail(shown_name(entry.name) + ": " + column.error().display());
    const auto cardinality = col::dynamic_column_index(std::move(*column)).cardinality();
    std::printf("%s %s %s %llu\n", shown_name(entry.name).c_str(),
                std::string(col::column_type_name(entry.handle.type)).c_str(), cardinality_name(cardinality),
                static_cast<unsigned long long>(entry.num_bytes()));
  }
  return 0;
}

// INET6_ADDRSTRLEN covers the longest textual address with its terminating zero. An address stored
// from IPv4 text is shown in its mapped form, such as ::ffff:1.2.3.4.
std::string ip_text(const col::Ipv6Addr& ip) {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, ip.data(), buffer, sizeof buffer);
  return buffer;
}

int run_get(const std::vector<std::string>& args) {
  if (args.size() != 4) return fail("usage: columnar get FILE COLUMN DOC");
  auto reader = open_file(args[1]);
  if (!reader) return 1;
  std::string name = args[2];
  for (char& c : name) {
    if (c == '.') c = '\x01';  // JSON paths are typed with dots
  }
  const auto doc = static_cast<std::uint32_t>(std::stoul(args[3]));
  // Checked before any column is touched, because the row lookup below needs an existing document.
  // In a file with 3 documents, number 3 is already refused.
  if (doc >= reader->num_docs())
    return fail(fmt::format("document {} is beyond the {} documents", doc, reader->num_docs()));
  // One name can stand for several columns of different types, so the result is a list and each
  // column gets its own output line.
  auto handles = reader->read_columns(name);
  if (!handles) return fail(handles.error().display());
  if (handles->empty()) return fail("no column named " + args[2]);
  for (const auto& handle : *handles) {
    auto column = col::open_dynamic_column(handle);
    if (!column) return fail(column.error().display());
    std::vector<std::string> shown;
    // Runs the generic lambda for the concrete column type. A return inside it leaves only the
    // lambda, and the line of the column is still printed afterwards.
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          // Tests for the base class, so column types derived from BytesColumn take this branch
          // too and are read as terms instead of through values.
          if constexpr (std::is_base_of_v<col::BytesColumn, C>) {
            auto terms = c.terms_for_doc(doc);
            if (!terms) return;
            // The debug format quotes and escapes text, so a space inside a term cannot be
            // mistaken for the space that joins the values.
            for (const auto& t : *terms) shown.push_back(fmt::format("{:?}", t));
          } else {
            // The rows of a document form a half-open range: start 5 and end 7 mean the values in
            // rows 5 and 6. An empty range means the document has no value here, and only the type
            // is printed.
            const auto rows = c.row_range(doc);
            for (std::uint32_t r = rows.start; r < rows.end; ++r) {
              const auto v = c.values->get_val(r);
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, col::Ipv6Addr>) {
                shown.push_back(ip_text(v));
              } else if constexpr (std::is_same_v<V, textrix::DateTime>) {
                // Printed as raw nanoseconds, the same unit that the "date" key takes on input, so
                // the two can be compared directly.
                shown.push_back(std::to_string(v.timestamp_nanos));
              } else {
                shown.push_back(fmt::format("{}", v));
              }
            }
          }
        },
        *column);
    std::printf("%s %s\n", std::string(col::column_type_name(handle.type)).c_str(),
                fmt::format("{}", fmt::join(shown, " ")).c_str());
  }
  return 0;
}

int run_columnar(const std::vector<std::string>& args) {
  if (args.empty()) return fail("usage: columnar write|ls|get ...");
  if (args[0] == "write") return run_write(args);
  if (args[0] == "ls") return run_ls(args);
  if (args[0] == "get") return run_get(args);
  return fail("unknown columnar subcommand \"" + args[0] + "\"");
}

// Nothing calls run_columnar by name from outside; the constructor of this object receives the
// command name, the usage text and the handler. The handler's arguments start after the word
// "columnar".
const textrix_tool::Registrar kColumnar("columnar",
                                        "columnar write OUT --num-docs N < values.jsonl | columnar ls FILE | "
                                        "columnar get FILE COLUMN DOC",
                                        run_columnar);

}  // namespace

#endif  // TEXTRIX_HAS_SRC_FASTFIELD
