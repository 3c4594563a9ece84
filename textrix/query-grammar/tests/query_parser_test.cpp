/*
 * Drives the whole path from text to query object against one schema that has a field for each
 * case under test. `make_parser` builds a parser over that schema, and `outcome` reduces a parse
 * to either the query's debug form or "ERR " with the error's message. One large table covers leaf
 * and field types under the usual settings. The tests after it vary the settings and default
 * fields, then pin down which error wins when a text has several faults.
 */
#include "textrix/query-grammar/query_parser.hpp"

#include <string>

#include <gtest/gtest.h>

#include "textrix/query-grammar/query_grammar.hpp"

namespace textrix {
namespace {

// title 0, body 1 (positions), tag 2 (raw, no positions), count 3 (u64), delta 4 (i64),
// price 5 (f64), flag 6 (bool), when 7 (date), cat 8 (facet), raw 9 (bytes), ip 10,
// attrs 11 (json), note 12 (stored only), odd 13 (unknown tokenizer), tb 14 (tie-breaker).
Schema parser_schema() {
  // Fields are numbered in the order they are added, and the tests rely on those numbers both in
  // `Field{...}` and in the expected debug texts. A new field therefore belongs at the end;
  // inserting one earlier shifts every number after it.
  SchemaBuilder b;
  TextOptions positions;
  positions.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_field(FieldEntry::new_text("title", positions));
  b.add_field(FieldEntry::new_text("body", positions));
  // Uses the same tokenizer as the title, so "a b" still splits into two terms. What makes the
  // quoted text on this field fail is the missing positions, which a phrase needs.
  TextOptions raw;
  raw.indexing = TextFieldIndexing{RecordOption::Basic, false, "default"};
  b.add_field(FieldEntry::new_text("tag", raw));
  NumericOptions indexed;
  indexed.indexed = true;
  indexed.fast = true;
  b.add_field(FieldEntry::new_unchecked("count", FieldType::u64(indexed)));
  b.add_field(FieldEntry::new_unchecked("delta", FieldType::i64(indexed)));
  b.add_field(FieldEntry::new_unchecked("price", FieldType::f64(indexed)));
  b.add_field(FieldEntry::new_unchecked("flag", FieldType::boolean(indexed)));
  DateOptions date;
  date.indexed = true;
  b.add_field(FieldEntry::new_unchecked("when", FieldType::date(date)));
  b.add_field(FieldEntry::new_unchecked("cat", FieldType::facet(FacetOptions{})));
  BytesOptions bytes;
  bytes.indexed = true;
  b.add_field(FieldEntry::new_unchecked("raw", FieldType::bytes(bytes)));
  IpAddrOptions ip;
  ip.indexed = true;
  b.add_field(FieldEntry::new_unchecked("ip", FieldType::ip_addr(ip)));
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_field(FieldEntry::new_unchecked("attrs", FieldType::json_object(json)));
  // Has no indexing options at all, so a search on it must be refused as not indexed.
  TextOptions stored;
  stored.stored = true;
  b.add_field(FieldEntry::new_text("note", stored));
  // The schema builds even though no tokenizer is registered as "nope". The error appears only
  // once a leaf on this field is resolved, so the other tests can share the schema.
  TextOptions odd;
  odd.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "nope"};
  b.add_field(FieldEntry::new_text("odd", odd));
  b.add_field(FieldEntry::new_unchecked("tb", FieldType::tie_breaker()));
  return std::move(b).build();
}

// Leaves without a field search the title unless a test passes other defaults. Regular expressions
// are switched on because a new parser refuses them; a test of that refusal has to construct its
// parser directly.
QueryParser make_parser(std::vector<Field> defaults = {Field{0}}) {
  QueryParser parser(parser_schema(), std::move(defaults), default_tokenizer_manager());
  parser.set_regexes_allowed(true);
  return parser;
}

// Debug forms start with the name of a query type, so the "ERR " prefix keeps failures apart from
// built queries.
std::string outcome(const QueryParser& parser, std::string_view text) {
  auto q = parser.parse_query(text);
  return q ? (*q)->debug() : "ERR " + q.error().display();
}

struct Case {
  std::string_view text;
  std::string_view expect;  // the query's debug form, or "ERR " and the error's display
};

void check(const QueryParser& parser, std::span<const Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(parser, c.text), c.expect) << "text: " << c.text;
}

