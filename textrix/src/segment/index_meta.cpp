/*
 * Turns the index meta into JSON text and back. Writing builds the text piece by piece in a fixed
 * member order. Loading reads the file's bytes, requires UTF-8, parses them into a value tree and
 * reads that tree member by member; the readers pass JSON errors upward with their place in the
 * text, and the outermost one wraps them as a corruption error. Segments are gathered in a plain
 * list first and handed to the registry only when everything else has been accepted.
 */
#include "textrix/src/segment/index_meta.hpp"

#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"
#include "textrix/common/log.hpp"
#include "textrix/src/directory/json_lite.hpp"
#include "textrix/src/schema/schema_json.hpp"

namespace textrix {
namespace {

using json_lite::Value;

std::string json_quoted(std::string_view s) {
  std::string out;
  json_lite::append_quoted(out, s);
  return out;
}

// Each optional member ends with its own comma, and the block size, which is always written, comes
// last without one, so every combination is valid JSON.
void write_settings(std::string& out, const IndexSettings& s) {
  out += "  \"index_settings\": {\n";
  if (s.sort_by_field) {
    out += "    \"sort_by_field\": {\n";
    out += "      \"field\": " + json_quoted(s.sort_by_field->field) + ",\n";
    out +=
        std::string("      \"order\": \"") + (s.sort_by_field->order == Order::Asc ? "Asc" : "Desc") + "\"\n";
    out += "    },\n";
  }
  out += "    \"docstore_compression\": " + json_quoted(store_compressor_name(s.docstore.compressor)) + ",\n";
  // Written only when false. The reader leaves the default setting in place when the member is
  // absent, so that default has to be true for the value to survive a round trip.
  if (!s.docstore.dedicated_thread) out += "    \"docstore_compress_dedicated_thread\": false,\n";
  out += fmt::format("    \"docstore_blocksize\": {}\n", s.docstore.block_bytes);
  out += "  },\n";
}

// `last` drops the comma that separates array items. A segment without deletions gets an explicit
// null, which the reader treats like an absent member.
void write_segment(std::string& out, const SegmentMeta& m, bool last) {
  out += "    {\n";
  out += "      \"segment_id\": " + json_quoted(m.id().hyphenated()) + ",\n";
  out += fmt::format("      \"max_doc\": {},\n", m.max_doc());
  if (const auto& d = m.deletes()) {
    out += "      \"deletes\": {\n";
    out += fmt::format("        \"num_deleted_docs\": {},\n", d->num_deleted_docs);
    out += fmt::format("        \"opstamp\": {}\n", d->opstamp);
    out += "      }\n";
  } else {
    out += "      \"deletes\": null\n";
  }
  out += last ? "    }\n" : "    },\n";
}

// A parse failure in the words of the JSON reader: the message and where parsing stopped.
using ParseResult = std::expected<void, json_lite::Error>;

// Members of an object by key, refusing a known key given twice.
class Members {
 public:
  // Collects the known members of `object` and leaves unknown ones out without an error, so text
  // with extra members can still be read. A known key given twice is refused at its second value.
  // The result points into `object` and at the names in `known`, so both the tree and the name
  // text must outlive it.
  static std::expected<Members, json_lite::Error> of(const Value& object,
                                                     std::initializer_list<std::string_view> known) {
    if (object.type != Value::Type::Object) return std::unexpected(json_lite::invalid_type(object, "a map"));
    Members m(object);
    for (const auto& [key, value] : object.fields) {
      for (std::string_view k : known) {
        if (key != k) continue;
        if (m.find(k) != nullptr)
          return std::unexpected(json_lite::error_at(value, fmt::format("duplicate field `{}`", k)));
        m.found_.emplace_back(k, &value);
      }
    }
    return m;
  }
  const Value* find(std::string_view key) const {
    for (const auto& [k, v] : found_)
      if (k == key) return v;
    return nullptr;
  }
  // The error is placed at the enclosing object, as an absent member has no place of its own.
  json_lite::Error missing(std::string_view key) const {
    return json_lite::error_at(object_, fmt::format("missing field `{}`", key));
  }

