/*
 * Reads and writes icon results and item kinds as JSON. Reading a result looks at the value's
 * shape and takes the object or the array path; both pick out the status word, keep the other
 * members unparsed, and hand them to one shared step that fills the success or the error record.
 * The word tables serve both directions: a word's index is its meaning, on reading as on writing.
 * Failures travel back as std::unexpected.
 */
#include "core/records/icon_records.hpp"

#include <array>

#include "core/records/messages.hpp"

namespace vandrelle::records {

namespace {

// The index counts: read_held takes 0 as success and 1 as error, and serialize_icon_result writes
// the same entries. Swapping the words would swap the kinds.
constexpr std::array<std::string_view, 2> kStatusNames = {"success", "error"};
// In the order of IconItemKind, since an index is cast to the enum and back: "directory" is 1,
// which is kDirectory.
constexpr std::array<std::string_view, 3> kItemKindNames = {"file", "directory", "unknown"};

// Gives the word's index in kStatusNames, so "error" gives 1; a word in neither entry fails as an
// unknown variant.
json::Result<std::size_t> read_status(json::Reader& r) {
  if (r.peek() != json::Kind::kString)
    return std::unexpected(r.invalid_type(json::msg::kExpectVariantIdentifier));
  auto name = r.read_string();
  if (!name) return std::unexpected(std::move(name.error()));
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == *name) return i;
  }
  return std::unexpected(r.fix(json::Error::unknown_variant(*name, kStatusNames)));
}

// Reads the kind's members from the kept value (an object of the held members, or an array of
// the held elements); its errors are positioned where the enclosing reader stands.
json::Result<IconResult> read_held(json::Reader& r, std::size_t status, const json::RawValue& held) {
  json::Reader inner = held.reader();
  if (status == 0) {
    IconSuccess s;
    auto st = json::read_record(inner, msg::kIconSuccessVariant,
                                {json::required("data", s.data), json::required("width", s.width),
                                 json::required("height", s.height), json::required("format", s.format)});
    if (!st) return std::unexpected(r.fix(std::move(st.error())));
    return IconResult(std::move(s));
  }
  IconError e;
  auto st = json::read_record(inner, msg::kIconErrorVariant, {json::required("message", e.message)});
  if (!st) return std::unexpected(r.fix(std::move(st.error())));
  return IconResult(std::move(e));
}

json::Result<IconResult> read_object_form(json::Reader& r) {
  if (auto s = r.begin_object(msg::kExpectIconResult); !s) return std::unexpected(std::move(s.error()));
  std::optional<std::size_t> status;
  json::RawMembers held;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // Tested before the colon and the value are read, so a second status fails whatever its value
    // is. Other repeated names are not looked for here; they go into held as they came.
    if (**key == "status" && status) return std::unexpected(r.fix(json::Error::duplicate_field("status")));
    if (auto s = r.colon(); !s) return std::unexpected(std::move(s.error()));
    if (**key == "status") {
      auto st = read_status(r);
      if (!st) return std::unexpected(std::move(st.error()));
      status = *st;
      continue;
    }
    auto value = r.read_raw();
    if (!value) return std::unexpected(std::move(value.error()));
    held.emplace_back(std::move(**key), std::move(*value));
  }
  if (auto s = r.end_object(); !s) return std::unexpected(std::move(s.error()));
  // Known only after the closing brace, since status may come last. A wrong type in another member
  // goes unreported in this case, because read_held is not reached.
  if (!status) return std::unexpected(r.fix(json::Error::missing_field("status")));
  return read_held(r, *status, json::RawValue::make_object(held));
}

json::Result<IconResult> read_array_form(json::Reader& r) {
  if (auto s = r.begin_array(msg::kExpectIconResult); !s) return std::unexpected(std::move(s.error()));
  auto first = r.next_element();
  if (!first) return std::unexpected(std::move(first.error()));
  // An empty array has no status word, so once it is closed it gets the same error as an object
  // without one.
  if (!*first) {
    if (auto s = r.end_array(); !s) return std::unexpected(std::move(s.error()));
    return std::unexpected(r.fix(json::Error::missing_field("status")));
  }
  auto status = read_status(r);
  if (!status) return std::unexpected(std::move(status.error()));
  std::string rest = "[";
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto value = r.read_raw();
    if (!value) return std::unexpected(std::move(value.error()));
    // A size above 1 means an element already follows the bracket. ["error","no icon"] leaves rest
    // as ["no icon"], and ["error"] leaves [].
    if (rest.size() > 1) rest += ',';
    rest += value->text();
  }
  rest += ']';
  if (auto s = r.end_array(); !s) return std::unexpected(std::move(s.error()));
  return read_held(r, *status, json::RawValue(std::move(rest)));
}

}  // namespace

json::Result<IconResult> read_icon_result(json::Reader& r) {
  switch (r.peek()) {
    case json::Kind::kObject:
      return read_object_form(r);
    case json::Kind::kArray:
      return read_array_form(r);
    default:
      return std::unexpected(r.invalid_type(msg::kExpectIconResult));
  }
}

json::Status read_json(json::Reader& r, IconResult& out) {
  auto v = read_icon_result(r);
  if (!v) return std::unexpected(std::move(v.error()));
  // Assigned last, so a failed read leaves out with its former value.
  out = std::move(*v);
  return {};
}

json::Status read_json(json::Reader& r, IconItemKind& out) {
  auto index = r.read_variant(kItemKindNames);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<IconItemKind>(*index);
  return {};
}

json::Result<std::vector<IconResult>> read_icon_results(json::Reader& r) {
  std::vector<IconResult> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

json::Result<std::vector<IconItemKind>> read_icon_item_kinds(json::Reader& r) {
  std::vector<IconItemKind> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

void serialize_icon_result(json::Writer& w, const IconResult& v) {
  w.begin_object();
  if (const auto* s = std::get_if<IconSuccess>(&v)) {
    w.member("status", kStatusNames[0]);
    w.member("data", s->data);
    w.member("width", s->width);
    w.member("height", s->height);
    w.member("format", s->format);
  } else {
    w.member("status", kStatusNames[1]);
    w.member("message", std::get<IconError>(v).message);
  }
  w.end_object();
}

void write_json(json::Writer& w, const IconResult& v) { serialize_icon_result(w, v); }

// v must be one of the three enumerators, as its value is used directly as the table index.
void write_json(json::Writer& w, IconItemKind v) { w.string(kItemKindNames[static_cast<std::size_t>(v)]); }

}  // namespace vandrelle::records
