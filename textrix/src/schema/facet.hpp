// Facet: a path in a hierarchy such as /category/books, held as its encoded text: the segments
// joined by the byte 0x00, without a leading separator. The root "/" is the empty text. The
// encoded text is what terms and stored documents carry.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace textrix {

// The rejected text; displays as "Failed to parse the facet string: '{}'".
struct FacetParseError {
  std::string text;
  std::string display() const;
};

class Facet {
 public:
  Facet() = default;  // the root
  static Facet root() { return Facet(); }
  static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }

  // Parses the text form: it must begin with '/'; '/' separates segments and '\' makes the next
  // byte literal (a lone trailing '\' is dropped).
  static std::expected<Facet, FacetParseError> from_text(std::string_view text);

  const std::string& encoded() const { return encoded_; }
  // The text form: "/" and each segment with every '/' and '\' written as "\/"; root is "/".
  std::string to_string() const;

  friend bool operator==(const Facet&, const Facet&) = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

}  // namespace textrix
