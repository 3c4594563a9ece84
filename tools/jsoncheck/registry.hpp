// The records jsoncheck knows. Each records_<area>.cpp registers its records with a static
// Registrar, so a new record family joins the tool by adding a file, with no central list:
//
//   // jsoncheck-needs: vandrelle_core_settings
//   static const jsoncheck::Registrar kConfig(
//       "config", "main settings record", jsoncheck::check_record<settings::Config>);
//
// The "jsoncheck-needs:" line names the libraries the file links; CMake leaves the file out when
// one of them is not part of the configured build.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "core/util/json/reader.hpp"
#include "core/util/json/writer.hpp"

namespace jsoncheck {

// Reads `text` as the record and answers its text in `style`, or the reader's full error message.
using CheckFn = std::expected<std::string, std::string> (*)(std::string_view text,
                                                            vandrelle::json::Writer::Style style);

struct Entry {
  std::string description;
  CheckFn check;
};

// Name -> entry, sorted for --list.
std::map<std::string, Entry>& registry();

struct Registrar {
  Registrar(std::string name, std::string description, CheckFn check) {
    registry().emplace(std::move(name), Entry{std::move(description), check});
  }
};

// The usual check: the whole document read with T's read_json, written with T's write_json.
template <class T>
std::expected<std::string, std::string> check_record(std::string_view text,
                                                     vandrelle::json::Writer::Style style) {
  auto value = vandrelle::json::parse<T>(text);
  if (!value) return std::unexpected(value.error().message());
  return vandrelle::json::to_text(*value, style);
}

}  // namespace jsoncheck
