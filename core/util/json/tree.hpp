// The generic JSON document tree: nlohmann::json, whose objects keep their members sorted by key
// byte for byte, so text written from a tree lists keys in that order. Used where a record is
// carried as a document rather than read field by field (settings bundles).
//
// Read and written through our reader and writer so that error texts, number forms and string
// escapes are the same as for every record.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/util/json/error.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::json {

class Reader;

// Reads one value at the reader's position into a tree. Integers keep their sign and width
// (unsigned, signed, float as in Number); of two members with the same key the later wins.
Result<nlohmann::json> read_tree(Reader& r);

// Writes the tree: object members in key order, numbers by their stored kind.
void write_tree(Writer& w, const nlohmann::json& tree);
std::string tree_to_text(const nlohmann::json& tree, Writer::Style style = Writer::Style::kCompact);

}  // namespace vandrelle::json
