#include "core/com/content_search/content_query.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/search/matcher/expression.hpp"
#include "core/search/matcher/pattern_set.hpp"
#include "core/search/matcher/query_limits.hpp"
#include "textrix/query-grammar/query_parser.hpp"
#include "textrix/src/query/all_query.hpp"
#include "textrix/src/query/boolean_query.hpp"
#include "textrix/src/query/fuzzy_term_query.hpp"
#include "textrix/src/query/phrase_prefix_query.hpp"
#include "textrix/src/query/phrase_query.hpp"
#include "textrix/src/query/regex_query.hpp"
#include "textrix/src/query/term_query.hpp"
#include "textrix/src/search/collector.hpp"
#include "textrix/src/search/doc_set_collector.hpp"
#include "textrix/src/search/top_docs_collector.hpp"
#include "textrix/src/tokenizer/analyzer.hpp"
#include "textrix/src/tokenizer/lowercase.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace vandrelle::com::content_search {

namespace {

namespace mx = vandrelle::search::matcher;
using textrix::ClauseKind;
using textrix::QueryPtr;

template <class Q>
QueryPtr boxed(Q query) {
  return std::make_unique<Q>(std::move(query));
}

QueryPtr two_clauses(ClauseKind kind, QueryPtr left, QueryPtr right) {
  std::vector<textrix::BooleanQuery::Clause> clauses;
  clauses.emplace_back(kind, std::move(left));
  clauses.emplace_back(kind, std::move(right));
  return boxed(textrix::BooleanQuery(std::move(clauses)));
}

std::string_view operator_name(mx::Operator op) { return op == mx::Operator::kAnd ? "And" : "Or"; }

// Linear scans run in an arena of their own with half of the task pool's threads. In the shared
// arena a thread that waits in a parallel loop takes any task there, so an ordinary search could
// find its thread busy with a chunk of a costly scan, and sixteen costly scans would hold every
// core; here they share their half among themselves. Never destroyed: a scan may still run while
// the process ends.
tbb::task_arena& linear_scan_arena() {
  static tbb::task_arena* arena = new tbb::task_arena(std::max(1, tbb::info::default_concurrency() / 2));
  return *arena;
}

std::expected<QueryPtr, ContentQueryError> build_child(const content::ContentIndex& index,
                                                       const mx::ExpressionTree& tree, mx::ChildRef child,
                                                       std::string_view mode,
                                                       std::vector<textrix::PhrasePrefixQuery>* prefixes);

std::expected<QueryPtr, ContentQueryError> build_node(const content::ContentIndex& index,
                                                      const mx::ExpressionTree& tree,
                                                      std::uint32_t node_index, std::string_view mode,
                                                      int depth,
                                                      std::vector<textrix::PhrasePrefixQuery>* prefixes) {
  if (node_index >= tree.nodes.size())
    return query_failure(ContentQueryFailure::request, fmt::format("Invalid node_id {}", node_index));
  // Nesting is bounded by the text's length; a bound here keeps a hostile text off the stack.
  if (depth > 256) return query_failure(ContentQueryFailure::request, "Empty expression");
  const mx::ExprNode& node = tree.nodes[node_index];
  auto child = [&](mx::ChildRef ref) -> std::expected<QueryPtr, ContentQueryError> {
    if (ref.kind == mx::ChildRef::Kind::kNode)
      return build_node(index, tree, ref.index, mode, depth + 1, prefixes);
    return build_child(index, tree, ref, mode, prefixes);
  };
  switch (node.op) {
    case mx::Operator::kNone:
      if (node.left.empty()) return query_failure(ContentQueryFailure::request, "Empty expression");
      return child(node.left);
    case mx::Operator::kAnd:
    case mx::Operator::kOr: {
      if (node.left.empty())
        return query_failure(ContentQueryFailure::request,
                             fmt::format("{} missing left child", operator_name(node.op)));
      auto left = child(node.left);
      if (!left) return left;
      if (node.right.empty())
        return query_failure(ContentQueryFailure::request,
                             fmt::format("{} missing right child", operator_name(node.op)));
      auto right = child(node.right);
      if (!right) return right;
      return two_clauses(node.op == mx::Operator::kAnd ? ClauseKind::Must : ClauseKind::Should,
                         std::move(*left), std::move(*right));
    }
    case mx::Operator::kNot: {
      if (node.left.empty()) return query_failure(ContentQueryFailure::request, "NOT operator missing child");
      auto inner = child(node.left);
      if (!inner) return inner;
      std::vector<textrix::BooleanQuery::Clause> clauses;
      clauses.emplace_back(ClauseKind::Must, boxed(textrix::AllQuery()));
      clauses.emplace_back(ClauseKind::MustNot, std::move(*inner));
      return boxed(textrix::BooleanQuery(std::move(clauses)));
    }
  }
  return query_failure(ContentQueryFailure::request, "Empty expression");
}

std::expected<QueryPtr, ContentQueryError> build_child(const content::ContentIndex& index,
                                                       const mx::ExpressionTree& tree, mx::ChildRef child,
                                                       std::string_view mode,
                                                       std::vector<textrix::PhrasePrefixQuery>* prefixes) {
  if (child.kind != mx::ChildRef::Kind::kAtom)
    return query_failure(ContentQueryFailure::request, "Empty expression");
  if (child.index >= tree.atoms.size())
    return query_failure(ContentQueryFailure::request, fmt::format("Invalid atom_id {}", child.index));
  return build_text_query(index, tree.atoms[child.index], mode, kDefaultFuzzyDistance, prefixes);
}

// The file of a document, through the key columns of its segment.
struct SegmentKeys {
  std::optional<textrix::columnar::Column<std::uint64_t>> drive, inode, modified;
};

std::vector<SegmentKeys> open_key_columns(const textrix::Searcher& searcher) {
  std::vector<SegmentKeys> keys;
  for (const auto& reader : searcher.segment_readers()) {
    const auto& fast = reader->fast_fields();
    SegmentKeys k;
    if (auto c = fast.u64("drive_idx")) k.drive = std::move(*c);
    if (auto c = fast.u64("inode")) k.inode = std::move(*c);
    if (auto c = fast.u64("modified_time")) k.modified = std::move(*c);
    keys.push_back(std::move(k));
  }
  return keys;
}

// (drive, slot, modified) of a document whose file has a live entry; none otherwise.
std::optional<ContentHit> locate(const std::vector<SegmentKeys>& keys, const ntfs_cache::CoreData& core,
                                 textrix::DocAddress address, float score) {
  if (address.segment_ord >= keys.size()) return std::nullopt;
  const SegmentKeys& k = keys[address.segment_ord];
  if (!k.drive || !k.inode) return std::nullopt;
  auto drive = k.drive->first(address.doc_id);
  auto inode = k.inode->first(address.doc_id);
  if (!drive || !inode || *drive >= core.drive_count() || *drive > 255) return std::nullopt;
  auto slot = ntfs_cache::inode_to_slot(core, *drive, *inode);
  if (!slot || !ntfs_cache::is_live_slot(core, *drive, *slot)) return std::nullopt;
  ContentHit hit;
  hit.modified_time = k.modified ? k.modified->first(address.doc_id).value_or(0) : 0;
  hit.slot = *slot;
  hit.segment_ord = address.segment_ord;
  hit.doc_id = address.doc_id;
  hit.drive = static_cast<std::uint8_t>(*drive);
  hit.score = score;
  return hit;
}

// The stored text of a document's `body`, or none when it cannot be fetched or has none.
std::optional<std::string> stored_body(const textrix::Searcher& searcher, const content::ContentIndex& index,
                                       textrix::DocAddress address) {
  auto doc = searcher.doc(address);
  if (!doc) return std::nullopt;
  auto value = doc->get_first(index.body);
  if (!value) return std::nullopt;
  return std::string(value->as_str());
}

// The body's analyzer for typed phrases, without blank tokens: a blank typed between two words
// stands for whatever blanks the text has there (a line break, a tab), and the words' positions
// already take any run of blanks as one step. (The content analyzer gives no blank tokens; an
// analyzer that did would have them left out here.)
//
// With `begun_last_word` (a phrase prefix), the joined runs that end in the begun last part go too:
// of "UTF-8-kod" only "kod" is begun, and "8-kod" or "utf-8-kod" are no words of the text, so the
// phrase is "utf", "utf-8", "8" and the begun "kod", last.
class TypedPhraseAnalyzer final : public textrix::Analyzer {
 public:
  TypedPhraseAnalyzer(std::unique_ptr<textrix::Analyzer> inner, bool begun_last_word)
      : inner_(std::move(inner)), begun_(begun_last_word) {}
  std::unique_ptr<textrix::TokenStream> token_stream(std::string_view text) override {
    std::vector<textrix::Token> kept;
    auto stream = inner_->token_stream(text);
    while (stream->advance())
      if (stream->token().text.find_first_not_of(" \t\r\n") != std::string::npos)
        kept.push_back(stream->token());
    if (begun_ && !kept.empty()) {
      std::size_t end = 0;
      for (const textrix::Token& t : kept) end = std::max(end, t.offset_to);
      std::erase_if(kept, [&](const textrix::Token& t) {
        return t.offset_to == end && t.text.find_first_of("-._") != std::string::npos;
      });
    }
    return std::make_unique<Stream>(std::move(kept));
  }
  std::unique_ptr<textrix::Analyzer> clone_boxed() const override {
    return std::make_unique<TypedPhraseAnalyzer>(inner_->clone_boxed(), begun_);
  }

