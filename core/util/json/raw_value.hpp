// One JSON value read whole and kept as its text, so that several record shapes can be tried on
// it in turn, or so that members an enclosing record does not take can be handed on.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrelle::json {

class Reader;

class RawValue {
 public:
  RawValue() = default;
  // `text` must be exactly one well-formed JSON value (Reader::read_raw and make_object give
  // such texts); nothing checks it here.
  explicit RawValue(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool is_null() const { return text_ == "null"; }
  bool is_object() const { return !text_.empty() && text_.front() == '{'; }
  bool is_array() const { return !text_.empty() && text_.front() == '['; }
  bool is_string() const { return !text_.empty() && text_.front() == '"'; }

  // A reader over the kept value in buffered mode: its errors carry no position (the reader
  // that kept the value positions them), nesting is not limited again, and a positional record
  // with extra elements fails with "invalid length N, expected M elements in sequence".
  // The reader borrows this value's text, so it may not be taken from a temporary.
  Reader reader() const&;
  Reader reader() && = delete;

  // An object made of the given members in this order, keys JSON-escaped, duplicates kept; used
  // to hand the members an enclosing record did not take to the reader of an embedded record.
  static RawValue make_object(std::span<const std::pair<std::string, RawValue>> members);

  bool operator==(const RawValue&) const = default;

 private:
  std::string text_;
};

using RawMembers = std::vector<std::pair<std::string, RawValue>>;

}  // namespace vandrelle::json
