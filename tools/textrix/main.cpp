// textrix: makes the full-text engine's files and structures visible from the shell.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/textrix/command.hpp"

namespace textrix_tool {

std::vector<Command>& commands() {
  static std::vector<Command> all;
  return all;
}

}  // namespace textrix_tool

namespace {

int print_usage(FILE* out) {
  std::fprintf(out, "usage: textrix COMMAND [ARGS...]\n");
  for (const auto& cmd : textrix_tool::commands()) std::fprintf(out, "  %s\n", cmd.usage.c_str());
  return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return print_usage(stderr);
  const std::string name = argv[1];
  if (name == "help" || name == "--help") return print_usage(stdout);
  for (const auto& cmd : textrix_tool::commands()) {
    if (cmd.name == name) return cmd.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "textrix: unknown command \"%s\"\n", name.c_str());
  return print_usage(stderr);
}
