/*
 * Builds a schema and answers lookups in it. `add_field` numbers fields by position, and `build`
 * moves the list and the name map into the `Rep` that `Schema` reads. Invalid or repeated names
 * and out-of-range field ids panic, whereas failed name lookups and bad sort settings come back to
 * the caller as values. Path lookup in `find_field` rests on `find_exact` and `split_dotted_path`.
 */
#include "textrix/src/schema/schema.hpp"

#include <fmt/format.h>

#include "textrix/common/panic.hpp"
#include "textrix/src/schema/messages.hpp"

namespace textrix {

namespace sm = schema_messages;

// Dots are allowed in names, which is why `find_field` has to weigh several ways to split a path.
bool is_valid_field_name(std::string_view name) { return !name.empty() && name.front() != '-'; }

FieldEntry FieldEntry::new_text(std::string name, TextOptions options) {
  if (!is_valid_field_name(name)) panic(sm::kInvalidFieldName);
  return {std::move(name), FieldType::text(std::move(options))};
}

FieldEntry FieldEntry::new_u64(std::string name, NumericOptions options) {
  if (!is_valid_field_name(name)) panic(sm::kInvalidFieldName);
  return {std::move(name), FieldType::u64(options)};
}

Field SchemaBuilder::add_field(FieldEntry entry) {
  // The id is the index the entry is about to get in `entries_`; `get_field_entry` relies on that,
  // so entries must not be reordered or removed.
  const Field field{static_cast<std::uint32_t>(entries_.size())};
  // The name is claimed before the entry is stored, and must be copied into the map before the
  // entry is moved from.
  if (!names_.emplace(entry.name, field).second)
    panic(fmt::format(fmt::runtime(sm::kFieldAlreadyExists), entry.name));
  entries_.push_back(std::move(entry));
  return field;
}

// Callable only on an rvalue, as in std::move(builder).build(), because it empties the builder
// instead of copying.
Schema SchemaBuilder::build() && {
  auto rep = std::make_shared<Schema::Rep>();
  rep->entries = std::move(entries_);
  rep->names = std::move(names_);
  return Schema(std::move(rep));
}

const FieldEntry& Schema::get_field_entry(Field field) const {
  // Only the range can be checked: an id taken from another schema that happens to be in range
  // returns this schema's entry.
  if (field.id >= rep_->entries.size())
    panic(fmt::format("index out of bounds: the len is {} but the index is {}", rep_->entries.size(),
                      field.id));
  return rep_->entries[field.id];
}

std::optional<Field> Schema::find_exact(std::string_view name) const {
  const auto it = rep_->names.find(std::string(name));
  if (it == rep_->names.end()) return std::nullopt;
  return it->second;
}

std::expected<Field, TextrixError> Schema::get_field(std::string_view name) const {
  if (auto f = find_exact(name)) return *f;
  return std::unexpected(TextrixError::field_not_found(std::string(name)));
}

// The result holds at least one segment, even for empty text. a\.b.c gives "a.b" and "c", "a..b"
// has an empty segment in the middle, and a lone backslash at the end is dropped.
std::vector<std::string> split_dotted_path(std::string_view text) {
  std::vector<std::string> segments(1);
  bool escaped = false;
  for (char c : text) {
    if (escaped) {
      segments.back().push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      segments.emplace_back();
    } else {
      segments.back().push_back(c);
    }
  }
  return segments;
}

// An exact match of the whole name wins and leaves an empty rest. The returned view points into
// `full_name`, so the caller's text must outlive it, and escapes in it are left as they are.
std::optional<std::pair<Field, std::string_view>> Schema::find_field(std::string_view full_name) const {
  if (auto f = find_exact(full_name)) return std::pair{*f, std::string_view{}};
  // Dots that split: not preceded by an escaping backslash (a backslash escapes the character
  // after it, so after two backslashes a dot splits again).
  std::vector<std::size_t> dots;
  bool escaped = false;
  for (std::size_t i = 0; i < full_name.size(); ++i) {
    if (escaped) {
      escaped = false;
    } else if (full_name[i] == '\\') {
      escaped = true;
    } else if (full_name[i] == '.') {
      dots.push_back(i);
    }
  }
  // Going from the last dot backwards makes the longest field name win: with fields "a" and "a.b",
  // the path a.b.c gives "a.b" and the rest "c".
  for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
    const std::string_view prefix = full_name.substr(0, *it);
    const std::string_view rest = full_name.substr(*it + 1);
    // The prefix is tried as written first, so a field whose name itself contains a backslash is
    // preferred to the unescaped one.
    if (auto f = find_exact(prefix)) return std::pair{*f, rest};
    // The prefix with its escapes removed: a field named "a.b" is also reached as a\.b.c.
    std::string joined;
    const auto segments = split_dotted_path(prefix);
    for (std::size_t k = 0; k < segments.size(); ++k) {
      if (k > 0) joined += '.';
      joined += segments[k];
    }
    if (auto f = find_exact(joined)) return std::pair{*f, rest};
  }
  return std::nullopt;
}

// The first failing check decides the message, and without a sort field there is nothing more to
// check.
std::expected<void, TextrixError> check_index_sort_settings(const Schema* schema,
                                                            std::optional<std::string_view> sort_field_name,
                                                            bool manual_doc_id_mapping) {
  auto invalid = [](std::string text) {
    return std::unexpected(TextrixError::invalid_argument(std::move(text)));
  };
  if (schema == nullptr) return invalid(std::string(sm::kNoSchema));
  // This conflict is reported before the field is looked up, so it also hides an unknown field
  // name.
  if (sort_field_name && manual_doc_id_mapping) return invalid(std::string(sm::kManualMappingWithSort));
  if (!sort_field_name) return {};
  const std::string name(*sort_field_name);
  const auto field = schema->find_exact(name);
  if (!field) return invalid(fmt::format(fmt::runtime(sm::kSortFieldNotFound), name));
  const FieldType& type = schema->get_field_entry(*field).type;
  // Tested ahead of the fast check so that a tie-breaker field gets its own message whether it is
  // fast or not.
  if (type.kind() == FieldTypeKind::TieBreaker)
    return invalid(fmt::format(fmt::runtime(sm::kSortFieldTieBreaker), name));
  if (type.kind() == FieldTypeKind::Custom || !type.is_fast())
    return invalid(fmt::format(fmt::runtime(sm::kSortFieldNotFast), name));
  std::string_view unsupported;
  // The switch names the kinds to refuse and the default accepts the rest, so a kind added to
  // FieldTypeKind becomes sortable, if fast, unless it gets a case here.
  switch (type.kind()) {
    case FieldTypeKind::Bool:
      unsupported = "Bool";
      break;
    case FieldTypeKind::Facet:
      unsupported = "Facet";
      break;
    case FieldTypeKind::JsonObject:
      unsupported = "Json";
      break;
    case FieldTypeKind::IpAddr:
      unsupported = "IpAddr";
      break;
    default:
      return {};
  }
  return invalid(fmt::format(fmt::runtime(sm::kSortFieldUnsupported), unsupported, sm::kSortSupportedTypes));
}

}  // namespace textrix
