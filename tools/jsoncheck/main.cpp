// jsoncheck RECORD [--compact]: reads a JSON text from standard input with the record's reader
// and prints the record in its indented file form (or compact with --compact), or the reader's
// exact error. Exit status 0 when the text reads, 1 when it does not, 2 for a usage error.
// jsoncheck --list prints the known record names.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "tools/jsoncheck/registry.hpp"

namespace jsoncheck {

std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> entries;
  return entries;
}

}  // namespace jsoncheck

namespace {

int usage() {
  std::cerr << "usage: jsoncheck RECORD [--compact] < text\n       jsoncheck --list\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  bool compact = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--list") {
      for (const auto& [name, entry] : jsoncheck::registry())
        std::cout << name << "\t" << entry.description << "\n";
      return 0;
    }
    if (a == "--compact") {
      compact = true;
    } else if (record.empty() && !a.starts_with("-")) {
      record = a;
    } else {
      return usage();
    }
  }
  if (record.empty()) return usage();
  const auto it = jsoncheck::registry().find(record);
  if (it == jsoncheck::registry().end()) {
    std::cerr << "jsoncheck: unknown record \"" << record << "\" (see --list)\n";
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto style =
      compact ? vandrelle::json::Writer::Style::kCompact : vandrelle::json::Writer::Style::kIndented;
  const auto result = it->second.check(text, style);
  if (!result) {
    std::cout << result.error() << "\n";
    return 1;
  }
  std::cout << *result << "\n";
  return 0;
}
