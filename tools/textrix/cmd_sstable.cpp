// Sorted-string table subcommands of the textrix tool.
//   textrix sstable build FILE < LINES          one key per line, in increasing byte order; a
//                                               line "KEY<TAB>START..END" makes a byte-range
//                                               table (ranges must touch)
//   textrix sstable lookup [--ranges] FILE KEY  print "ORDINAL<TAB>KEY[<TAB>START..END]"
//   textrix sstable range [--ranges] FILE FROM TO
//                                               keys with FROM <= key < TO, one per line as
//                                               lookup prints them; an empty FROM or TO is open
// --ranges reads the values of a byte-range table (the kind is not stored in the file).
#ifdef TEXTRIX_HAS_SSTABLE

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/sstable/sstable_dictionary.hpp"
#include "textrix/sstable/sstable_writer.hpp"
#include "tools/textrix/command.hpp"

namespace {

using textrix::KeyBound;
using textrix::SSTableValue;
using textrix::SSTableValueKind;

// Builds a sorted-string table from lines on stdin and queries it by key or by key range. Building
// gathers and checks all lines before the writer sees them, and writes the file last. Lookup and
// range first take off the --ranges flag, then load the file with the value kind it selects, and
// print entries in one shared format. Failures print to stderr and give 1, while wrong usage gives
// 2.
int fail(const std::string& message) {
  std::fprintf(stderr, "textrix sstable: %s\n", message.c_str());
  return 1;
}

int usage(const char* text) {
  std::fprintf(stderr, "usage: %s\n", text);
  return 2;
}

// "START..END" -> value; nullopt when malformed.
std::optional<SSTableValue> parse_range(const std::string& text) {
  const auto dots = text.find("..");
  if (dots == std::string::npos) return std::nullopt;
  // stoull throws on text without a number and on one too large for its type; the handler below
  // turns both into nullopt.
  try {
    std::size_t used = 0;
    const std::uint64_t start = std::stoull(text.substr(0, dots), &used);
    // The number must reach exactly to the dots. For "10..25", dots is 2 and used is 2, while
    // "1x..25" stops after 1 character and is refused. The end is held to the same rule, and an
    // empty range such as "5..5" is allowed.
    if (used != dots) return std::nullopt;
    const std::string rest = text.substr(dots + 2);
    const std::uint64_t end = std::stoull(rest, &used);
    if (used != rest.size() || end < start) return std::nullopt;
    return SSTableValue{start, end, 0};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int build(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage("textrix sstable build FILE < LINES");
  // Rows are kept in memory because the table's kind is known only after the last line: a single
  // line with a tab makes it a byte-range table.
  std::vector<std::pair<std::string, std::optional<SSTableValue>>> rows;
  std::string line;
  bool ranges = false;
  for (std::size_t n = 1; std::getline(std::cin, line); ++n) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      rows.emplace_back(line, std::nullopt);
      continue;
    }
    auto value = parse_range(line.substr(tab + 1));
    if (!value) return fail(fmt::format("line {}: value must be START..END", n));
    ranges = true;
    rows.emplace_back(line.substr(0, tab), value);
  }
  // The writer treats disorder as a programming error; input from the shell is checked here.
  std::optional<std::uint64_t> last_end;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // std::string compares bytes as unsigned values, so "B" sorts before "a", and an equal
    // neighbour fails as a duplicate. Each input line adds one row, so i + 1 is its line number.
    if (i > 0 && !(rows[i - 1].first < rows[i].first)) {
      return fail(fmt::format("line {}: keys must be distinct and in increasing byte order", i + 1));
    }
    if (ranges) {
      if (!rows[i].second) return fail(fmt::format("line {}: missing START..END value", i + 1));
      // After "a" with 0..10, "b" with 10..25 passes and "b" with 12..25 is refused. The first
      // range may start at any offset.
      if (last_end && rows[i].second->start != *last_end) {
        return fail(
            fmt::format("line {}: range must start where the previous one ended ({})", i + 1, *last_end));
      }
      last_end = rows[i].second->end;
    }
  }
  textrix::SSTableWriter writer(ranges ? SSTableValueKind::kByteRange : SSTableValueKind::kUnit);
  for (const auto& [key, value] : rows) writer.insert(key, value.value_or(SSTableValue{}));
  const auto bytes = writer.finish();
  // Opening truncates an existing file, so it happens after all checks: rejected input leaves the
  // old file as it was.
  std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write error that shows up only then is still seen by the test
  // below.
  out.close();
  if (!out) return fail("cannot write " + args[0]);
  std::printf("%zu keys, %zu bytes\n", rows.size(), bytes.size());
  return 0;
}