 private:
  class Stream final : public textrix::TokenStream {
   public:
    explicit Stream(std::vector<textrix::Token> tokens) : tokens_(std::move(tokens)) {}
    bool advance() override {
      if (next_ >= tokens_.size()) return false;
      ++next_;
      return true;
    }
    const textrix::Token& token() const override { return tokens_[next_ - 1]; }
    textrix::Token& token_mut() override { return tokens_[next_ - 1]; }

   private:
    std::vector<textrix::Token> tokens_;
    std::size_t next_ = 0;
  };
  std::unique_ptr<textrix::Analyzer> inner_;
  bool begun_;
};

// The parser of typed phrases: `body` as the only field, its analyzer as TypedPhraseAnalyzer.
// Nothing when the index has no analyzer for its body.
std::optional<textrix::QueryParser> content_query_parser(const content::ContentIndex& index, bool prefix) {
  auto analyzer = index.index.tokenizers().get(content::kContentAnalyzer);
  if (!analyzer) return std::nullopt;
  textrix::TokenizerManager phrase_analyzers;
  phrase_analyzers.register_analyzer(std::string(content::kContentAnalyzer),
                                     std::make_unique<TypedPhraseAnalyzer>(std::move(analyzer), prefix));
  return textrix::QueryParser(index.index.schema(), {index.body}, std::move(phrase_analyzers));
}

// One warning per phrase prefix whose last word begins more dictionary words, in some segment,
// than the query tries: its matches may then be fewer than the words it begins.
textrix::TextrixResult<std::vector<std::string>> prefix_expansion_warnings(
    const textrix::Searcher& searcher, const std::vector<textrix::PhrasePrefixQuery>& prefixes) {
  std::vector<std::string> out;
  for (const textrix::PhrasePrefixQuery& query : prefixes) {
    for (const auto& reader : searcher.segment_readers()) {
      auto cut = query.expansion_cut(*reader);
      if (!cut) return std::unexpected(cut.error());
      if (!*cut) continue;
      const auto key = query.prefix().second.value_bytes();
      out.push_back(fmt::format(
          "Only the first {} words beginning with \"{}\" were searched in each part of the index; type more "
          "of the last word to search the others.",
          query.max_expansions(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
      break;
    }
  }
  return out;
}

// Sorts `items` by their `offset`, equal offsets kept in order, and makes every offset relative to
// the first.
template <class Item>
void order_from_first(std::vector<Item>& items, std::uint32_t Item::*offset) {
  std::stable_sort(items.begin(), items.end(),
                   [offset](const Item& a, const Item& b) { return a.*offset < b.*offset; });
  if (items.empty()) return;
  const std::uint32_t first = items.front().*offset;
  for (Item& item : items) item.*offset -= first;
}

}  // namespace

std::string content_wildcard_to_regex(std::string_view term) {
  std::string out;
  for (char c : term) {
    switch (c) {
      case '*':
        out += ".*";
        break;
      case '?':
        out += '.';
        break;
      case '$':
      case '(':
      case ')':
      case '+':
      case '.':
      case '[':
      case ']':
      case '^':
      case '{':
      case '|':
      case '}':
      case '\\':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> linear_query_refusal(std::string_view mode, bool linear, std::string_view text) {
  if (!linear || (mode != "wildcard" && mode != "regex")) return std::nullopt;
  search::SearchQuery query;
  query.mode = mode == "regex" ? search::QueryMode::regex : search::QueryMode::wildcard;
  query.text = std::string(text);
  if (auto refusal = mx::check_query_limits(query)) return refusal->message();
  return std::nullopt;
}

std::expected<std::vector<ContentHit>, ContentQueryError> linear_content_scan(
    const records::ContentSearchReqJson& request, const content::ContentIndex& index,
    const textrix::Searcher& searcher, const ntfs_cache::CoreData& core, std::shared_mutex& core_lock,
    std::optional<std::chrono::milliseconds> budget_limit, std::chrono::steady_clock::time_point asked_at) {
  const bool wildcard = request.mode == "wildcard";
  if (!wildcard && request.mode != "regex")
    return std::unexpected(ContentQueryError{ContentQueryFailure::request,
                                             "Linear search only supports regex and wildcard modes"});
  if (auto refusal = linear_query_refusal(request.mode, true, request.search_content))
    return std::unexpected(ContentQueryError{ContentQueryFailure::request, std::move(*refusal)});
  if (asked_at == std::chrono::steady_clock::time_point{}) asked_at = std::chrono::steady_clock::now();
  mx::ScanBudget budget(budget_limit.value_or(kLinearScanBudget), asked_at);
  // A search that waited its whole budget for its turn is not compiled at all.
  if (budget.spent())
    return std::unexpected(ContentQueryError{ContentQueryFailure::request,
                                             mx::Error::over_budget(budget.limit().count()).message()});
  std::vector<std::string> patterns;
  mx::ExpressionTree tree;
  std::vector<std::string> terms;
  if (wildcard) {
    tree = mx::parse_expression_tree(request.search_content);
    terms = mx::dedup_terms(tree);
    if (terms.empty()) return std::vector<ContentHit>{};
    for (const std::string& term : terms) patterns.push_back(content_wildcard_to_regex(term));
  } else {
    patterns.push_back(request.search_content);
  }
  auto set = mx::PatternSet::compile(patterns, mx::kNameFlagsCaseless);
  if (!set) return std::unexpected(ContentQueryError{ContentQueryFailure::request, set.error().message()});

  const QueryPtr scope = apply_drive_filter(boxed(textrix::AllQuery()), index, request.drive_scope);
  auto found = textrix::search(searcher, *scope, textrix::DocSetCollector());
  if (!found) return std::unexpected(ContentQueryError{ContentQueryFailure::index, found.error().display()});
  const std::vector<textrix::DocAddress> docs(found->begin(), found->end());

  std::vector<std::uint8_t> matched(docs.size(), 0);
  std::atomic<bool> no_scratch{false};
  linear_scan_arena().execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, docs.size(), 64), [&](const tbb::blocked_range<std::size_t>& r) {
          auto scratch = set->make_scratch("create scanner failed");
          if (!scratch) {
            no_scratch = true;
            return;
          }
          for (std::size_t i = r.begin(); i != r.end(); ++i) {
            // One stored text at a time: a look at the clock costs nothing beside reading a text.
            if (budget.spent()) return;
            const std::optional<std::string> text = stored_body(searcher, index, docs[i]);
            if (!text) continue;
            if (!wildcard) {
              bool hit = false;
              set->scan(*scratch, *text,
                        [&](unsigned, unsigned long long, unsigned long long) { return hit = true; });
              matched[i] = hit ? 1 : 0;
              continue;
            }
            std::unordered_set<std::string> seen;
            set->scan(*scratch, *text, [&](unsigned id, unsigned long long, unsigned long long) {
              if (id < terms.size()) seen.insert(terms[id]);
              return seen.size() == terms.size();  // every term seen: nothing more to learn
            });
            matched[i] = !seen.empty() && mx::expression_matches_term_set(tree, seen) ? 1 : 0;
          }
        });
  });
  if (no_scratch)
    return std::unexpected(ContentQueryError{ContentQueryFailure::index, "create scanner failed"});
  if (budget.was_spent())
    return std::unexpected(ContentQueryError{ContentQueryFailure::request,
                                             mx::Error::over_budget(budget.limit().count()).message()});

  std::vector<ContentHit> hits;
  std::shared_lock lock(core_lock);
  const std::vector<SegmentKeys> keys = open_key_columns(searcher);
  for (std::size_t i = 0; i < docs.size(); ++i)
    if (matched[i])
      if (auto hit = locate(keys, core, docs[i], 0.0f)) hits.push_back(*hit);
  return hits;
}

std::vector<std::string> body_tokens(const content::ContentIndex& index, std::string_view text) {
  std::vector<std::string> tokens;
  for (auto& [position, token] : positioned_tokens(index, text)) tokens.push_back(std::move(token));
  return tokens;
}

std::vector<std::pair<std::uint32_t, std::string>> positioned_tokens(const content::ContentIndex& index,
                                                                     std::string_view text) {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  auto analyzer = index.index.tokenizers().get(content::kContentAnalyzer);
  if (!analyzer) return tokens;
  auto stream = analyzer->token_stream(text);
  while (stream->advance()) {
    const textrix::Token& t = stream->token();
    if (t.text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    tokens.emplace_back(static_cast<std::uint32_t>(t.position), t.text);
  }
  // Positions count characters and sub-words share their word's start: phrase offsets are the
  // positions relative to the first, in position order, as the indexed text has them.
  order_from_first(tokens, &std::pair<std::uint32_t, std::string>::first);
  return tokens;
}

bool is_content_expression(std::string_view text) {
  for (std::string_view token : {"<left>", "<and>", "<or>", "<not>"})
    if (text.find(token) != std::string_view::npos) return true;
  return false;
}

std::vector<PhraseTerm> typed_phrase_terms(const content::ContentIndex& index, std::string_view text,
                                           bool begun_last_word) {
  std::vector<PhraseTerm> terms;
  auto analyzer = index.index.tokenizers().get(content::kContentAnalyzer);
  if (!analyzer) return terms;
  TypedPhraseAnalyzer typed(std::move(analyzer), begun_last_word);
  auto stream = typed.token_stream(text);
  while (stream->advance())
    terms.push_back({static_cast<std::uint32_t>(stream->token().position), stream->token().text});
  // As the phrase queries order them: by offset, equal offsets in stream order.
  order_from_first(terms, &PhraseTerm::offset);
  return terms;
}

std::string lowercase_regex_pattern(std::string_view pattern) {
  std::string out;
  std::string lowered;
  std::size_t plain = 0;  // start of the run of ordinary characters not yet copied
  auto flush = [&](std::size_t end) {
    textrix::lowercase_text_into(pattern.substr(plain, end - plain), lowered);
    out += lowered;
  };
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k] != '\\') continue;
    flush(k);
    // An escape keeps its letter (\W is not \w) and a class name its case (\pL, \p{Lu}).
    std::size_t end = std::min(k + 2, pattern.size());
    if (end < pattern.size() && (pattern[k + 1] == 'p' || pattern[k + 1] == 'P')) {
      const std::size_t close = pattern[end] == '{' ? pattern.find('}', end) : end;
      end = close == std::string_view::npos ? pattern.size() : close + 1;
    }
    out.append(pattern.substr(k, end - k));
    plain = end;
    k = end - 1;
  }
  flush(pattern.size());
  return out;
}

