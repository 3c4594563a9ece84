// The subcommand registry of tools/textrix. Each cmd_*.cpp file of this folder registers its
// subcommands with a static `Registrar`, so engine modules add commands without editing main.cpp.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace textrix_tool {

// Runs one subcommand. `args` holds the words after the subcommand's name; the result is the
// process exit status (0 success, 1 failure, 2 usage error). Output goes to stdout/stderr.
using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct Command {
  std::string name;   // first word on the command line, e.g. "footer"
  std::string usage;  // one line shown by `textrix help`
  CommandFn run;
};

// Every registered command, in registration order. Not thread-safe; used before main runs.
std::vector<Command>& commands();

struct Registrar {
  Registrar(std::string name, std::string usage, CommandFn run) {
    commands().push_back({std::move(name), std::move(usage), std::move(run)});
  }
};

}  // namespace textrix_tool
