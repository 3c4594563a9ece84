// Search subcommand of the textrix tool: runs a term, boolean or phrase query over an index and
// prints one line per hit, "score<TAB>segment:doc<TAB>stored fields as JSON", best first.
//   textrix search DIR --term F:WORD [--top K] [--explain]
//   textrix search DIR [--must F:WORD]... [--should F:WORD]... [--not F:WORD]... [--minimum N]
//   textrix search DIR --phrase "F:WORDS" [--slop N]
//   textrix search DIR 'QUERY TEXT' [--default F]...   (the query language; default fields: every
//                                                      indexed text field unless named)
//   add --count to print the number of matches instead of hits.
// Words go through the field's analyzer, as the indexed text did.
#ifdef TEXTRIX_HAS_SRC_SEARCH

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#ifdef TEXTRIX_HAS_QUERY_GRAMMAR
#include "textrix/query-grammar/query_parser.hpp"
#endif
#include "textrix/src/query/boolean_query.hpp"
#include "textrix/src/query/phrase_query.hpp"
#include "textrix/src/query/term_query.hpp"
#include "textrix/src/schema/document_serializer.hpp"
#include "textrix/src/search/collector.hpp"
#include "textrix/src/search/index_reader.hpp"
#include "textrix/src/search/top_docs_collector.hpp"
#include "tools/textrix/command.hpp"
#include "tools/textrix/json_documents.hpp"

