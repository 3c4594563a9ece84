// JSON text writer in the two layouts the system stores and sends:
// - compact: no white space outside strings ("{\"a\":[1,2]}"); API replies and members of
//   larger documents;
// - indented: two spaces per level, ": " after keys, every entry of a non-empty object or array
//   on its own line, empty ones as "{}" and "[]", no line break at the end; settings files.
// Strings are escaped as \" \\ \b \f \n \r \t and \u00XX (lower-case hex) for other control
// characters; "/" and non-ASCII text are written as they are. Floats use the shortest text that
// reads back to the same double, always with a "." or an exponent ("1.0", "1e100"); NaN and
// infinities are written as null.
//
// Writing into memory cannot fail. Commas, line breaks and indentation are placed by the writer,
// so record code only names keys and values:
//   json::Writer w(json::Writer::Style::kIndented);
//   w.begin_object();
//   w.member("name", item.name);   // any type with a write_json overload
//   w.key("list"); w.begin_array(); ... w.end_array();
//   w.end_object();
//   std::string text = std::move(w).take();
// Not thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json/raw_value.hpp"

namespace vandrelle::json {

class Writer {
 public:
  enum class Style { kCompact, kIndented };

  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  Style style() const { return style_; }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the open object; the value follows with one value call.
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void string(std::string_view v);
  void number(std::uint64_t v);
  void number(std::int64_t v);
  void number(double v);
  // A value already in JSON form (a RawValue or text produced by another writer), inserted as
  // is; in the indented style it is not re-indented.
  void raw(std::string_view json_text);

  template <class T>
  void value(const T& v);
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  const std::string& str() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  struct Frame {
    bool has_entries = false;
  };
  Style style_;
  std::string out_;
  std::vector<Frame> frames_;
  bool after_key_ = false;
};

// JSON string literal of `s`, with the quotes.
std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);
// Shortest round-trip text of a finite double, always with "." or "e": 1.0 -> "1.0",
// 1e100 -> "1e100", 0.001 -> "0.001", 1e-7 -> "1e-7"; "NaN", "inf", "-inf" otherwise.
std::string format_f64(double v);

// --- Value writers by type.
inline void write_json(Writer& w, bool v) { w.boolean(v); }
inline void write_json(Writer& w, std::string_view v) { w.string(v); }
inline void write_json(Writer& w, const std::string& v) { w.string(v); }
inline void write_json(Writer& w, const char* v) { w.string(v); }
inline void write_json(Writer& w, double v) { w.number(v); }
inline void write_json(Writer& w, const RawValue& v) { w.raw(v.text()); }
template <std::integral T>
requires(!std::same_as<T, bool>) void write_json(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.number(static_cast<std::int64_t>(v));
  } else {
    w.number(static_cast<std::uint64_t>(v));
  }
}
template <class T>
void write_json(Writer& w, const std::optional<T>& v) {
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}
template <class T>
void write_json(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) w.value(e);
  w.end_array();
}

// An object with one member per entry, in key order.
template <class T>
void write_json(Writer& w, const std::map<std::string, T>& v) {
  w.begin_object();
  for (const auto& [key, value] : v) w.member(key, value);
  w.end_object();
}

template <class T>
void Writer::value(const T& v) {
  write_json(*this, v);
}

// The text of one value in the given style.
template <class T>
std::string to_text(const T& v, Writer::Style style = Writer::Style::kCompact) {
  Writer w(style);
  w.value(v);
  return std::move(w).take();
}

}  // namespace vandrelle::json