std::string quoted_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::expected<QueryPtr, ContentQueryError> build_text_query(
    const content::ContentIndex& index, std::string_view text, std::string_view mode,
    std::uint8_t fuzzy_distance, std::vector<textrix::PhrasePrefixQuery>* prefixes) {
  const textrix::Field body = index.body;
  if (mode == "regular" || mode == "prefix") {
    std::string_view phrase = text;
    const bool prefix = mode == "prefix";
    if (prefix && !phrase.empty() && phrase.back() == '*') phrase.remove_suffix(1);
    auto parser = content_query_parser(index, prefix);
    if (!parser) return boxed(textrix::EmptyQuery());  // no analyzer: no text can have words
    // The text is quoted whole, its quotes and backslashes escaped: it is always one phrase,
    // whatever query syntax it holds.
    auto query = parser->parse_query(quoted_phrase(phrase) + (prefix ? "*" : ""));
    if (!query) return query_failure(ContentQueryFailure::request, query.error().display());
    if (prefixes != nullptr) {
      if (const auto* p = dynamic_cast<const textrix::PhrasePrefixQuery*>(query->get()))
        prefixes->push_back(*p);
    }
    return std::move(*query);
  }
  if (mode == "regex") {
    // Words are stored lower-cased: a pattern with capitals would find nothing as typed.
    auto q = textrix::RegexQuery::from_pattern(lowercase_regex_pattern(text), body.id);
    if (!q) return query_failure(ContentQueryFailure::request, q.error().display());
    return boxed(std::move(*q));
  }
  if (mode == "fuzzy") {
    // One clause per token as the index stores them, so "Invoice" finds "invoice".
    const std::vector<std::string> tokens = body_tokens(index, text);
    if (tokens.empty()) return boxed(textrix::EmptyQuery());
    std::vector<QueryPtr> clauses;
    for (const std::string& token : tokens)
      clauses.push_back(boxed(textrix::FuzzyTermQuery(textrix::Term::from_text(body, token), fuzzy_distance,
                                                      /*transposition_cost_one=*/true, /*prefix=*/false)));
    if (clauses.size() == 1) return std::move(clauses[0]);
    return boxed(textrix::BooleanQuery::intersection_of(std::move(clauses)));
  }
  return query_failure(ContentQueryFailure::request, fmt::format("Unsupported mode {}", mode));
}

