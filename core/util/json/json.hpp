// The JSON layer in one include: strict pull reader, record reader, writers, kept values and
// the document tree bridge.
//
// A record is read and written by two short hand-written functions beside its type. Fields are
// listed in declaration order; that order is the positional (array) form and the order of the
// missing-field check. Defaults are the record's member initialisers.
//
//   struct HotKey {
//     std::string name;                       // required
//     std::optional<std::vector<int>> codes;  // may be null or missing (positionally required)
//     bool enabled = true;                    // missing gives true
//   };
//
//   json::Status read_json(json::Reader& r, HotKey& out) {
//     return json::read_record(r, "HotKey", {json::required("name", out.name),
//                                            json::optional("codes", out.codes),
//                                            json::defaulted("enabled", out.enabled)});
//   }
//   void write_json(json::Writer& w, const HotKey& v) {
//     w.begin_object();
//     w.member("name", v.name);
//     w.member("codes", v.codes);  // none is written as null
//     w.member("enabled", v.enabled);
//     w.end_object();
//   }
//
//   json::Result<HotKey> k = json::parse<HotKey>(text);   // whole document
//   std::string file = json::to_text(*k, json::Writer::Style::kIndented);
//
// A record read inside a larger document is just r.read(member) from the enclosing reader; a
// value whose shape is only known by trying is kept with r.read_raw() and re-read through
// RawValue::reader() once per candidate shape.
#pragma once

#include "core/util/json/error.hpp"
#include "core/util/json/messages.hpp"
#include "core/util/json/raw_value.hpp"
#include "core/util/json/reader.hpp"
#include "core/util/json/record_reader.hpp"
#include "core/util/json/writer.hpp"