 private:
  explicit Members(const Value& object) : object_(object) {}
  const Value& object_;
  std::vector<std::pair<std::string_view, const Value*>> found_;
};

// For optional members where absent and null mean the same. Callers test with it before they
// follow the pointer.
bool is_null(const Value* v) { return v == nullptr || v->type == Value::Type::Null; }

// Reads a whole number from 0 to `max`. A fraction, a negative number or another type is a type
// error; a minus sign on zero is let through. A number that is too large gets its own message:
// with a 32-bit limit 4294967295 is read and 4294967296 is refused.
std::expected<std::uint64_t, json_lite::Error> read_uint(const Value& v, std::uint64_t max,
                                                         std::string_view what) {
  if (v.type != Value::Type::Number || !v.is_integer || (v.negative && v.magnitude != 0))
    return std::unexpected(json_lite::invalid_type(v, what));
  if (v.magnitude > max) {
    return std::unexpected(
        json_lite::error_at(v, fmt::format("invalid value: integer `{}`, expected {}", v.magnitude, what)));
  }
  return v.magnitude;
}

std::expected<std::string, json_lite::Error> read_string(const Value& v) {
  if (v.type != Value::Type::String) return std::unexpected(json_lite::invalid_type(v, "a string"));
  return v.text;
}

std::expected<bool, json_lite::Error> read_bool(const Value& v) {
  if (v.type != Value::Type::Bool) return std::unexpected(json_lite::invalid_type(v, "a boolean"));
  return v.boolean;
}

// Both members must be present before either is looked at closely, and `out` is changed only after
// all checks have passed. The order text must match exactly, capital letter included.
std::expected<void, json_lite::Error> read_sort_by(const Value& v, IndexSettings& out) {
  auto m = Members::of(v, {"field", "order"});
  if (!m) return std::unexpected(m.error());
  const Value* field = m->find("field");
  if (field == nullptr) return std::unexpected(m->missing("field"));
  const Value* order = m->find("order");
  if (order == nullptr) return std::unexpected(m->missing("order"));
  auto name = read_string(*field);
  if (!name) return std::unexpected(name.error());
  auto order_text = read_string(*order);
  if (!order_text) return std::unexpected(order_text.error());
  if (*order_text != "Asc" && *order_text != "Desc") {
    return std::unexpected(json_lite::error_at(
        *order, fmt::format("unknown variant `{}`, expected `Asc` or `Desc`", *order_text)));
  }
  out.sort_by_field = IndexSortByField{*name, *order_text == "Asc" ? Order::Asc : Order::Desc};
  return {};
}

// Settings start from their defaults, and each member that is present overrides one. The whole
// block may be absent, but a null in its place is refused, as `Members::of` takes only a map.
std::expected<IndexSettings, json_lite::Error> read_settings(const Value* v) {
  IndexSettings s;
  if (v == nullptr) return s;
  auto m = Members::of(*v, {"sort_by_field", "docstore_compression", "docstore_compress_dedicated_thread",
                            "docstore_blocksize"});
  if (!m) return std::unexpected(m.error());
  if (const Value* sort = m->find("sort_by_field"); !is_null(sort)) {
    if (auto r = read_sort_by(*sort, s); !r) return std::unexpected(r.error());
  }
  // Unlike for the sort member above, a null here is an error, since the value goes straight to a
  // reader that checks its type; the same holds for the two members below.
  if (const Value* c = m->find("docstore_compression")) {
    auto name = read_string(*c);
    if (!name) return std::unexpected(name.error());
    auto compressor = parse_store_compressor(*name);
    if (!compressor) return std::unexpected(json_lite::error_at(*c, compressor.error().text()));
    s.docstore.compressor = *compressor;
  }
  if (const Value* t = m->find("docstore_compress_dedicated_thread")) {
    auto b = read_bool(*t);
    if (!b) return std::unexpected(b.error());
    s.docstore.dedicated_thread = *b;
  }
  if (const Value* size = m->find("docstore_blocksize")) {
    auto n = read_uint(*size, UINT64_MAX, "u64");
    if (!n) return std::unexpected(n.error());
    s.docstore.block_bytes = static_cast<std::size_t>(*n);
  }
  return s;
}

std::expected<InnerSegmentMeta, json_lite::Error> read_segment(const Value& v) {
  auto m = Members::of(v, {"segment_id", "max_doc", "deletes"});
  if (!m) return std::unexpected(m.error());
  const Value* id = m->find("segment_id");
  if (id == nullptr) return std::unexpected(m->missing("segment_id"));
  const Value* max_doc = m->find("max_doc");
  if (max_doc == nullptr) return std::unexpected(m->missing("max_doc"));
  InnerSegmentMeta out;
  // Tested here instead of through `read_string`, so that the message can say that a UUID is
  // expected.
  if (id->type != Value::Type::String)
    return std::unexpected(json_lite::invalid_type(*id, "a formatted UUID string"));
  auto parsed = SegmentId::parse(id->text);
  if (!parsed)
    return std::unexpected(json_lite::error_at(*id, "UUID parsing failed: " + parsed.error().text()));
  out.segment_id = *parsed;
  // The 32-bit limit lets the narrowing cast below keep the value.
  auto n = read_uint(*max_doc, UINT32_MAX, "u32");
  if (!n) return std::unexpected(n.error());
  out.max_doc = static_cast<std::uint32_t>(*n);
  // With no entry or a null, `out.deletes` is left as constructed. An object must have both
  // members.
  if (const Value* d = m->find("deletes"); !is_null(d)) {
    auto dm = Members::of(*d, {"num_deleted_docs", "opstamp"});
    if (!dm) return std::unexpected(dm.error());
    const Value* num = dm->find("num_deleted_docs");
    if (num == nullptr) return std::unexpected(dm->missing("num_deleted_docs"));
    const Value* op = dm->find("opstamp");
    if (op == nullptr) return std::unexpected(dm->missing("opstamp"));
    auto num_v = read_uint(*num, UINT32_MAX, "u32");
    if (!num_v) return std::unexpected(num_v.error());
    auto op_v = read_uint(*op, UINT64_MAX, "u64");
    if (!op_v) return std::unexpected(op_v.error());
    out.deletes = DeleteMeta{static_cast<std::uint32_t>(*num_v), *op_v};
  }
  return out;
}

// The schema reader works on text, so the already parsed array is written back compactly.
void write_compact(std::string& out, const Value& v) {
  // Walks the tree recursively and keeps items and members in their given order, which matters for
  // the schema because its fields are a list.
  switch (v.type) {
    case Value::Type::Null:
      out += "null";
      break;
    case Value::Type::Bool:
      out += v.boolean ? "true" : "false";
      break;
    case Value::Type::Number:
      // Integers are written from sign and magnitude and not through a double, which would turn
      // 9007199254740993 into 9007199254740992. A negative zero comes out as 0.
      if (v.is_integer) {
        out.append(v.negative && v.magnitude != 0 ? "-" : "").append(std::to_string(v.magnitude));
      } else {
        out += fmt::format("{}", v.real);
      }
      break;
    case Value::Type::String:
      json_lite::append_quoted(out, v.text);
      break;
    case Value::Type::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write_compact(out, v.items[i]);
      }
      out += ']';
      break;
    case Value::Type::Object:
      out += '{';
      for (std::size_t i = 0; i < v.fields.size(); ++i) {
        if (i) out += ',';
        json_lite::append_quoted(out, v.fields[i].first);
        out += ':';
        write_compact(out, v.fields[i].second);
      }
      out += '}';
      break;
  }
}

// The meta as read, before its segments are registered (a refused file registers nothing).
struct Untracked {
  // Its own segment list stays empty until `parse_index_meta` fills it from `segments`.
  IndexMeta meta;
  std::vector<InnerSegmentMeta> segments;
};

std::expected<Untracked, json_lite::Error> read_meta(const Value& root) {
  auto m = Members::of(
      root, {"index_settings", "persisted_custom_extensions", "segments", "schema", "opstamp", "payload"});
  if (!m) return std::unexpected(m.error());
  // All three required members are checked up front, so the lookups of them further down can be
  // dereferenced without a test. With several missing, the first in this list is the one reported.
  for (std::string_view key : {"segments", "schema", "opstamp"}) {
    if (m->find(key) == nullptr) return std::unexpected(m->missing(key));
  }
  Untracked out;
  auto settings = read_settings(m->find("index_settings"));
  if (!settings) return std::unexpected(settings.error());
  out.meta.index_settings = std::move(*settings);
  if (const Value* ext = m->find("persisted_custom_extensions"); !is_null(ext)) {
    if (ext->type != Value::Type::Array) return std::unexpected(json_lite::invalid_type(*ext, "a sequence"));
    for (const Value& e : ext->items) {
      auto s = read_string(e);
      if (!s) return std::unexpected(s.error());
      out.meta.persisted_custom_extensions.push_back(std::move(*s));
    }
  }
  const Value& segments = *m->find("segments");
  if (segments.type != Value::Type::Array)
    return std::unexpected(json_lite::invalid_type(segments, "a sequence"));
  for (const Value& s : segments.items) {
    auto seg = read_segment(s);
    if (!seg) return std::unexpected(seg.error());
    out.segments.push_back(std::move(*seg));
  }
  const Value& schema = *m->find("schema");
  if (schema.type != Value::Type::Array)
    return std::unexpected(json_lite::invalid_type(schema, "a sequence"));
  std::string schema_text;
  write_compact(schema_text, schema);
  auto parsed_schema = read_schema_json(schema_text);
  // Positions given by the schema reader would refer to the rewritten text and not to the file, so
  // only its message is kept and the error is placed at the schema array.
  if (!parsed_schema) return std::unexpected(json_lite::error_at(schema, parsed_schema.error().message));
  out.meta.schema = std::move(*parsed_schema);
  auto opstamp = read_uint(*m->find("opstamp"), UINT64_MAX, "u64");
  if (!opstamp) return std::unexpected(opstamp.error());
  out.meta.opstamp = *opstamp;
  if (const Value* p = m->find("payload"); !is_null(p)) {
    auto s = read_string(*p);
    if (!s) return std::unexpected(s.error());
    out.meta.payload = std::move(*s);
  }
  return out;
}

// Custom extensions name files next to the segment's own; one that could climb out of the index
// folder or into a sub-folder would let a damaged or hostile "meta.json" steer garbage collection
// and file creation elsewhere, so only plain extensions are accepted.
std::expected<void, json_lite::Error> check_extensions(const Value& root,
                                                       const std::vector<std::string>& exts) {
  for (const std::string& e : exts) {
    // A single dot is allowed, so "a.b" passes, while an empty text, "a/b" and "a..b" are refused.
    // A NUL is looked for because a `std::string` can hold one, whereas a C path would end there.
    const bool plain = !e.empty() && e.find('/') == std::string::npos && e.find('\\') == std::string::npos &&
                       e.find("..") == std::string::npos && e.find('\0') == std::string::npos;
    if (!plain)
      return std::unexpected(json_lite::error_at(root, fmt::format("invalid custom extension `{}`", e)));
  }
  return {};
}

}  // namespace

