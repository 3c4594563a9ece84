/*
 * Fills the targets of a record from one JSON value. read_record picks the form from the kind of
 * the next value and hands the member table on: the object form looks each key up in the table,
 * the positional form walks it in order. Errors raised between the brackets go through fail, which
 * settles their position.
 */
#include "core/util/json/record_reader.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vandrelle::json {

namespace {

// The error of a record reader: a data error raised by the record itself (missing, duplicate,
// length) is positioned after the record, so the reader first runs to the closing bracket.
std::unexpected<Error> fail(Reader& r, Error e, bool is_object) {
  // A buffered reader is not run to its bracket; its error stays unpositioned until an outer
  // reader fixes it. For text the closing result is dropped, because the first error is the one to
  // report.
  if (!e.positioned() && !r.buffered()) {
    if (is_object) {
      (void)r.end_object();
    } else {
      (void)r.end_array();
    }
  }
  return std::unexpected(r.fix(std::move(e)));
}

Status read_object_form(Reader& r, const RecordOptions& o, std::span<const Member> members,
                        const std::string& expecting) {
  if (auto s = r.begin_object(expecting); !s) return s;
  std::vector<char> seen(members.size(), 0);
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(r, std::move(key.error()), true);
    if (!*key) break;
    std::size_t index = members.size();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].name == **key) {
        index = i;
        break;
      }
    }
    // An unknown key leaves index at members.size(), so the range test must come before seen is
    // indexed. Checking ahead of the colon means the second value is never looked at.
    if (index < members.size() && seen[index])
      return fail(r, Error::duplicate_field(members[index].name), true);
    if (auto s = r.colon(); !s) return fail(r, std::move(s.error()), true);
    if (index == members.size()) {
      if (o.strict) {
        // Taking the value first lets fail reach the closing brace when this is the last member:
        // {"other": 1} is reported at column 12.
        if (auto s = r.skip_value(); !s) return fail(r, std::move(s.error()), true);
        std::vector<std::string_view> names;
        for (const Member& m : members) names.push_back(m.name);
        return fail(r, Error::unknown_field(**key, names), true);
      }
      if (o.rest != nullptr) {
        auto raw = r.read_raw();
        if (!raw) return fail(r, std::move(raw.error()), true);
        o.rest->emplace_back(std::move(**key), std::move(*raw));
      } else if (auto s = r.skip_value(); !s) {
        return fail(r, std::move(s.error()), true);
      }
      continue;
    }
    seen[index] = 1;
    if (auto s = members[index].read(r, members[index].target); !s)
      return fail(r, std::move(s.error()), true);
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!seen[i] && members[i].presence == Presence::kRequired) {
      return fail(r, Error::missing_field(members[i].name), true);
    }
  }
  if (o.strict && std::find(seen.begin(), seen.end(), 1) == seen.end())
    return fail(r, Error::invalid_length(0, expecting + " with at least one field"), true);
  return r.end_object();
}

Status read_array_form(Reader& r, const RecordOptions& o, std::span<const Member> members,
                       const std::string& expecting) {
  if (auto s = r.begin_array(expecting); !s) return s;
  const std::size_t n = members.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto more = r.next_element();
    if (!more) return fail(r, std::move(more.error()), false);
    if (!*more) {
      // Every remaining member must be defaulted, and j names the first that is not. With members
      // kind, size (optional), label, on and tags, one value stops at i = 1 and fails with length
      // 1, while three values leave only the defaulted on and tags and succeed.
      for (std::size_t j = i; j < n; ++j) {
        if (members[j].presence != Presence::kDefaulted) {
          return fail(
              r,
              Error::invalid_length(j, fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s")),
              false);
        }
      }
      return r.end_array();
    }
    if (auto s = members[i].read(r, members[i].target); !s) return fail(r, std::move(s.error()), false);
  }
  // A kept value is checked for leftovers by count; text reports them as trailing characters.
  if (r.buffered()) {
    auto extra = r.count_remaining_elements();
    if (!extra) return fail(r, std::move(extra.error()), false);
    if (*extra != 0) {
      return fail(
          r, Error::invalid_length(n + *extra, fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s")),
          false);
    }
  }
  return r.end_array();
}

}  // namespace

Status read_record(Reader& r, const RecordOptions& options, std::span<const Member> members) {
  const std::string expecting = fmt::format("struct {}", options.name);
  // Anything but an array, scalars included, goes to the object form, whose begin_object reports
  // the mismatch with the same struct name.
  if (options.rest == nullptr && !options.strict && r.peek() == Kind::kArray)
    return read_array_form(r, options, members, expecting);
  return read_object_form(r, options, members, expecting);
}

}  // namespace vandrelle::json