std::expected<QueryPtr, ContentQueryError> build_search_query(
    const content::ContentIndex& index, const records::ContentSearchReqJson& request,
    std::vector<textrix::PhrasePrefixQuery>* prefixes) {
  const std::string& text = request.search_content;
  if (is_content_expression(text)) {
    const mx::ExpressionTree tree = mx::parse_expression_tree(text);
    if (tree.nodes.empty()) return query_failure(ContentQueryFailure::request, "Empty expression");
    return build_node(index, tree, tree.head, request.mode, 0, prefixes);
  }
  return build_text_query(index, text, request.mode, request.fuzzy_distance.value_or(kDefaultFuzzyDistance),
                          prefixes);
}

QueryPtr apply_drive_filter(QueryPtr query, const content::ContentIndex& index,
                            const std::optional<records::DriveScopeJson>& scope) {
  if (!scope) return query;
  std::vector<QueryPtr> drives;
  for (const std::uint8_t d : scope->drive_indices)
    drives.push_back(
        boxed(textrix::TermQuery(textrix::Term::from_u64(index.drive_idx, d), textrix::RecordOption::Basic)));
  QueryPtr filter;
  if (drives.empty()) {
    filter = boxed(textrix::EmptyQuery());
  } else if (drives.size() == 1) {
    filter = std::move(drives[0]);
  } else {
    filter = boxed(textrix::BooleanQuery::union_of(std::move(drives)));
  }
  std::vector<QueryPtr> both;
  both.push_back(std::move(query));
  both.push_back(std::move(filter));
  return boxed(textrix::BooleanQuery::intersection_of(std::move(both)));
}