namespace {

using namespace textrix;

// Turns the command line into one query, runs it on a single searcher and prints a count or the
// best hits. Options that name words are analysed with the field's tokenizer and collected as
// clauses, while a free query text goes through the query parser; the two forms exclude each
// other. After the options are read, the phrase is built, then the final query, then the reader is
// opened. For each hit the stored fields are read back as JSON, with a score explanation on
// request.
int fail_with(const std::string& message) {
  std::fprintf(stderr, "textrix: %s\n", message.c_str());
  return 1;
}

constexpr const char* kUsage =
    "usage: textrix search DIR ('QUERY' [--default F]... | --term F:W | --must F:W | --should F:W | --not "
    "F:W | "
    "--phrase \"F:W W\") [--minimum N] [--slop N] [--top K] [--explain] [--count]";

#ifdef TEXTRIX_HAS_QUERY_GRAMMAR
// The query of a query-language text. Leaves without a field name search `defaults`, or every
// indexed text field when none is named; regular expressions are accepted.
std::expected<QueryPtr, std::string> parse_text(const Index& index, const std::string& text,
                                                const std::vector<std::string>& defaults) {
  std::vector<Field> fields;
  for (const auto& name : defaults) {
    auto field = index.schema().get_field(name);
    // A default field that isn't in the schema stops the command, so a misspelt name is reported
    // instead of being left out of the search.
    if (!field) return std::unexpected(field.error().display());
    fields.push_back(*field);
  }
  if (defaults.empty()) {
    // Field ids are the numbers from 0 to num_fields() - 1, so counting up visits the whole
    // schema. Fields of another kind, or text fields that aren't indexed, are passed over.
    for (std::uint32_t id = 0; id < index.schema().num_fields(); ++id) {
      const auto& type = index.schema().get_field_entry(Field{id}).type;
      if (type.kind() == FieldTypeKind::Str && type.is_indexed()) fields.push_back(Field{id});
    }
  }
  QueryParser parser(index.schema(), std::move(fields), index.tokenizers());
  parser.set_regexes_allowed(true);
  auto query = parser.parse_query(text);
  if (!query) return std::unexpected(query.error().display());
  return std::move(*query);
}
#endif

// The field and the analysed tokens of "field:text".
std::expected<std::pair<Field, std::vector<std::string>>, std::string> analyse(
    const Index& index, const std::string& field_text) {
  // The first colon splits field from text, so later ones belong to the text: "title:a:b" looks up
  // "title" and analyses "a:b".
  const auto colon = field_text.find(':');
  if (colon == std::string::npos) return std::unexpected("expected FIELD:TEXT, got " + field_text);
  auto field = index.schema().get_field(field_text.substr(0, colon));
  if (!field) return std::unexpected(field.error().display());
  const std::string text = field_text.substr(colon + 1);
  std::vector<std::string> tokens;
  const auto name = index.schema().get_field_entry(*field).type.indexing_tokenizer();
  auto analyzer = name ? index.tokenizers().get(*name) : nullptr;
  // Reached when the field type names no tokenizer or the index has none under that name. The text
  // is then one token, unchanged.
  if (!analyzer) {
    tokens.push_back(text);
  } else {
    analyzer->token_stream(text)->process([&](const Token& t) { tokens.push_back(t.text); });
  }
  return std::pair(*field, std::move(tokens));
}

std::expected<QueryPtr, std::string> term_of(const Index& index, const std::string& field_text) {
  auto parsed = analyse(index, field_text);
  if (!parsed) return std::unexpected(parsed.error());
  // A term query holds exactly one term, so text that the analyzer splits into several tokens, or
  // reduces to none, is refused. Several words belong in --phrase or in repeated options.
  if (parsed->second.size() != 1) return std::unexpected("one word expected in " + field_text);
  return QueryPtr(std::make_unique<TermQuery>(Term::from_text(parsed->first, parsed->second.front()),
                                              RecordOption::WithFreqs));
}

// Accepts the text only if all of it is a number that fits. For "10x" parsing stops at the "x", so
// end isn't the end of the text and the result is false, although out already holds 10. An empty
// text, a minus sign or an overflow sets ec.
bool parse_number(const std::string& text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The address must come from the given searcher, because its segment ordinal indexes that
// searcher's list of readers. Any failure to read or decode the document yields "{}", so the hit
// still prints with its score and address.
std::string stored_json(const Index& index, const Searcher& searcher, DocAddress address) {
  auto store = searcher.segment_readers()[address.segment_ord]->open_store(1);
  if (!store) return "{}";
  auto bytes = store->read_document_bytes(address.doc_id);
  if (!bytes) return "{}";
  // This view points into bytes, which must stay alive until the document is decoded. The store's
  // version tells the decoder which format to expect.
  std::span<const std::uint8_t> cursor = bytes->as_slice();
  auto values = deserialize_document(cursor, store->version());
  if (!values) return "{}";
  std::string out = "{";
  bool first = true;
  for (auto& [f, v] : *values) {
    if (!first) out += ',';
    first = false;
    textrix_tool::append_json_string(out, index.schema().get_field_name(f));
    out += ':';
    textrix_tool::append_json(out, v);
  }
  return out + "}";
}

void print_explanation(const Explanation& e, int depth) {
  // An empty string padded to the given width makes the indent: 2 spaces at depth 0, 4 at depth 1,
  // and so on through the recursion below.
  std::printf("%*s%s = %s\n", 2 * depth + 2, "", e.description().c_str(),
              fmt::format("{}", e.value()).c_str());
  if (e.details()) {
    for (const auto& d : *e.details()) print_explanation(d, depth + 1);
  }
}

int cmd_search(const std::vector<std::string>& args) {
  if (args.empty()) return fail_with(kUsage);
  auto index = Index::open_in_dir(args[0]);
  if (!index) return fail_with(index.error().display());
  std::vector<BooleanQuery::Clause> clauses;
  QueryPtr single;
  std::string phrase_spec;
  std::optional<std::string> query_text;
  std::vector<std::string> defaults;
  std::uint64_t slop = 0, top = 10, minimum = 0;
  bool explain = false, count = false, has_minimum = false;
  std::size_t first_option = 1;
  // Query text is recognised only right after the directory and only if it doesn't start with
  // "--". For "DIR hello --top 5" the options start at index 2, otherwise at index 1.
  if (args.size() > 1 && !args[1].starts_with("--")) {
    query_text = args[1];
    first_option = 2;
  }
  for (std::size_t i = first_option; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--explain") {
      explain = true;
    } else if (a == "--count") {
      count = true;
    } else if (!has_value) {
      // The options without a value are tested above this point and those with one below it, so
      // the branches that follow can step to the next argument without checking bounds again.
      return fail_with(kUsage);
    } else if (a == "--top" || a == "--slop" || a == "--minimum") {
      // The reference picks the variable to fill. Since a is bound to the option's own element, it
      // still names the option after i moves on to the value.
      std::uint64_t& out = a == "--top" ? top : a == "--slop" ? slop : minimum;
      if (!parse_number(args[++i], out)) return fail_with(kUsage);
      has_minimum = has_minimum || a == "--minimum";
    } else if (a == "--default") {
      defaults.push_back(args[++i]);
    } else if (a == "--phrase") {
      phrase_spec = args[++i];
    } else if (a == "--term" || a == "--must" || a == "--should" || a == "--not") {
      auto q = term_of(*index, args[++i]);
      if (!q) return fail_with(q.error());
      // Both --term and --must end up as Must.
      const ClauseKind kind = a == "--should" ? ClauseKind::Should
                              : a == "--not"  ? ClauseKind::MustNot
                                              : ClauseKind::Must;
      clauses.emplace_back(kind, std::move(*q));
    } else {
      return fail_with(kUsage);
    }
  }
  // Built after the loop because --slop may come later on the command line than --phrase. The
  // phrase joins the other clauses as a Must, so it can be combined with them.
  if (!phrase_spec.empty()) {
    auto parsed = analyse(*index, phrase_spec);
    if (!parsed) return fail_with(parsed.error());
    std::vector<Term> terms;
    for (const auto& w : parsed->second) terms.push_back(Term::from_text(parsed->first, w));
    auto q = PhraseQuery::of_terms(std::move(terms), static_cast<std::uint32_t>(slop));
    if (!q) return fail_with(q.error().display());
    clauses.emplace_back(ClauseKind::Must, std::make_unique<PhraseQuery>(std::move(*q)));
  }
  QueryPtr query;
  if (query_text) {
#ifdef TEXTRIX_HAS_QUERY_GRAMMAR
    // Query text can't be mixed with clauses, including one made from --phrase.
    if (!clauses.empty()) return fail_with(kUsage);
    auto parsed = parse_text(*index, *query_text, defaults);
    if (!parsed) return fail_with(parsed.error());
    query = std::move(*parsed);
#else
    return fail_with("this build has no query language");
#endif
  } else if (clauses.empty()) {
    return fail_with(kUsage);
  } else if (clauses.size() == 1 && clauses.front().first == ClauseKind::Must) {
    // A single required clause needs no boolean wrapper. A lone --should or --not isn't unwrapped
    // and goes to BooleanQuery with its kind.
    query = std::move(clauses.front().second);
  } else if (has_minimum) {
    // The minimum is passed on only when it was given, so an explicit 0 is kept apart from leaving
    // the option out, where BooleanQuery's other constructor applies.
    query = std::make_unique<BooleanQuery>(std::move(clauses), minimum);
  } else {
    query = std::make_unique<BooleanQuery>(std::move(clauses));
  }
  IndexReaderOptions options;
  options.reload_mode = ReloadMode::Manual;
  auto reader = IndexReader::open(*index, std::move(options));
  if (!reader) return fail_with(reader.error().display());
  // The same searcher serves the search, the stored fields and the explanations, because a hit's
  // segment ordinal has meaning only for the searcher that produced it.
  const Searcher searcher = reader->searcher();
  // Counting returns before a collector is made, so --top and --explain have no effect together
  // with --count.
  if (count) {
    auto n = searcher.count(*query);
    if (!n) return fail_with(n.error().display());
    std::printf("%llu\n", static_cast<unsigned long long>(*n));
    return 0;
  }
  auto collector = TopDocsCollector::with_limit(top);
  if (!collector) return fail_with(collector.error().display());
  auto hits = search(searcher, *query, *collector);
  if (!hits) return fail_with(hits.error().display());
  for (const auto& [score, address] : *hits) {
    std::printf("%s\t%u:%u\t%s\n", fmt::format("{}", score).c_str(), address.segment_ord, address.doc_id,
                stored_json(*index, searcher, address).c_str());
    if (explain) {
      // The explanation is computed per hit and printed under its line. An error here ends the
      // command after the hits already printed.
      auto e = searcher.explain(*query, address);
      if (!e) return fail_with(e.error().display());
      print_explanation(*e, 0);
    }
  }
  return 0;
}

const textrix_tool::Registrar kSearch("search",
                                      "search DIR ('QUERY' [--default F]... | --term|--must|--should|--not "
                                      "F:W | --phrase \"F:W W\" [--slop N]) "
                                      "[--minimum N] [--top K] [--explain] [--count]",
                                      cmd_search);

}  // namespace

#endif  // TEXTRIX_HAS_SRC_SEARCH