// Builds the text that `parse_index_meta` reads. Empty custom extensions are left out, but an
// empty segment list is written as `[]`, because the reader requires that member.
std::string serialize_index_meta(const IndexMeta& meta) {
  std::string out = "{\n";
  write_settings(out, meta.index_settings);
  if (!meta.persisted_custom_extensions.empty()) {
    out += "  \"persisted_custom_extensions\": [\n";
    for (std::size_t i = 0; i < meta.persisted_custom_extensions.size(); ++i) {
      out += "    " + json_quoted(meta.persisted_custom_extensions[i]);
      out += i + 1 < meta.persisted_custom_extensions.size() ? ",\n" : "\n";
    }
    out += "  ],\n";
  }
  if (meta.segments.empty()) {
    out += "  \"segments\": [],\n";
  } else {
    out += "  \"segments\": [\n";
    for (std::size_t i = 0; i < meta.segments.size(); ++i)
      write_segment(out, meta.segments[i], i + 1 == meta.segments.size());
    out += "  ],\n";
  }
  out += "  \"schema\": " + write_schema_json(meta.schema, 2) + ",\n";
  out += fmt::format("  \"opstamp\": {}", meta.opstamp);
  // The payload brings the comma before it, as the opstamp line ends without one for the case that
  // nothing follows.
  if (meta.payload) out += ",\n  \"payload\": " + json_quoted(*meta.payload);
  out += "\n}";
  return out;
}

