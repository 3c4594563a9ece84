// `DataCorruption`: bytes on disk that cannot be what the engine wrote, with the file if known.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace textrix {

struct DataCorruption {
  std::optional<std::filesystem::path> filepath;
  std::string comment;

  static DataCorruption comment_only(std::string comment) { return {std::nullopt, std::move(comment)}; }
  static DataCorruption in_file(std::filesystem::path p, std::string comment) {
    return {std::move(p), std::move(comment)};
  }

  // "Data corruption" [" (in file `<path debug>`)"] ": <comment>." -- this is the text users see.
  std::string debug() const;
};

}  // namespace textrix