// Splits a leading --ranges flag off the arguments.
SSTableValueKind take_kind(std::vector<std::string>& args) {
  // The flag counts only as the first argument. It is erased so that the callers can check and
  // index just the positional arguments, which is why lookup and range take their list by value.
  if (!args.empty() && args[0] == "--ranges") {
    args.erase(args.begin());
    return SSTableValueKind::kByteRange;
  }
  return SSTableValueKind::kUnit;
}

// Reports its own errors, so a caller that gets nullopt just returns 1. The whole file is read
// into memory and its bytes are moved into the dictionary's slice. The kind has to match the one
// used at build time.
std::optional<textrix::SSTableDictionary> open_file(const std::string& path, SSTableValueKind kind) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail("cannot read " + path);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto dict =
      textrix::SSTableDictionary::open(textrix::FileSlice(textrix::OwnedBytes(std::move(bytes))), kind);
  if (!dict) {
    fail(path + ": " + dict.error().display());
    return std::nullopt;
  }
  return std::move(*dict);
}

void print_entry(std::uint64_t ord, std::string_view key, const SSTableValue& value, SSTableValueKind kind) {
  if (kind == SSTableValueKind::kByteRange) {
    // The key is a string_view, which needn't end in a null byte, so its length is passed as the
    // precision.
    std::printf("%llu\t%.*s\t%llu..%llu\n", static_cast<unsigned long long>(ord),
                static_cast<int>(key.size()), key.data(), static_cast<unsigned long long>(value.start),
                static_cast<unsigned long long>(value.end));
  } else {
    std::printf("%llu\t%.*s\n", static_cast<unsigned long long>(ord), static_cast<int>(key.size()),
                key.data());
  }
}

int lookup(std::vector<std::string> args) {
  const SSTableValueKind kind = take_kind(args);
  if (args.size() != 2) return usage("textrix sstable lookup [--ranges] FILE KEY");
  const auto dict = open_file(args[0], kind);
  if (!dict) return 1;
  const auto found = dict->ordinal_or_next(args[1]);
  if (!found) return fail(found.error().display());
  if (!found->exact) {
    // An ordinal with all bits set means that no key follows the one asked for; any other inexact
    // result is the ordinal of the next larger key.
    if (found->ord == ~std::uint64_t{0}) return fail("key not found; it is above every key");
    return fail(fmt::format("key not found; the next larger key has ordinal {}", found->ord));
  }
  const auto value = dict->get(args[1]);
  if (!value) return fail(value.error().display());
  print_entry(found->ord, args[1], value->value_or(SSTableValue{}), kind);
  return 0;
}

int range(std::vector<std::string> args) {
  const SSTableValueKind kind = take_kind(args);
  if (args.size() != 3) return usage("textrix sstable range [--ranges] FILE FROM TO");
  const auto dict = open_file(args[0], kind);
  if (!dict) return 1;
  // The range includes FROM and excludes TO: for keys a, b and c, "a" to "c" prints a and b. An
  // empty argument leaves that side open.
  const KeyBound lo = args[1].empty() ? KeyBound::unbounded() : KeyBound::included(args[1]);
  const KeyBound hi = args[2].empty() ? KeyBound::unbounded() : KeyBound::excluded(args[2]);
  auto stream = dict->stream_range(lo, hi);
  if (!stream) return fail(stream.error().display());
  while (true) {
    // The stream has to be advanced before the first entry is read. An error and the end of the
    // range are separate results, so a failure isn't taken for the end.
    const auto has = stream->advance();
    if (!has) return fail(has.error().display());
    if (!*has) break;
    print_entry(stream->ordinal(), stream->key(), stream->value(), kind);
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage("textrix sstable build|lookup|range ...");
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "build") return build(rest);
  if (args[0] == "lookup") return lookup(rest);
  if (args[0] == "range") return range(rest);
  // The result of fail is dropped here, because an unknown subcommand is a usage error and returns
  // 2.
  fail("unknown subcommand \"" + args[0] + "\"");
  return 2;
}

const textrix_tool::Registrar kSSTable(
    "sstable", "sstable build FILE < LINES | lookup [--ranges] FILE KEY | range [--ranges] FILE FROM TO",
    run);

}  // namespace

#endif  // TEXTRIX_HAS_SSTABLE
