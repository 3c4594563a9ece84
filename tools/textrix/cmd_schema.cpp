// Schema subcommand of the textrix tool: reads a schema (the JSON array stored as "schema" in an
// index's meta file) and writes it back as the engine writes it, defaults filled in.
//   textrix schema FILE
#ifdef TEXTRIX_HAS_SRC_SCHEMA

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "textrix/src/schema/schema_json.hpp"
#include "tools/textrix/command.hpp"

namespace {

int run_schema(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: textrix schema FILE\n");
    return 2;
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "textrix: cannot read %s\n", args[0].c_str());
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto schema = textrix::read_schema_json(text);
  if (!schema) {
    std::fprintf(stderr, "textrix: %s\n", schema.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", textrix::write_schema_json(*schema).c_str());
  return 0;
}

const textrix_tool::Registrar kSchema("schema", "schema FILE", run_schema);

}  // namespace

#endif  // TEXTRIX_HAS_SRC_SCHEMA
