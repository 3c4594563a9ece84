// Reading a record: a JSON object whose members may come in any order, or the positional form, a
// JSON array of the values in declaration order.
//
// The rules, shared by every settings and request record of the system:
// - keys are compared byte for byte after unescaping; a key that is not a field is skipped (its
//   value is still read and must be well-formed), or kept in `rest` when the caller asks;
// - a field given twice fails with "duplicate field `x`" before its value is read;
// - after the closing brace the first missing required field in declaration order fails with
//   "missing field `x`"; optional and defaulted fields keep the value the target held before
//   the call (so start from a record holding its defaults, optional fields empty);
// - in the positional form, the array may stop only where every remaining field is defaulted,
//   else "invalid length N, expected struct X with M elements" (N the index of the first
//   missing value); an extra value fails with "trailing characters";
// - any other JSON value fails with "invalid type: <found>, expected struct X".
// Data errors are positioned after the record's closing bracket, as the rest of the system
// expects ("missing field `mode` at line 1 column 2" for "{}").
//
// On failure the target may be partly written; callers discard it.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "core/util/json/reader.hpp"

namespace vandrelle::json {

enum class Presence {
  kRequired,   // missing anywhere fails
  kOptional,   // std::optional target: a missing key leaves it empty, but the positional form
               // must still carry the value (null allowed)
  kDefaulted,  // missing key or missing trailing value keeps the target's prior value
};

// One field of a record: its key, its presence rule and how to read it into its target. Build
// members with required(), optional(), defaulted() or custom<fn>().
struct Member {
  std::string_view name;
  Presence presence;
  void* target;
  Status (*read)(Reader&, void*);
};

template <class T>
Member required(std::string_view name, T& target) {
  return {name, Presence::kRequired, &target, [](Reader& r, void* p) { return r.read(*static_cast<T*>(p)); }};
}
template <class T>
Member optional(std::string_view name, std::optional<T>& target) {
  return {name, Presence::kOptional, &target,
          [](Reader& r, void* p) { return r.read(*static_cast<std::optional<T>*>(p)); }};
}
template <class T>
Member defaulted(std::string_view name, T& target) {
  return {name, Presence::kDefaulted, &target,
          [](Reader& r, void* p) { return r.read(*static_cast<T*>(p)); }};
}
// A field read by a function of its own, e.g. custom<read_platform>("platform", kRequired, out.platform).
template <auto Fn, class T>
Member custom(std::string_view name, Presence presence, T& target) {
  return {name, presence, &target, [](Reader& r, void* p) -> Status { return Fn(r, *static_cast<T*>(p)); }};
}

struct RecordOptions {
  // The record's name in messages: "Config" gives "struct Config" and
  // "struct Config with 21 elements".
  std::string_view name;
  // When set, members whose keys are not fields are kept here, in order, instead of skipped,
  // and only the object form is accepted (the members go to an embedded record).
  RawMembers* rest = nullptr;
  // For a record that replaces a stored one whole (a settings body): only the object form is
  // accepted, a key that is not a field fails with "unknown field `x`, expected ...", and an
  // object without any field fails with "invalid length 0, expected struct X with at least one
  // field". Such bodies are someone else's record or none, and would store an empty one.
  bool strict = false;
};

Status read_record(Reader& r, const RecordOptions& options, std::span<const Member> members);

inline Status read_record(Reader& r, std::string_view name, std::initializer_list<Member> members) {
  return read_record(r, RecordOptions{.name = name},
                     std::span<const Member>(members.begin(), members.size()));
}

}  // namespace vandrelle::json
