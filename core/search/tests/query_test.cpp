/*
 * Checks how decode_search_query turns a request record into a typed SearchQuery, one aspect at a
 * time. A table pairs an edit of a valid base request with a predicate on the decoded result. One
 * loop applies each edit to a fresh record, so no case sees the changes of another. The two
 * highlight modes are checked directly after the loop.
 */
#include "core/search/query.hpp"

#include <gtest/gtest.h>

#include "core/records/search_request.hpp"

namespace vandrelle::search {
namespace {

// A wildcard search for "rep" by name, sorted by name and ascending. Members not set here keep the
// record's own defaults, and the "defaults" case depends on that.
records::SearchReqJson base_request() {
  records::SearchReqJson r;
  r.mode = "wildcard";
  r.search_content = "rep";
  r.search_by = "name";
  r.sort_by = "name";
  r.sort_asc = true;
  return r;
}

// Each member of the record decodes on its own; texts that name nothing known keep a value of
// their own, so the users can refuse them as before.
TEST(SearchQueryTest, DecodesEveryMember) {
  // The lambdas in the table capture nothing, so they convert to these plain function pointers.
  // `what` is printed when a check fails and is the only hint at which row it was.
  struct Case {
    const char* what;
    void (*edit)(records::SearchReqJson&);
    bool (*check)(const SearchQuery&);
  };
  const Case cases[] = {
      {"defaults", [](records::SearchReqJson&) {},
       [](const SearchQuery& q) {
         // The base request names no match targets and gets the first flag alone. That differs
         // from an empty list, which leaves no target at all in the "no known target" case.
         return q.mode == QueryMode::wildcard && q.text == "rep" && q.target == SearchTarget::name &&
                q.sort == SortKey::name && q.ascending && q.kind == EntryKind::any && !q.path &&
                q.path_syntax == PathSyntax::wildcard && !q.wildcard &&
                q.targets == MatchTargets{true, false, false} && !q.drives && q.extensions.empty();
       }},
      {"regex", [](records::SearchReqJson& r) { r.mode = "regex"; },
       [](const SearchQuery& q) { return q.mode == QueryMode::regex; }},
      {"mode in another case", [](records::SearchReqJson& r) { r.mode = "Wildcard"; },
       [](const SearchQuery& q) { return q.mode == QueryMode::unsupported; }},
      {"full path", [](records::SearchReqJson& r) { r.search_by = "full_path"; },
       [](const SearchQuery& q) { return q.target == SearchTarget::full_path; }},
      {"content target", [](records::SearchReqJson& r) { r.search_by = "content"; },
       [](const SearchQuery& q) { return q.target == SearchTarget::other; }},
      {"sort keys", [](records::SearchReqJson& r) { r.sort_by = "modified"; },
       [](const SearchQuery& q) { return q.sort == SortKey::modified; }},
      {"unknown sort", [](records::SearchReqJson& r) { r.sort_by = "relevance"; },
       [](const SearchQuery& q) { return q.sort == SortKey::other; }},
      {"folders", [](records::SearchReqJson& r) { r.kind = 1; },
       [](const SearchQuery& q) { return q.kind == EntryKind::folders; }},
      {"files with extensions",
       [](records::SearchReqJson& r) {
         r.kind = 2;
         r.ext = std::vector<std::string>{"TXT", "md"};
       },
       [](const SearchQuery& q) {
         // The extensions keep their order and their letter case; "TXT" is not lowered by
         // decoding.
         return q.kind == EntryKind::files && q.extensions == std::vector<std::string>{"TXT", "md"};
       }},
      {"unknown kind", [](records::SearchReqJson& r) { r.kind = 7; },
       [](const SearchQuery& q) { return q.kind == EntryKind::any; }},
      {"bounds",
       [](records::SearchReqJson& r) {
         r.size_left = 5;
         r.modified_right = 9;
       },
       [](const SearchQuery& q) {
         // The two bounds that were not set stay absent instead of turning into 0, which would be
         // a bound of its own.
         return q.size_min == 5u && !q.size_max && !q.modified_min && q.modified_max == 9u;
       }},
      {"regex path",
       [](records::SearchReqJson& r) {
         r.path = "docs$";
         r.path_mode = "regex";
       },
       [](const SearchQuery& q) { return q.path == "docs$" && q.path_syntax == PathSyntax::regex; }},
      {"unknown path syntax", [](records::SearchReqJson& r) { r.path_mode = "glob"; },
       [](const SearchQuery& q) { return q.path_syntax == PathSyntax::other; }},
      {"wildcard options present though all off",
       [](records::SearchReqJson& r) { r.wildcard_param = records::WildcardParam{}; },
       [](const SearchQuery& q) { return q.wildcard == WildcardOptions{} && !q.wildcard->rewrites_text(); }},
      {"text options",
       [](records::SearchReqJson& r) {
         // With two of the six flags set rewrites_text() is true; with all of them off, in the
         // case above, it is false.
         r.wildcard_param = records::WildcardParam{true, false, false, false, true, false};
       },
       [](const SearchQuery& q) { return q.wildcard->match_prefix && q.wildcard->rewrites_text(); }},
      {"pinyin targets",
       [](records::SearchReqJson& r) {
         r.content_plugin = std::vector<std::string>{"pinyin", "pinyin_first_letter", "x"};
       },
       [](const SearchQuery& q) {
         // Naming other targets turns the first flag off, and the unknown "x" neither adds a
         // target nor spoils the two known ones.
         return q.targets == MatchTargets{false, true, true};
       }},
      {"no known target", [](records::SearchReqJson& r) { r.content_plugin = std::vector<std::string>{}; },
       [](const SearchQuery& q) { return !q.targets.any(); }},
      {"drive scope",
       [](records::SearchReqJson& r) {
         r.drive_scope = records::DriveScopeJson{{2, 0}, false};
       },
       [](const SearchQuery& q) {
         // The list is compared in order, so decoding must not sort {2, 0}.
         return q.drives == std::vector<std::uint8_t>{2, 0};
       }},
  };
  for (const Case& c : cases) {
    records::SearchReqJson r = base_request();
    c.edit(r);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure.
    EXPECT_TRUE(c.check(decode_search_query(r))) << c.what;
  }
  EXPECT_EQ(decode_highlight_mode(records::HighlightMode::kLiteral), HighlightMode::literal);
  EXPECT_EQ(decode_highlight_mode(records::HighlightMode::kMatch), HighlightMode::match);
}

}  // namespace
}  // namespace vandrelle::search
