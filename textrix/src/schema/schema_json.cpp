/*
 * Converts schemas and single field types between JSON text and typed options. Reading parses the
 * text into a tree and walks it from the top: entry, type tag, then the options object that the
 * tag calls for; the first error ends the walk and is passed up as it is. The tree keeps a
 * repeated key as a marker member, so entry, options and indexing objects are checked for it
 * before their members are read. Writing goes the other way, from typed options to a tree that is
 * dumped as text. Both directions share key names and defaults, so a change to one needs the same
 * change in the other.
 */
#include "textrix/src/schema/schema_json.hpp"

#include <functional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "textrix/src/schema/json_tree.hpp"
#include "textrix/src/schema/messages.hpp"

namespace textrix {

namespace {

namespace sm = schema_messages;
using Result = std::expected<void, SchemaJsonError>;

std::unexpected<SchemaJsonError> fail(std::string message) {
  return std::unexpected(SchemaJsonError{std::move(message)});
}

// Words the value that was found, for type_error. Scalars show their content, while arrays and
// objects show just their kind, which keeps messages short however large the value is.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      // dump() keeps the fraction of a whole number, so 1.0 reads as floating point `1.0` and not
      // as an integer.
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::unexpected<SchemaJsonError> type_error(const Json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}
std::unexpected<SchemaJsonError> missing(std::string_view key) {
  return fail(fmt::format("missing field `{}`", key));
}

// Looks at this one object and not at objects nested in it, so a reader that goes down a level has
// to call it again. The marker's value is the name of the repeated key.
Result check_duplicates(const Json& obj) {
  if (auto it = obj.find(kDuplicateMarker); it != obj.end())
    return fail(fmt::format("duplicate field `{}`", it->get<std::string>()));
  return {};
}

// The pointer refers into `obj` and lives no longer than the tree. A key that is present with the
// value null gives a non-null pointer, so callers that treat null as absent must test for it
// themselves.
const Json* member(const Json& obj, std::string_view key) {
  const auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// An empty `dflt` makes the key required. The default stands in for an absent key only; an
// explicit null is a type error.
std::expected<bool, SchemaJsonError> read_bool(const Json& obj, std::string_view key,
                                               std::optional<bool> dflt) {
  const Json* v = member(obj, key);
  if (v == nullptr) {
    if (dflt) return *dflt;
    return missing(key);
  }
  if (!v->is_boolean()) return type_error(*v, "a boolean");
  return v->get<bool>();
}

// An enumerated value: a string naming it, or a one-key map {name: null} / {name: {}}.
std::expected<std::size_t, SchemaJsonError> read_enum(const Json& v,
                                                      std::span<const std::string_view> names) {
  // The result is the position in `names`, which callers cast to an enum, so each table has to
  // follow the order of its enum.
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object()) {
    // The single key is the name, so {} and an object with two keys are refused.
    if (v.size() != 1 || v.contains(kDuplicateMarker)) return type_error(v, "map with a single key");
    const auto it = v.begin();
    const Json& inner = it.value();
    // {"text": null} and {"text": {}} both name "text"; {"text": 1} is refused because the named
    // values take no content here.
    if (!inner.is_null() && !(inner.is_object() && inner.empty()))
      return type_error(v, "map with a single key");
    name = it.key();
  } else {
    return type_error(v, "string or map");
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  // Lists the whole table in its order, for example: expected one of `basic`, `freq`, `position`.
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return fail(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
}

// Positions are cast to FieldTypeKind in read_type_and_options, so "tie_breaker" at index 2 must
// match the enumerator with value 2. Inserting a tag in the middle shifts the kinds after it.
constexpr std::string_view kTypeTags[] = {"text", "u64",   "tie_breaker", "i64",         "f64",     "bool",
                                          "date", "facet", "bytes",       "json_object", "ip_addr", "custom"};
// Cast to RecordOption by position in read_indexing; the spellings must also match what
// record_option_name writes.
constexpr std::string_view kRecordNames[] = {"basic", "freq", "position"};
constexpr std::string_view kPrecisionNames[] = {"seconds", "milliseconds", "microseconds", "nanoseconds"};

// Absent or null follows `indexed`, so {"indexed": true, "stored": false} turns field norms on as
// well. read_bool would refuse the null, hence the separate reader.
std::expected<bool, SchemaJsonError> fieldnorms_or_indexed(const Json& o, bool indexed) {
  const Json* v = member(o, "fieldnorms");
  if (v == nullptr || v->is_null()) return indexed;
  if (!v->is_boolean()) return type_error(*v, "a boolean");
  return v->get<bool>();
}

// Shared by the u64, i64, f64 and bool types. "indexed" and "stored" are required, "fast" and
// "coerce" default to false. With several bad keys, the order of the reads decides which one is
// reported.
std::expected<NumericOptions, SchemaJsonError> read_numeric(const Json& o) {
  NumericOptions r;
  auto indexed = read_bool(o, "indexed", std::nullopt);
  if (!indexed) return std::unexpected(indexed.error());
  auto stored = read_bool(o, "stored", std::nullopt);
  if (!stored) return std::unexpected(stored.error());
  // Needs the value of "indexed", so it has to come after that read.
  auto norms = fieldnorms_or_indexed(o, *indexed);
  if (!norms) return std::unexpected(norms.error());
  auto fast = read_bool(o, "fast", false);
  if (!fast) return std::unexpected(fast.error());
  auto coerce = read_bool(o, "coerce", false);
  if (!coerce) return std::unexpected(coerce.error());
  r.indexed = *indexed;
  r.fieldnorms = *norms;
  r.fast = *fast;
  r.stored = *stored;
  r.coerce = *coerce;
  return r;
}

// Unlike the numeric reader, "fieldnorms" is required here and does not fall back to "indexed".
std::expected<DateOptions, SchemaJsonError> read_date(const Json& o) {
  DateOptions r;
  // Pairs each required key with the member it fills. An early return drops the half-filled `r`,
  // so no caller sees it.
  for (auto [key, dst] :
       {std::pair{"indexed", &r.indexed}, {"fieldnorms", &r.fieldnorms}, {"stored", &r.stored}}) {
    auto b = read_bool(o, key, std::nullopt);
    if (!b) return std::unexpected(b.error());
    *dst = *b;
  }
  auto fast = read_bool(o, "fast", false);
  if (!fast) return std::unexpected(fast.error());
  r.fast = *fast;
  // An absent precision keeps the default of DateOptions; an explicit null is refused by
  // read_enum, which takes a string or a map.
  if (const Json* p = member(o, "precision")) {
    auto idx = read_enum(*p, kPrecisionNames);
    if (!idx) return std::unexpected(idx.error());
    r.precision = static_cast<DatePrecision>(*idx);
  }
  return r;
}

// "fast" is required here, while the numeric types default it to false.
std::expected<BytesOptions, SchemaJsonError> read_bytes(const Json& o) {
  BytesOptions r;
  for (auto [key, dst] : {std::pair{"indexed", &r.indexed}, {"fast", &r.fast}, {"stored", &r.stored}}) {
    auto b = read_bool(o, key, std::nullopt);
    if (!b) return std::unexpected(b.error());
    *dst = *b;
  }
  // Runs after the loop because its fallback is the `r.indexed` that the loop has just set.
  auto norms = fieldnorms_or_indexed(o, r.indexed);
  if (!norms) return std::unexpected(norms.error());
  r.fieldnorms = *norms;
  return r;
}

// All four keys are required, field norms included, and null is refused for each of them.
std::expected<IpAddrOptions, SchemaJsonError> read_ip(const Json& o) {
  IpAddrOptions r;
  for (auto [key, dst] : {std::pair{"fast", &r.fast},
                          {"stored", &r.stored},
                          {"indexed", &r.indexed},
                          {"fieldnorms", &r.fieldnorms}}) {
    auto b = read_bool(o, key, std::nullopt);
    if (!b) return std::unexpected(b.error());
    *dst = *b;
  }
  return r;
}

// Two layers of result: the outer one carries an error, the inner optional is empty when the field
// is not indexed. An empty object is not the same as null: {"indexing": {}} gives an indexed field
// with default settings.
std::expected<std::optional<TextFieldIndexing>, SchemaJsonError> read_indexing(const Json& o) {
  const Json* v = member(o, "indexing");
  if (v == nullptr || v->is_null()) return std::optional<TextFieldIndexing>{};
  if (!v->is_object()) return type_error(*v, "struct TextFieldIndexing");
  // The caller's check covered the options object alone, so this nested object needs its own.
  if (auto d = check_duplicates(*v); !d) return std::unexpected(d.error());
  TextFieldIndexing ix;
  if (const Json* r = member(*v, "record")) {
    auto idx = read_enum(*r, kRecordNames);
    if (!idx) return std::unexpected(idx.error());
    ix.record = static_cast<RecordOption>(*idx);
  }
  auto norms = read_bool(*v, "fieldnorms", true);
  if (!norms) return std::unexpected(norms.error());
  ix.fieldnorms = *norms;
  if (const Json* t = member(*v, "tokenizer")) {
    if (!t->is_string()) return type_error(*t, "a string");
    ix.tokenizer = t->get<std::string>();
  }
  return std::optional<TextFieldIndexing>(std::move(ix));
}

// "fast" of text and JSON fields: true ("raw"), false, or {"with_tokenizer": name}.
std::expected<FastFieldTextOptions, SchemaJsonError> read_fast_text(const Json& o) {
  const Json* v = member(o, "fast");
  // Options without a tokenizer mean "not fast"; fast_text_json writes them back as false.
  if (v == nullptr) return FastFieldTextOptions{};
  if (v->is_boolean()) {
    if (!v->get<bool>()) return FastFieldTextOptions{};
    return FastFieldTextOptions{std::string(kRawTokenizerName)};
  }
  // Other keys beside "with_tokenizer" are tolerated. A null, a number, a repeated key or a
  // tokenizer that is not a string falls through to the one message that explains the accepted
  // forms.
  if (v->is_object() && !v->contains(kDuplicateMarker)) {
    const Json* t = member(*v, "with_tokenizer");
    if (t != nullptr && t->is_string()) return FastFieldTextOptions{t->get<std::string>()};
  }
  return fail(std::string(sm::kFastWireFormat));
}

// Each key has a default, so an empty options object is a valid text type: not indexed, not
// stored, not fast, no coercion.
std::expected<TextOptions, SchemaJsonError> read_text(const Json& o) {
  TextOptions r;
  auto ix = read_indexing(o);
  if (!ix) return std::unexpected(ix.error());
  r.indexing = std::move(*ix);
  auto stored = read_bool(o, "stored", false);
  if (!stored) return std::unexpected(stored.error());
  r.stored = *stored;
  auto fast = read_fast_text(o);
  if (!fast) return std::unexpected(fast.error());
  r.fast = std::move(*fast);
  auto coerce = read_bool(o, "coerce", false);
  if (!coerce) return std::unexpected(coerce.error());
  r.coerce = *coerce;
  return r;
}

// "stored" is required here, although read_text defaults it to false.
std::expected<JsonObjectOptions, SchemaJsonError> read_json_object(const Json& o) {
  JsonObjectOptions r;
  auto stored = read_bool(o, "stored", std::nullopt);
  if (!stored) return std::unexpected(stored.error());
  r.stored = *stored;
  auto ix = read_indexing(o);
  if (!ix) return std::unexpected(ix.error());
  r.indexing = std::move(*ix);
  auto fast = read_fast_text(o);
  if (!fast) return std::unexpected(fast.error());
  r.fast = std::move(*fast);
  auto expand = read_bool(o, "expand_dots_enabled", false);
  if (!expand) return std::unexpected(expand.error());
  r.expand_dots_enabled = *expand;
  return r;
}

std::expected<CustomOptions, SchemaJsonError> read_custom(const Json& o) {
  CustomOptions r;
  const Json* t = member(o, "type_name");
  if (t == nullptr) return missing("type_name");
  if (!t->is_string()) return type_error(*t, "a string");
  r.type_name = t->get<std::string>();
  // Kept as compact JSON text. Null counts as absent and leaves `params_json` empty, which
  // options_json takes as the sign to omit the key.
  if (const Json* p = member(o, "params"); p != nullptr && !p->is_null()) {
    r.params_json = p->dump();
    // Searching the dumped text finds a marker at any depth of the free-form value, where
    // check_duplicates would see the top level only.
    if (r.params_json.find("\"\\u0000duplicate\"") != std::string::npos)
      return fail("duplicate field in `params`");
  }
  return r;
}

// "type" and "options" of one field entry object.
std::expected<FieldType, SchemaJsonError> read_type_and_options(const Json& entry) {
  // The type is settled before the options are looked at, because the tag decides whether options
  // are required and which keys they hold.
  const Json* type = member(entry, "type");
  if (type == nullptr) return missing("type");
  auto tag = read_enum(*type, kTypeTags);
  if (!tag) return std::unexpected(tag.error());
  const auto kind = static_cast<FieldTypeKind>(*tag);
  const Json* options = member(entry, "options");
  // This type carries no settings, so options may be absent or null, but even an empty object is
  // refused.
  if (kind == FieldTypeKind::TieBreaker) {
    if (options != nullptr && !options->is_null()) return type_error(*options, "unit");
    return FieldType::tie_breaker();
  }
  if (options == nullptr) return missing("options");
  if (!options->is_object()) return type_error(*options, "a map");
  if (auto d = check_duplicates(*options); !d) return std::unexpected(d.error());
  const Json& o = *options;
  // Passes an error through or hands the options to the matching FieldType factory, so that the
  // cases below need no error handling of their own.
  auto wrap = [](auto&& result, auto make) -> std::expected<FieldType, SchemaJsonError> {
    if (!result) return std::unexpected(result.error());
    return make(std::move(*result));
  };
  switch (kind) {
    case FieldTypeKind::Str:
      return wrap(read_text(o), FieldType::text);
    case FieldTypeKind::U64:
      return wrap(read_numeric(o), FieldType::u64);
    case FieldTypeKind::I64:
      return wrap(read_numeric(o), FieldType::i64);
    case FieldTypeKind::F64:
      return wrap(read_numeric(o), FieldType::f64);
    case FieldTypeKind::Bool:
      return wrap(read_numeric(o), FieldType::boolean);
    case FieldTypeKind::Date:
      return wrap(read_date(o), FieldType::date);
    case FieldTypeKind::Facet: {
      auto stored = read_bool(o, "stored", std::nullopt);
      if (!stored) return std::unexpected(stored.error());
      return FieldType::facet(FacetOptions{*stored});
    }
    case FieldTypeKind::Bytes:
      return wrap(read_bytes(o), FieldType::bytes);
    case FieldTypeKind::JsonObject:
      return wrap(read_json_object(o), FieldType::json_object);
    case FieldTypeKind::IpAddr:
      return wrap(read_ip(o), FieldType::ip_addr);
    case FieldTypeKind::Custom:
      return wrap(read_custom(o), FieldType::custom);
    // Already returned above; the case is here so that the switch names every kind.
    case FieldTypeKind::TieBreaker:
      break;
  }
  return FieldType::tie_breaker();
}

// Converts the tree parser's error into this reader's error type, so callers deal with a single
// one.
std::expected<Json, SchemaJsonError> parse(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return fail(tree.error().text());
  return std::move(*tree);
}

// ---- writing: the tree is built in the written key order, so dumping it keeps that order.

Json indexing_json(const TextFieldIndexing& ix) {
  // All three keys are written even when they equal the defaults, so reading the text back does
  // not depend on what the defaults are.
  Json j = Json::object();
  j["record"] = record_option_name(ix.record);
  j["fieldnorms"] = ix.fieldnorms;
  j["tokenizer"] = ix.tokenizer;
  return j;
}

// The inverse of read_fast_text. The object form naming the raw tokenizer is accepted on reading
// but comes back as plain true.
Json fast_text_json(const FastFieldTextOptions& f) {
  if (!f.tokenizer) return false;
  if (*f.tokenizer == kRawTokenizerName) return true;
  Json j = Json::object();
  j["with_tokenizer"] = *f.tokenizer;
  return j;
}

// The switch on kind is what makes each dereference valid: an accessor is used only under the
// kinds whose options it returns.
Json options_json(const FieldType& type) {
  Json o = Json::object();
  switch (type.kind()) {
    case FieldTypeKind::U64:
    case FieldTypeKind::I64:
    case FieldTypeKind::F64:
    case FieldTypeKind::Bool: {
      const auto& n = *type.numeric_options();
      o["indexed"] = n.indexed;
      o["fieldnorms"] = n.fieldnorms;
      o["fast"] = n.fast;
      o["stored"] = n.stored;
      // Written only when set; read_numeric takes an absent key as false, so the value survives a
      // round trip.
      if (n.coerce) o["coerce"] = true;
      break;
    }
    case FieldTypeKind::Date: {
      const auto& d = *type.date_options();
      o["indexed"] = d.indexed;
      o["fieldnorms"] = d.fieldnorms;
      o["fast"] = d.fast;
      o["stored"] = d.stored;
      o["precision"] = date_precision_name(d.precision);
      break;
    }
    case FieldTypeKind::Facet:
      o["stored"] = type.facet_options()->stored;
      break;
    case FieldTypeKind::Bytes: {
      const auto& b = *type.bytes_options();
      o["indexed"] = b.indexed;
      o["fieldnorms"] = b.fieldnorms;
      o["fast"] = b.fast;
      o["stored"] = b.stored;
      break;
    }
    // Key order differs from the numeric types. Reading does not mind, but reordering these lines
    // changes the written text.
    case FieldTypeKind::IpAddr: {
      const auto& p = *type.ip_addr_options();
      o["fast"] = p.fast;
      o["stored"] = p.stored;
      o["indexed"] = p.indexed;
      o["fieldnorms"] = p.fieldnorms;
      break;
    }
    case FieldTypeKind::Str: {
      const auto& t = *type.text_options();
      // A text field that is not indexed leaves the key out, whereas a JSON field writes null
      // below. read_indexing treats both alike.
      if (t.indexing) o["indexing"] = indexing_json(*t.indexing);
      o["stored"] = t.stored;
      o["fast"] = fast_text_json(t.fast);
      if (t.coerce) o["coerce"] = true;
      break;
    }
    case FieldTypeKind::JsonObject: {
      const auto& j = *type.json_object_options();
      o["stored"] = j.stored;
      o["indexing"] = j.indexing ? indexing_json(*j.indexing) : Json(nullptr);
      o["fast"] = fast_text_json(j.fast);
      o["expand_dots_enabled"] = j.expand_dots_enabled;
      break;
    }
    case FieldTypeKind::Custom: {
      const auto& c = *type.custom_options();
      o["type_name"] = c.type_name;
      // Parsed again so that the parameters are embedded as JSON and not as one quoted string.
      // Json::parse throws on malformed text, so `params_json` must be empty or valid JSON, which
      // read_custom ensures by filling it from dump().
      if (!c.params_json.empty()) o["params"] = Json::parse(c.params_json);
      break;
    }
    case FieldTypeKind::TieBreaker:
      break;
  }
  return o;
}

void add_type_json(const FieldType& type, Json& entry) {
  entry["type"] = type.tag();
  if (type.kind() != FieldTypeKind::TieBreaker) entry["options"] = options_json(type);
}

// Pads after each line feed: "a\nb" with indent 2 becomes "a\n  b". Line feeds inside JSON strings
// are escaped by dump(), so only layout breaks are touched.
std::string indent_lines(std::string text, int indent) {
  if (indent <= 0) return text;
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += pad;
  }
  return out;
}

}  // namespace

std::expected<Schema, SchemaJsonError> read_schema_json(std::string_view json_text) {
  auto tree = parse(json_text);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->is_array()) return type_error(*tree, sm::kSchemaExpectation);
  SchemaBuilder builder;
  // Array order is kept by appending, which is what makes a field's position its id.
  for (const Json& entry : *tree) {
    if (!entry.is_object()) return type_error(entry, sm::kFieldEntryExpectation);
    if (auto d = check_duplicates(entry); !d) return std::unexpected(d.error());
    const Json* name = member(entry, "name");
    if (name == nullptr) return missing("name");
    if (!name->is_string()) return type_error(*name, "a string");
    auto type = read_type_and_options(entry);
    if (!type) return std::unexpected(type.error());
    std::string field_name = name->get<std::string>();
    // Adding a second field of one name would break the builder's contract and stop the
    // process; from a file it is a refusal instead.
    if (builder.has_field(field_name))
      return fail(fmt::format("field `{}` is defined twice in the schema", field_name));
    // The unchecked form applies no name rule, so a name such as "-a", on which new_text would
    // stop the process, is accepted from a file.
    builder.add_field(FieldEntry::new_unchecked(std::move(field_name), std::move(*type)));
  }
  return std::move(builder).build();
}

std::string write_schema_json(const Schema& schema, int indent) {
  Json array = Json::array();
  for (const FieldEntry& e : schema.fields()) {
    Json entry = Json::object();
    entry["name"] = e.name;
    add_type_json(e.type, entry);
    array.push_back(std::move(entry));
  }
  // The tree is dumped as if it stood alone and shifted afterwards, so `indent` adds to the two
  // spaces per level.
  return indent_lines(array.dump(2), indent);
}

std::string write_field_type_json(const FieldType& type) {
  Json entry = Json::object();
  add_type_json(type, entry);
  return entry.dump(2);
}

// Takes the same object as a schema entry but never looks at "name", so an entry copied from a
// schema is accepted too.
std::expected<FieldType, SchemaJsonError> read_field_type_json(std::string_view json_text) {
  auto tree = parse(json_text);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->is_object()) return type_error(*tree, "a map");
  if (auto d = check_duplicates(*tree); !d) return std::unexpected(d.error());
  return read_type_and_options(*tree);
}

}  // namespace textrix
