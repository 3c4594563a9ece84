/*
 * Covers the byte form of terms and what is built on it. A term carries a field, a one byte type
 * code and value bytes, and the first tests show that comparing those bytes orders numbers as
 * their values do. Later ones turn terms into fast field values and range bounds, append values
 * guessed from text to JSON paths, and print terms for people. Malformed payloads tend to give an
 * error or empty text, while misuse such as an unknown type code ends the process.
 */
#include "textrix/src/schema/term.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "textrix/src/schema/facet.hpp"

namespace textrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the value bytes, which leave out the type code, into a vector that can be compared and
// ordered.
Bytes key(const Term& t) { return {t.value_bytes().begin(), t.value_bytes().end()}; }

TEST(TermTest, EncodingsAreBigEndianImages) {
  // The sign bit is flipped so that negatives sort first: -1 is all ones and becomes 0x7F followed
  // by 0xFF bytes, just below zero at 0x80.
  EXPECT_EQ(key(Term::from_i64(Field{0}, -1)), (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(key(Term::from_i64(Field{0}, 0)), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(key(Term::from_u64(Field{0}, 0x0102)), (Bytes{0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(key(Term::from_bool(Field{0}, true)), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(key(Term::from_f64(Field{0}, 0.0)), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  // Negative floats have all their bits inverted, not just the sign: -0.0 is 0x80 followed by
  // zeros and becomes 0x7F followed by 0xFF bytes. Without this, larger negative magnitudes would
  // sort above smaller ones.
  EXPECT_EQ(key(Term::from_f64(Field{0}, -0.0)), (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Dates share the i64 encoding and differ in the type code alone.
  EXPECT_EQ(key(Term::from_date(Field{0}, DateTime{-1})), key(Term::from_i64(Field{0}, -1)));
  EXPECT_EQ(Term::from_date(Field{0}, DateTime{5}).bytes()[0], 'd');
  Ipv6Octets ip{};
  ip[15] = 1;
  EXPECT_EQ(key(Term::from_ip(Field{0}, ip)), Bytes(ip.begin(), ip.end()));
}

// Byte order of the keys equals value order over the whole range, for every numeric kind.
TEST(TermTest, KeyOrderEqualsValueOrder) {
  // A fixed seed makes a failure repeatable, and the trace prints it beside the failing pair.
  const unsigned seed = 20261217;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Sorts by value and compares neighbours, which is enough because the order of byte strings is
  // transitive. The values are taken by copy, so ints can serve both i64 and dates.
  auto check = [](auto values, auto make) {
    std::sort(values.begin(), values.end());
    for (std::size_t i = 1; i < values.size(); ++i) {
      const Bytes a = key(make(values[i - 1]));
      const Bytes b = key(make(values[i]));
      // Equal neighbours have no strict order. They can be duplicates, or the two zeros, whose
      // keys differ although the values compare equal.
      if (values[i - 1] == values[i]) continue;
      EXPECT_LT(a, b) << values[i - 1] << " vs " << values[i];
    }
  };
  // The extremes and the steps around zero are where a wrong sign treatment would show, and random
  // draws are unlikely to hit them.
  std::vector<std::int64_t> ints = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1,
                                    std::numeric_limits<std::int64_t>::max()};
  std::vector<std::uint64_t> uints = {0, 1, 1ULL << 63, std::numeric_limits<std::uint64_t>::max()};
  std::vector<double> floats = {-std::numeric_limits<double>::infinity(),
                                -1e300,
                                -1.5,
                                -std::numeric_limits<double>::denorm_min(),
                                0.0,
                                std::numeric_limits<double>::denorm_min(),
                                2.0,
                                1e300,
                                std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t r = rng();
    ints.push_back(static_cast<std::int64_t>(r));
    // Shifting by the number's own low bits spreads the values over all magnitudes. Unshifted,
    // about half of them would be at or above 2^63 and small ones would hardly occur.
    uints.push_back(r >> (r % 64));
    // Reading random bits as a double covers the whole exponent range, which drawing from an
    // interval would not.
    const double d = std::bit_cast<double>(r);
    // NaN compares false with everything, so it has no place in value order and would break the
    // precondition of std::sort.
    if (!std::isnan(d)) floats.push_back(d);
  }
  check(ints, [](std::int64_t v) { return Term::from_i64(Field{0}, v); });
  check(ints, [](std::int64_t v) { return Term::from_date(Field{0}, DateTime{v}); });
  check(uints, [](std::uint64_t v) { return Term::from_u64(Field{0}, v); });
  check(floats, [](double v) { return Term::from_f64(Field{0}, v); });
  // -0.0 sorts below +0.0, though the values compare equal.
  EXPECT_LT(key(Term::from_f64(Field{0}, -0.0)), key(Term::from_f64(Field{0}, 0.0)));
  EXPECT_LT(key(Term::from_f64(Field{0}, -1.5)), key(Term::from_f64(Field{0}, -0.0)));
  // Terms order by field first.
  EXPECT_LT(Term::from_text(Field{0}, "z"), Term::from_text(Field{1}, "a"));
  // The second text starts with byte 0xC3, which must compare as unsigned to sort after 'a'; as a
  // signed char it would be negative.
  EXPECT_LT(Term::from_text(Field{1}, "a"), Term::from_text(Field{1}, "\xC3\xA9"));
}

TEST(TermTest, FastValuesAndBounds) {
  const Term f = Term::from_f64(Field{2}, 2.5);
  EXPECT_EQ(term_as_fast_value(f).value(), f64_to_u64_image(2.5));
  // The fast value is the key read as one big-endian number, so the order of the keys carries
  // over.
  EXPECT_EQ(term_as_fast_value(Term::from_i64(Field{0}, -1)).value(), 0x7FFFFFFFFFFFFFFFULL);
  // A bool is refused by its type, even though its key is eight bytes long like that of a u64.
  const auto refused = term_as_fast_value(Term::from_bool(Field{1}, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().display(),
      "An invalid argument was passed: 'Expected term with u64, i64, f64 or date, but got Term(field=1, "
      "type=Bool, true)'");
  // The type code is right, but one payload byte cannot make a 64 bit value.
  EXPECT_FALSE(term_as_fast_value(Term::from_raw(Field{0}, {'u', 1})));

  using KB = Bound<Bytes>;
  EXPECT_EQ(term_bound_to_key_bound({Bound<Term>::Kind::Excluded, Term::from_text(Field{0}, "ab")}),
            (KB{KB::Kind::Excluded, Bytes{'a', 'b'}}));
  // An unbounded side drops its term, so the "x" leaves no trace in the result.
  EXPECT_EQ(term_bound_to_key_bound({Bound<Term>::Kind::Unbounded, Term::from_text(Field{0}, "x")}), KB{});
  Ipv6Octets ip{};
  ip[0] = 0xfe;
  const auto ipb = term_bound_to_ip_bound({Bound<Term>::Kind::Included, Term::from_ip(Field{0}, ip)});
  ASSERT_TRUE(ipb);
  EXPECT_EQ(ipb->value, ip);
  EXPECT_EQ(term_bound_to_ip_bound({Bound<Term>::Kind::Included, Term::from_u64(Field{0}, 1)}).error().text(),
            "Expected ip address");
}

TEST(TermTest, JsonPathsAndInferredValues) {
  // A plain dot becomes the separator byte 1, an escaped dot stays a dot within its segment, and a
  // 0 byte ends the path.
  EXPECT_EQ(key(term_for_json_path(Field{0}, "a\\.b.c", false)), (Bytes{'a', '.', 'b', 1, 'c', 0}));
  // With the flag set, even the escaped dot separates segments.
  EXPECT_EQ(key(term_for_json_path(Field{0}, "a\\.b.c", true)), (Bytes{'a', 1, 'b', 1, 'c', 0}));
  EXPECT_EQ(key(term_for_json_path(Field{0}, "", false)), (Bytes{0}));

  const Term path = term_for_json_path(Field{1}, "k", false);
  struct Case {
    std::string text;
    std::string display;  // empty: nothing inferred
  };
  // Integers are preferred over floats, and I64 over U64, which is used for values beyond the i64
  // range. Floats without a fraction turn into integers when they fit: 1.0 gives 1 and 1e19 gives
  // a U64, but 1e300 stays F64. The text with 2^63 written as a float is expected as the largest
  // i64. A date is converted to UTC, so 03:04 at +01:00 becomes 02:04. Spaces, hex digits, doubled
  // signs and "True" infer nothing.
  const Case cases[] = {
      {"42", "Term(field=1, type=Json, path=k, type=I64, 42)"},
      {"+42", "Term(field=1, type=Json, path=k, type=I64, 42)"},
      {"-7", "Term(field=1, type=Json, path=k, type=I64, -7)"},
      {"18446744073709551615", "Term(field=1, type=Json, path=k, type=U64, 18446744073709551615)"},
      {"1.0", "Term(field=1, type=Json, path=k, type=I64, 1)"},
      {"1.5", "Term(field=1, type=Json, path=k, type=F64, 1.5)"},
      {"1e300", "Term(field=1, type=Json, path=k, type=F64, 1e300)"},
      {"9223372036854775808.0", "Term(field=1, type=Json, path=k, type=I64, 9223372036854775807)"},
      {"1e19", "Term(field=1, type=Json, path=k, type=U64, 10000000000000000000)"},
      {"NaN", "Term(field=1, type=Json, path=k, type=F64, NaN)"},
      {"true", "Term(field=1, type=Json, path=k, type=Bool, true)"},
      {"false", "Term(field=1, type=Json, path=k, type=Bool, false)"},
      {"True", ""},
      {"+-5", ""},
      {"-", ""},
      {".5", "Term(field=1, type=Json, path=k, type=F64, 0.5)"},
      {"-inf", "Term(field=1, type=Json, path=k, type=F64, -inf)"},
      {"0x10", ""},
      {" 5", ""},
      {"2024-01-02T03:04:05.5+01:00", "Term(field=1, type=Json, path=k, type=Date, 2024-01-02T02:04:05.5Z)"},
  };
  for (const auto& c : cases) {
    const auto t = json_term_with_inferred_value(path, c.text, false);
    EXPECT_EQ(t ? display_term(*t) : "", c.display) << c.text;
  }
  // The flag cuts the date to whole seconds, so the .5 is gone.
  const auto truncated = json_term_with_inferred_value(path, "2024-01-02T03:04:05.5+01:00", true);
  EXPECT_EQ(display_term(*truncated), "Term(field=1, type=Json, path=k, type=Date, 2024-01-02T02:04:05Z)");
  // Behind the path and its type code, the value bytes are the same as those of a plain i64 term.
  EXPECT_EQ(term_value_bytes(*json_term_with_inferred_value(path, "1", false)),
            key(Term::from_i64(Field{0}, 1)));
  // A value can be appended only to a JSON term that ends with its path. A text term breaks the
  // first half of that rule, and a term that already holds a value breaks the second.
  EXPECT_DEATH(json_term_with_inferred_value(Term::from_text(Field{0}, "x"), "1", false),
               "expecting a Term with a json type and json path");
  EXPECT_DEATH(json_term_with_inferred_value(*truncated, "1", false), "JSON value bytes should be empty");
}

TEST(TermTest, DisplaysEveryKind) {
  Ipv6Octets loop{};
  loop[15] = 1;
  Ipv6Octets mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192;
  mapped[13] = 168;
  mapped[15] = 1;
  Ipv6Octets doc{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  // No 0 byte ends the path, so the term cannot be split and prints with nothing after its type.
  Bytes json_no_end{'j', 'a', 'b'};
  Bytes json_u64{'j', 'a', 1, 'b', 0, 'u', 0, 0, 0, 0, 0, 0, 0, 5};
  struct Case {
    Term term;
    std::string display;
  };
  // Floats keep a ".0" when whole and switch to an exponent at 1e16 and for values as small as
  // 1.5e-5, while 0.0001 stays decimal. Payloads that do not decode, such as a two byte float,
  // print as empty text. In the last address the run of three zero groups is shortened and the
  // single zero group before it is written out.
  const Case cases[] = {
      {Term::from_text(Field{0}, "hello"), "Term(field=0, type=Str, \"hello\")"},
      {Term::from_text(Field{0}, "a\"b\n"), "Term(field=0, type=Str, \"a\\\"b\\n\")"},
      {Term::from_raw(Field{0}, {'s', 0xff}), "Term(field=0, type=Str, )"},
      {Term::from_u64(Field{0}, 7), "Term(field=0, type=U64, 7)"},
      {Term::from_i64(Field{0}, std::numeric_limits<std::int64_t>::min()),
       "Term(field=0, type=I64, -9223372036854775808)"},
      {Term::from_f64(Field{0}, 1.0), "Term(field=0, type=F64, 1.0)"},
      {Term::from_f64(Field{0}, -0.0), "Term(field=0, type=F64, -0.0)"},
      {Term::from_f64(Field{0}, 0.1), "Term(field=0, type=F64, 0.1)"},
      {Term::from_f64(Field{0}, 123456.75), "Term(field=0, type=F64, 123456.75)"},
      {Term::from_f64(Field{0}, 1e16), "Term(field=0, type=F64, 1e16)"},
      {Term::from_f64(Field{0}, 9999999999999998.0), "Term(field=0, type=F64, 9999999999999998.0)"},
      {Term::from_f64(Field{0}, 0.0001), "Term(field=0, type=F64, 0.0001)"},
      {Term::from_f64(Field{0}, 1.5e-5), "Term(field=0, type=F64, 1.5e-5)"},
      {Term::from_raw(Field{0}, {'f', 1, 2}), "Term(field=0, type=F64, )"},
      {Term::from_bool(Field{0}, false), "Term(field=0, type=Bool, false)"},
      {Term::from_date(Field{0}, DateTime{1}), "Term(field=0, type=Date, 1970-01-01T00:00:00.000000001Z)"},
      {Term::from_facet(Field{0}, Facet::from_text("/a/b\\/c").value().encoded()),
       "Term(field=0, type=Facet, Facet(/a/b\\/c))"},
      {Term::from_bytes(Field{0}, Bytes{1, 2, 3}), "Term(field=0, type=Bytes, [1, 2, 3])"},
      {Term::from_ip(Field{0}, loop), "Term(field=0, type=IpAddr, ::1)"},
      {Term::from_ip(Field{0}, mapped), "Term(field=0, type=IpAddr, ::ffff:192.168.0.1)"},
      {Term::from_ip(Field{0}, doc), "Term(field=0, type=IpAddr, 2001:db8:0:1::1)"},
      {Term::from_raw(Field{3}, json_no_end), "Term(field=3, type=Json, )"},
      {Term::from_raw(Field{1}, json_u64), "Term(field=1, type=Json, path=a.b, type=U64, 5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_term(c.term), c.display);
  // The custom code is known but has no text form, whereas 'x' is no type code at all, hence the
  // two different messages.
  EXPECT_DEATH(display_term(Term::from_raw(Field{0}, {'c'})),
               "entered unreachable code: the term does not support custom");
  EXPECT_DEATH(display_term(Term::from_raw(Field{0}, {'x'})), "The term has an invalid type code");
}

TEST(TermTest, FieldNamesShowJsonPaths) {
  SchemaBuilder b;
  b.add_field(FieldEntry::new_text("title", {}));
  b.add_field(FieldEntry::new_unchecked("attrs", FieldType::json_object({})));
  const Schema s = std::move(b).build();
  EXPECT_EQ(field_name_of_term(s, Term::from_text(Field{0}, "x")), "title");
  // A path of two segments, its end marker, the string code and the value "x".
  const Term j = Term::from_raw(Field{1}, {'j', 'a', 1, 'b', 0, 's', 'x'});
  // The separator byte is kept raw here, unlike in display_term, which prints a dot. The literal
  // is split because "\x01b" would be read as the single byte 0x1b.
  EXPECT_EQ(field_name_of_term(s, j),
            "attrs.a\x01"
            "b");
  EXPECT_EQ(term_json_path(j),
            "a\x01"
            "b");
  EXPECT_EQ(term_value_bytes(j), Bytes{'x'});
  // Without an end marker no path can be read, so just the name of the field remains.
  EXPECT_EQ(field_name_of_term(s, Term::from_raw(Field{1}, {'j', 'a'})), "attrs");
}

}  // namespace
}  // namespace textrix
