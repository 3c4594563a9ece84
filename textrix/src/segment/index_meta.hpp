// "meta.json": the committed state of an index (settings, schema, segments, the opstamp of the
// last commit, an optional commit payload, the custom plugin extensions fixed at creation).
//
// `serialize_index_meta` gives the exact text (two spaces per level, members in a fixed order,
// optional members only when set; no trailing line feed: the saver adds one).
// `parse_index_meta` / `load_index_meta` read it back, accepting members in any order and ignoring
// unknown ones, and register every segment in the given registry. Errors are `DataCorruption`
// with the path "meta.json" and one of the comments in kMeta*; a failed read is the directory's
// `OpenReadError` unchanged. Both run on the caller's thread and take no lock of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/directory/directory.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/segment/segment_meta.hpp"
#include "textrix/src/store/doc_store_settings.hpp"

namespace textrix {

inline constexpr std::string_view kMetaNotUtf8Log = "Meta data is not valid utf8.";
inline constexpr std::string_view kMetaNotUtf8 = "Meta file does not contain valid utf8 file.";
// "Meta file cannot be deserialized. {parse error}. Content: {quoted file text}"
inline constexpr std::string_view kMetaCannotDeserialize =
    "Meta file cannot be deserialized. {}. Content: {}";

enum class Order { Asc, Desc };

struct IndexSortByField {
  std::string field;
  Order order = Order::Asc;
  friend bool operator==(const IndexSortByField&, const IndexSortByField&) = default;
};

// Settings fixed when the index is created.
struct IndexSettings {
  std::optional<IndexSortByField> sort_by_field;
  DocStoreSettings docstore;           // compression, block size, dedicated thread
  bool manual_doc_id_mapping = false;  // never written; false after reading
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<std::string> persisted_custom_extensions;
  std::vector<SegmentMeta> segments;
  Schema schema = SchemaBuilder{}.build();
  std::uint64_t opstamp = 0;
  std::optional<std::string> payload;
};

// The text of `meta` (see the layout in doc/meta_format.md), without the final line feed.
std::string serialize_index_meta(const IndexMeta& meta);

// Parses the text of "meta.json" and registers its segments (flags false) in `registry`.
TextrixResult<IndexMeta> parse_index_meta(std::string_view text, SegmentMetaRegistry& registry);

// Reads "meta.json" of `directory`, then `parse_index_meta`. Bytes that are not UTF-8 are logged
// ("textrix::index::index", error level) and reported with kMetaNotUtf8.
TextrixResult<IndexMeta> load_index_meta(const Directory& directory, SegmentMetaRegistry& registry);

}  // namespace textrix