// A failure at any stage, from bad JSON to a refused extension, comes back as one corruption error
// for the meta file, built from the detail and the quoted text.
TextrixResult<IndexMeta> parse_index_meta(std::string_view text, SegmentMetaRegistry& registry) {
  auto corrupted = [&](const json_lite::Error& e) {
    return TextrixError::corruption(
        fmt::format(fmt::runtime(kMetaCannotDeserialize), e.debug(), debug_quote(text)), Path(kMetaFileName));
  };
  auto root = json_lite::parse(text);
  if (!root) return fail(corrupted(root.error()));
  auto untracked = read_meta(*root);
  if (!untracked) return fail(corrupted(untracked.error()));
  if (auto r = check_extensions(*root, untracked->meta.persisted_custom_extensions); !r) {
    return fail(corrupted(r.error()));
  }
  IndexMeta meta = std::move(untracked->meta);
  // No check follows from here on, so this is the first point where the registry is touched.
  // Segments keep the order of the file.
  for (InnerSegmentMeta& inner : untracked->segments)
    meta.segments.push_back(registry.track(std::move(inner)));
  return meta;
}

// A file that cannot be read gives an open error; one that is not UTF-8 is logged and reported as
// corruption before any parsing.
TextrixResult<IndexMeta> load_index_meta(const Directory& directory, SegmentMetaRegistry& registry) {
  auto bytes = directory.read_atomic(Path(kMetaFileName));
  if (!bytes) return fail(TextrixError::open_read(bytes.error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) {
    log_line(LogLevel::error, "textrix::index::index", kMetaNotUtf8Log);
    return fail(TextrixError::corruption(std::string(kMetaNotUtf8), Path(kMetaFileName)));
  }
  return parse_index_meta(text, registry);
}

}  // namespace textrix
