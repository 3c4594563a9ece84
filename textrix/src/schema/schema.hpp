// Schema: the ordered, immutable list of an index's fields. A field is addressed by its `Field`
// id, its position in the list. A schema is assembled once with a SchemaBuilder and then shared
// (copies share one record) by the index handle, writers, readers and the query side, from any
// thread without locks.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/schema/field_type.hpp"

namespace textrix {

struct Field {
  std::uint32_t id = 0;
  std::string debug() const { return "Field(" + std::to_string(id) + ")"; }
  friend auto operator<=>(const Field&, const Field&) = default;
};

// A name is valid when it is not empty and does not begin with '-'.
bool is_valid_field_name(std::string_view name);

struct FieldEntry {
  std::string name;
  FieldType type;

  // Entries made in code: the name must be valid, else the process stops with
  // "assertion failed: is_valid_field_name(&field_name)".
  static FieldEntry new_text(std::string name, TextOptions options);
  static FieldEntry new_u64(std::string name, NumericOptions options);
  // Any type; no name rule (the meta-file reader uses this).
  static FieldEntry new_unchecked(std::string name, FieldType type) {
    return {std::move(name), std::move(type)};
  }

  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
};

class Schema;

class SchemaBuilder {
 public:
  // Appends the entry and returns its id (the number of entries before it). A name already in
  // the builder is a contract violation: the process stops with "Field already exists in schema
  // {name}". Use `has_field` first when the names come from outside.
  Field add_field(FieldEntry entry);
  bool has_field(std::string_view name) const { return names_.contains(std::string(name)); }
  Schema build() &&;

 private:
  std::vector<FieldEntry> entries_;
  std::unordered_map<std::string, Field> names_;
};

class Schema {
 public:
  // The entry or name of `field`; an id beyond the schema stops the process.
  const FieldEntry& get_field_entry(Field field) const;
  const std::string& get_field_name(Field field) const { return get_field_entry(field).name; }
  std::span<const FieldEntry> fields() const { return rep_->entries; }
  std::size_t num_fields() const { return rep_->entries.size(); }

  // The id of the field named exactly `name`, or FieldNotFound carrying the name.
  std::expected<Field, TextrixError> get_field(std::string_view name) const;
  std::optional<Field> find_exact(std::string_view name) const;

  // Resolves a name that may continue with a JSON path below a field: (field, rest of the name)
  // where the longest field name wins; the rest keeps its escapes. Nothing when no field fits.
  std::optional<std::pair<Field, std::string_view>> find_field(std::string_view full_name) const;

  friend bool operator==(const Schema& a, const Schema& b) { return a.rep_->entries == b.rep_->entries; }

 private:
  friend class SchemaBuilder;
  struct Rep {
    std::vector<FieldEntry> entries;
    std::unordered_map<std::string, Field> names;
  };
  explicit Schema(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The free forms other parts of the engine call these look-ups by.
inline std::expected<Field, TextrixError> schema_get_field(const Schema& schema, std::string_view name) {
  return schema.get_field(name);
}
inline std::optional<std::pair<Field, std::string_view>> schema_find_field(const Schema& schema,
                                                                           std::string_view full_name) {
  return schema.find_field(full_name);
}

// Splits a dotted path into segments: a backslash makes the next character literal (and is
// dropped), an unescaped '.' ends a segment. Always at least one segment.
std::vector<std::string> split_dotted_path(std::string_view text);

// The check of an index's sort settings against its schema, run when an index is created.
// `schema` may be null (no schema given). Fails with InvalidArgument and the texts of
// messages.hpp.
std::expected<void, TextrixError> check_index_sort_settings(const Schema* schema,
                                                            std::optional<std::string_view> sort_field_name,
                                                            bool manual_doc_id_mapping);

}  // namespace textrix