// One table over every leaf kind and field type: the built query's debug form or the error.
TEST(QueryParserTest, BuildsQueriesOrReportsTheFirstError) {
  // A group with nothing but Should clauses needs one match, so "a b" shows a minimum of 1; with a
  // Must or MustNot clause beside them it is 0, as in "a -b". A tilde is slop only after quotes:
  // "title:a~1" is tokenized into "a" and "1" at positions 0 and 1, giving a phrase with slop 0. A
  // text that yields no tokens, such as "...", gives an empty query, not an error. The JSON value
  // 7 is searched both as a number and as a string, joined by Should.
  const Case cases[] = {
      {"", "EmptyQuery"},
      {"a", "TermQuery(Term(field=0, type=Str, \"a\"))"},
      {"a b",
       "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\"))), (Should, "
       "TermQuery(Term(field=0, type=Str, \"b\")))], minimum_number_should_match: 1 }"},
      {"-a", "ERR Invalid query: Only excluding terms given"},
      {"-a -b", "ERR Invalid query: Only excluding terms given"},
      {"a -b",
       "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\"))), (MustNot, "
       "TermQuery(Term(field=0, type=Str, \"b\")))], minimum_number_should_match: 0 }"},
      {"\"big apple\"",
       "PhraseQuery { field: Field(0), phrase_terms: [(0, Term(field=0, type=Str, \"big\")), (1, "
       "Term(field=0, type=Str, \"apple\"))], slop: 0 }"},
      {"\"big apple\"~1",
       "PhraseQuery { field: Field(0), phrase_terms: [(0, Term(field=0, type=Str, \"big\")), (1, "
       "Term(field=0, type=Str, \"apple\"))], slop: 1 }"},
      {"\"big ap\"*",
       "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, Term(field=0, type=Str, \"big\"))], prefix: "
       "(1, Term(field=0, type=Str, \"ap\")), max_expansions: 50 }"},
      {"\"invoice\"*",
       "PhrasePrefixQuery { field: Field(0), phrase_terms: [], prefix: (0, Term(field=0, type=Str, "
       "\"invoice\")), max_expansions: 50 }"},
      {"tag:\"a b\"", "ERR The field 'tag' does not have positions indexed"},
      {"nofield:a", "ERR Field does not exist: 'nofield'"},
      {"...", "EmptyQuery"},
      {"count:7", "TermQuery(Term(field=3, type=U64, 7))"},
      {"count:+7", "TermQuery(Term(field=3, type=U64, 7))"},
      {"count:-7", "ERR Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"delta:-7", "TermQuery(Term(field=4, type=I64, -7))"},
      {"price:1.5", "TermQuery(Term(field=5, type=F64, 1.5))"},
      {"price:x", "ERR Expected a valid floating-point number: 'ParseFloatError { kind: Invalid }'"},
      {"flag:true", "TermQuery(Term(field=6, type=Bool, true))"},
      {"flag:yes", "ERR Expected a bool value: 'ParseBoolError'"},
      {"when:2024-01-02T03:04:05.5Z", "ERR Syntax Error: when:2024-01-02T03:04:05.5Z"},
      {"when:[2024-01-02T03:04:05.5Z TO *]",
       "RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(field=7, type=Date, "
       "2024-01-02T03:04:05.5Z)), upper_bound: Unbounded } }"},
      {"cat:/a/b", "TermQuery(Term(field=8, type=Facet, Facet(/a/b)))"},
      {"cat:a", "ERR The facet field is malformed: Failed to parse the facet string: 'a'"},
      {"raw:aGk=", "TermQuery(Term(field=9, type=Bytes, [104, 105]))"},
      {"raw:aGk", "ERR Expected base64: 'InvalidLength'"},
      {"ip:1.2.3.4", "TermQuery(Term(field=10, type=IpAddr, ::ffff:1.2.3.4))"},
      {"ip:x", "ERR The ip field is malformed: invalid IP address syntax"},
      {"attrs.k:v", "TermQuery(Term(field=11, type=Json, path=k, type=Str, \"v\"))"},
      {"attrs.k:7",
       "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=11, type=Json, path=k, type=I64, 7))), "
       "(Should, TermQuery(Term(field=11, type=Json, path=k, type=Str, \"7\")))], "
       "minimum_number_should_match: 1 }"},
      {"note:a", "ERR The field 'note' is not declared as indexed"},
      {"odd:a", "ERR The tokenizer '\"nope\"' for the field '\"odd\"' is unknown"},
      {"tb:1", "ERR The field 'tb' is not declared as indexed"},
      {"count:[1 TO 5}",
       "RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(field=3, type=U64, 1)), upper_bound: "
       "Excluded(Term(field=3, type=U64, 5)) } }"},
      {"count:[* TO *]", "EmptyQuery"},
      {"[1 TO 2]", "ERR Unsupported query: Range query need to target a specific field."},
      {"title:[a TO \"b c\"]", "ERR Syntax Error: title:[a TO \"b c\"]"},
      {"id: IN [1 2]", "ERR Field does not exist: 'id'"},
      {"count: IN [1 x 2]", "ERR Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"/ap.*/", "ERR Unsupported query: Regex query need to target a specific field."},
      {"title:/ap.*/", "RegexQuery { regex: \"ap.*\", field: 0 }"},
      {"title:/(a/", "ERR Unsupported query: Invalid regex: missing closing parenthesis at offset 2"},
      {"attrs.k:/a/", "ERR Unsupported query: Regex query does not support json paths."},
      {"count:/a/", "ERR Unsupported query: Regex query only supported on text fields"},
      {"title:*", "ExistsQuery { field_name: \"title\", json_subpaths: true }"},
      {"*", "AllQuery"},
      {"a^2", "Boost(query=TermQuery(Term(field=0, type=Str, \"a\")), boost=2)"},
      {"a^1.00000001", "TermQuery(Term(field=0, type=Str, \"a\"))"},
      {"a AND NOT b",
       "BooleanQuery { subqueries: [(Must, TermQuery(Term(field=0, type=Str, \"a\"))), (Must, BooleanQuery { "
       "subqueries: [(MustNot, TermQuery(Term(field=0, type=Str, \"b\")))], minimum_number_should_match: 0 "
       "})], minimum_number_should_match: 0 }"},
      {"a OR b",
       "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\"))), (Should, "
       "TermQuery(Term(field=0, type=Str, \"b\")))], minimum_number_should_match: 1 }"},
      {"title:a~1",
       "PhraseQuery { field: Field(0), phrase_terms: [(0, Term(field=0, type=Str, \"a\")), (1, Term(field=0, "
       "type=Str, \"1\"))], slop: 0 }"},
      {"note.x:a", "ERR Field does not exist: 'note.x'"},
      {"count.x:[1 TO 2]", "ERR Unsupported query: Json path is not supported for field \"count\""},
  };
  check(make_parser(), cases);
}

TEST(QueryParserTest, SettingsChangeWhatIsBuilt) {
  QueryParser conjunction = make_parser();
  conjunction.set_conjunction_by_default();
  // The same text under the usual settings gives two Should clauses and a minimum of 1. As Must
  // clauses both are required, so the minimum drops to 0.
  EXPECT_EQ(outcome(conjunction, "a b"),
            "BooleanQuery { subqueries: [(Must, TermQuery(Term(field=0, type=Str, \"a\"))), (Must, "
            "TermQuery(Term(field=0, type=Str, \"b\")))], minimum_number_should_match: 0 }");

  // A leaf without a field expands into one Should clause for each default field, in the order
  // given. The boost belongs to the field, so it wraps only the body's term and leaves the title's
  // bare.
  QueryParser two_fields = make_parser({Field{0}, Field{1}});
  two_fields.set_field_boost(Field{1}, 2.0f);
  EXPECT_EQ(
      outcome(two_fields, "a"),
      "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\"))), (Should, "
      "Boost(query=TermQuery(Term(field=1, type=Str, \"a\")), boost=2))], minimum_number_should_match: 1 }");

  QueryParser fuzzy = make_parser();
  // The setting turns a plain single word on this field into a fuzzy query without any mark in the
  // text. Distance 2 differs from the default of 1, which shows that the given value is carried
  // through.
  fuzzy.set_field_fuzzy(Field{0},
                        FuzzySetting{/*prefix=*/false, /*distance=*/2, /*transposition_cost_one=*/true});
  EXPECT_EQ(
      outcome(fuzzy, "appel"),
      "FuzzyTermQuery { term: Term(field=0, type=Str, \"appel\"), distance: 2, transposition_cost_one: true, "
      "prefix: false }");

  // Built without `make_parser`, so regular expressions stay refused. The text also names no
  // field, yet the refusal is what gets reported: permission is checked before the target field.
  QueryParser no_regex(parser_schema(), {Field{0}}, default_tokenizer_manager());
  EXPECT_EQ(outcome(no_regex, "/a/"), "ERR Unsupported query: Regex queries are not allowed.");

  // An empty default list is allowed at construction. It matters only for leaves that name no
  // field; the second check shows that a named field still works.
  QueryParser no_defaults(parser_schema(), {}, default_tokenizer_manager());
  EXPECT_EQ(outcome(no_defaults, "a"), "ERR No default field declared and no field specified in query");
  EXPECT_EQ(outcome(no_defaults, "title:a"), "TermQuery(Term(field=0, type=Str, \"a\"))");
}

// A field name that no field matches searches the JSON default fields under that path.
TEST(QueryParserTest, UnknownFieldsFallBackToJsonDefaults) {
  // The unmatched name becomes the path inside the JSON field. With the title as default, the
  // table's "nofield:a" is an error instead. "red" does not read as a number, so there is a single
  // string term, unlike "attrs.k:7".
  EXPECT_EQ(outcome(make_parser({Field{11}}), "color:red"),
            "TermQuery(Term(field=11, type=Json, path=color, type=Str, \"red\"))");
}

// The leftmost faulty leaf is reported, before the only-excluding check.
TEST(QueryParserTest, ReportsTheLeftmostError) {
  const QueryParser parser = make_parser();
  // Both leaves are faulty, and the bad number wins because it stands first.
  EXPECT_EQ(outcome(parser, "count:x nofield:a"),
            "ERR Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'");
  // This text also consists only of an excluded clause, but its leaf must resolve before that is
  // judged, so the unknown field is reported.
  EXPECT_EQ(outcome(parser, "-nofield:a"), "ERR Field does not exist: 'nofield'");
  // The grammar runs over the whole text before any leaf is resolved, and its error repeats the
  // whole text rather than the place where parsing stopped.
  EXPECT_EQ(outcome(parser, "a AND"), "ERR Syntax Error: a AND");
}

TEST(QueryParserTest, DeepNestingIsASyntaxError) {
  const QueryParser parser = make_parser();
  // One level more than the grammar accepts. The limit has to come back as an ordinary error value
  // that carries the full text.
  std::string deep(kMaxQueryNesting + 1, '(');
  deep += "a" + std::string(kMaxQueryNesting + 1, ')');
  EXPECT_EQ(outcome(parser, deep), "ERR Syntax Error: " + deep);
  std::string allowed(kMaxQueryNesting, '(');
  allowed += "a" + std::string(kMaxQueryNesting, ')');
  // At exactly the limit the parentheses add nothing to the result: the query is the same as for a
  // plain "a".
  EXPECT_EQ(outcome(parser, allowed), "TermQuery(Term(field=0, type=Str, \"a\"))");
}

TEST(QueryParseErrorTest, DisplaysEveryKind) {
  using K = QueryParseError::Kind;
  // Errors are made directly here, without parsing. That reaches a kind the table does not
  // produce: there, "invoice" as a quoted prefix builds a query with an empty term list. The
  // message needs two values, so the tokenizer name is set separately from the phrase passed to
  // `of`.
  QueryParseError phrase = QueryParseError::of(K::PhrasePrefixRequiresAtLeastTwoTerms, "invoice");
  phrase.tokenizer = "default";
  const std::pair<QueryParseError, std::string_view> cases[] = {
      {QueryParseError::of(K::RangeMustNotHavePhrase),
       "A range query cannot have a phrase as one of the bounds"},
      {QueryParseError::of(K::DateFormatError), "The date field has an invalid format"},
      {phrase,
       "The phrase '\"invoice\"' does not produce at least two terms using the tokenizer '\"default\"'"},
      {QueryParseError::of(K::NoDefaultFieldDeclared),
       "No default field declared and no field specified in query"},
  };
  // Compares the full message, including the nested quotes around the phrase and the tokenizer
  // name, so a change of wording has to be made here as well.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace textrix