std::expected<std::vector<ContentHit>, ContentQueryError> run_content_query(
    const records::ContentSearchReqJson& request, const content::ContentIndex& index,
    const textrix::Searcher& searcher, const ntfs_cache::CoreData& core, std::shared_mutex& core_lock,
    const AwaitNameOrder& name_order, std::vector<std::string>* warnings,
    std::chrono::steady_clock::time_point asked_at) {
  const bool by_score = request.sort_by == "score";
  if (request.linear.value_or(false)) {
    auto hits = linear_content_scan(request, index, searcher, core, core_lock, std::nullopt, asked_at);
    if (hits && request.sort_asc == by_score) std::reverse(hits->begin(), hits->end());
    return hits;
  }
  // What the query is built from is the request's: a mode, an expression or a pattern that does
  // not build is the caller's to mend.
  std::vector<textrix::PhrasePrefixQuery> prefixes;
  auto built = build_search_query(index, request, &prefixes);
  if (!built) return std::unexpected(std::move(built.error()));
  const QueryPtr query = apply_drive_filter(std::move(*built), index, request.drive_scope);
  if (warnings != nullptr) {
    auto cut = prefix_expansion_warnings(searcher, prefixes);
    if (!cut) return std::unexpected(ContentQueryError{ContentQueryFailure::index, cut.error().display()});
    *warnings = std::move(*cut);
  }

  std::vector<ContentHit> hits;
  std::unordered_map<std::uint64_t, ContentHit> by_file;
  {
    std::shared_lock lock(core_lock);
    const std::vector<SegmentKeys> keys = open_key_columns(searcher);
    if (request.sort_by == "score") {
      auto collector = textrix::TopDocsCollector::with_limit(request.score_top_k.value_or(kDefaultScoreTopK));
      if (!collector)
        return std::unexpected(ContentQueryError{ContentQueryFailure::request, collector.error().display()});
      auto top = textrix::search(searcher, *query, *collector);
      if (!top) return std::unexpected(ContentQueryError{ContentQueryFailure::index, top.error().display()});
      for (const auto& [score, address] : *top)
        if (auto hit = locate(keys, core, address, score)) hits.push_back(*hit);
    } else if (request.sort_by == "none" || request.sort_by == "file") {
      auto found = textrix::search(searcher, *query, textrix::DocSetCollector());
      if (!found)
        return std::unexpected(ContentQueryError{ContentQueryFailure::index, found.error().display()});
      if (request.sort_by == "none") {
        for (const textrix::DocAddress& address : *found)
          if (auto hit = locate(keys, core, address, 0.0f)) hits.push_back(*hit);
      } else if (name_order) {
        // One entry per file: a later document of the same file replaces the earlier one.
        for (const textrix::DocAddress& address : *found)
          if (auto hit = locate(keys, core, address, 0.0f))
            by_file[(std::uint64_t{hit->drive} << 32) | hit->slot] = *hit;
      }
    }
  }
  if (request.sort_by == "file" && name_order) {
    // Only now is the name search needed: it ran beside the query until here.
    auto order = name_order();
    if (!order) return std::unexpected(std::move(order.error()));
    for (const auto& [drive, slot] : *order) {
      auto it = by_file.find((std::uint64_t{drive} << 32) | slot);
      if (it != by_file.end()) hits.push_back(it->second);
    }
  }
  if (request.sort_asc == by_score) std::reverse(hits.begin(), hits.end());
  return hits;
}

}  // namespace vandrelle::com::content_search
