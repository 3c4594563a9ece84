/*
 * Calls the search, page, clear and progress handlers in process, with each request built by hand,
 * and compares the replies as JSON text. One DuplicateState lies behind all four, reached through
 * the shared inputs, so what a search leaves there is what the later page, clear and progress
 * calls see. The start hook runs the job inside the search call or only records it. Conflicts such
 * as a running search are set up by writing to the state directly.
 */
#include "core/com/duplicate/duplicate_routes.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/com/duplicate/messages.hpp"
#include "core/com/duplicate/tests/fixture.hpp"

namespace vandrelle::com::duplicate {
namespace {

using testing::DuplicateTree;

struct Answer {
  std::uint16_t status;
  std::string body;
};

class DuplicateRoutesTest : public ::testing::Test {
 protected:
  DuplicateRoutesTest() {
    // The inputs keep the address of state_ and a lambda that captures this, so a handler made
    // from them is valid only while the fixture lives.
    inputs_.state = &state_;
    // The job runs on the spot, so a reply to the next request sees its results.
    inputs_.start = [this](DuplicateJobInputs job) {
      ++started_;
      // The kept copy shows the filter and parameters as the handler passed them on, which may
      // differ from what the body said.
      last_job_ = job;
      if (run_jobs_) run_duplicate_job(job);
    };
    inputs_.scope_check = [](records::SearchReqJson& f, const ntfs_cache::CoreData& core) {
      // A filter without a scope passes. Otherwise a single index at or past the drive count
      // refuses the whole request.
      if (!f.drive_scope) return true;
      for (auto d : f.drive_scope->drive_indices)
        if (d >= core.drive_count()) return false;
      return true;
    };
  }

  Answer call(const http::Handler& handler, std::string body, std::string type = "application/json") {
    http::HttpRequest request;
    request.method = http::Method::post;
    // An empty type sends no content-type header at all, which is how progress() asks.
    if (!type.empty()) request.headers.set("content-type", std::move(type));
    request.body = std::move(body);
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    // The handler finds the index through the request's states, so it has to be put there before
    // the call.
    context.states.put(http::kCoreDataState, tree_.core());
    handler(context);
    // A status still at 0 means the handler set none; it is read as 200, so tests can compare
    // plain numbers.
    return {reply.status == 0 ? std::uint16_t{200} : reply.status, reply.body()};
  }
  Answer search(std::string body) { return call(duplicate_search_handler(inputs_), std::move(body)); }
  Answer page(std::string body) { return call(duplicate_page_handler(inputs_), std::move(body)); }
  Answer clear(std::string body) { return call(duplicate_clear_handler(inputs_), std::move(body)); }
  Answer progress() { return call(duplicate_progress_handler(inputs_), "", ""); }

  // `filter` is pasted inside the filter object and `extra` after it, at the top level. The fixed
  // fields (sort by name, ascending, kind 0) differ from what the job must receive, so a test can
  // tell a rewritten filter from one passed through.
  static std::string body(std::string_view extra = R"("start":0,"end":49)",
                          std::string_view filter = R"("search_content":"*")") {
    return fmt::format(R"({{"filter":{{"mode":"wildcard",{},"search_by":"name","sort_by":"name",)"
                       R"("case_sensitive":false,"kind":0,"sort_asc":true,"start":0,"end":0}},{}}})",
                       filter, extra);
  }

  DuplicateTree tree_;
  DuplicateState state_;
  DuplicateRouteInputs inputs_;
  int started_ = 0;
  bool run_jobs_ = true;
  DuplicateJobInputs last_job_;
};

// The text goes in unescaped, so it must hold no quotes or backslashes.
std::string error(std::string_view text) { return fmt::format(R"({{"error":"{}"}})", text); }

TEST_F(DuplicateRoutesTest, SearchRefusalsInOrderAndTheirEffects) {
  struct Case {
    const char* label;
    std::string body;
    std::string type;
    std::uint16_t status;
    std::string_view text;
  };
  // 4294967296 is 2^32, the first value 32 bits cannot hold. Start 5 with end 4 is readable as a
  // request, so it fails on its range and not as an invalid request.
  const Case cases[] = {
      {"text/plain", body(), "text/plain", 400, msg::kInvalidRequest},
      {"empty body", "", "application/json", 400, msg::kInvalidRequest},
      {"head_bytes beyond 32 bits", body(R"("head_bytes":4294967296,"start":0,"end":1)"), "application/json",
       400, msg::kInvalidRequest},
      {"negative head_bytes", body(R"("head_bytes":-1,"start":0,"end":1)"), "application/json", 400,
       msg::kInvalidRequest},
      {"missing end", body(R"("start":0)"), "application/json", 400, msg::kInvalidRequest},
      {"trailing data", body() + "x", "application/json", 400, msg::kInvalidRequest},
      {"start above end", body(R"("start":5,"end":4)"), "application/json", 400, msg::kInvalidRange},
      {"drive out of range",
       body(R"("start":0,"end":4)", R"("search_content":"*","drive_scope":{"drive_indices":[7]})"),
       "application/json", 400, msg::kInvalidDriveScope},
  };
  for (const Case& c : cases) {
    // A leftover 100 makes the side effect visible: a refusal for the range or the drive scope
    // must bring the progress back to 0. For an unreadable request the percent is not checked.
    state_.percent = 100;
    const Answer a = call(duplicate_search_handler(inputs_), c.body, c.type);
    EXPECT_EQ(a.status, c.status) << c.label;
    EXPECT_EQ(a.body, error(c.text)) << c.label;
    // A flag left set by a refusal would make the next search fail as already running.
    EXPECT_FALSE(state_.running.load()) << c.label;
    if (c.text != msg::kInvalidRequest) {
      EXPECT_EQ(progress().body,
                R"({"progress":0,"is_running":false,"phase":"idle","files_done":0,"files_total":0,)"
                R"("bytes_done":0,"bytes_total":0,"searched":false})")
          << c.label;
    }
  }
  EXPECT_EQ(started_, 0);

  // The first conflict has no groups and the second has the flag cleared, so each message can have
  // only one cause.
  state_.running = true;
  EXPECT_EQ(search(body()).body, error(msg::kSearchRunning));
  state_.running = false;
  state_.groups.push_back(DuplicateGroup{});
  EXPECT_EQ(search(body()).body, error(msg::kResultsExist));
  EXPECT_EQ(started_, 0);
}

TEST_F(DuplicateRoutesTest, ParametersAndFilterAreNormalised) {
  // Recording without running also keeps the groups empty; otherwise the second search would be
  // refused because results exist.
  run_jobs_ = false;
  struct Case {
    std::string extra;
    DuplicateJobParams want;
  };
  // The wanted values are head_bytes, sample_blocks, sample_threshold and fast_mode. An absent or
  // null field takes its default, so a null head_bytes gives 4096, while an explicit 0 gives 1. Of
  // 1000 sample blocks 64 remain.
  const Case cases[] = {
      {R"("start":0,"end":0)", {4096, 9, 1048576, true}},
      {R"("head_bytes":0,"sample_blocks":0,"sample_threshold":0,"fast_mode":false,"start":0,"end":0)",
       {1, 9, 1048576, false}},
      {R"("head_bytes":null,"sample_blocks":1000,"fast_mode":null,"start":3,"end":3)",
       {4096, 64, 1048576, true}},
  };
  for (const Case& c : cases) {
    // The content is only spaces and U+3000, the ideographic space, which the raw string leaves as
    // an escape for the JSON reader. Such blank content has to reach the job as "*".
    const Answer a = search(body(c.extra, R"("search_content":" \u3000 ")"));
    ASSERT_EQ(a.status, 202) << c.extra << a.body;
    EXPECT_EQ(a.body, R"({"status":"started"})");
    EXPECT_EQ(last_job_.params.head_bytes, c.want.head_bytes) << c.extra;
    EXPECT_EQ(last_job_.params.sample_blocks, c.want.sample_blocks) << c.extra;
    EXPECT_EQ(last_job_.params.sample_threshold, c.want.sample_threshold) << c.extra;
    EXPECT_EQ(last_job_.params.fast_mode, c.want.fast_mode) << c.extra;
    EXPECT_EQ(last_job_.filter.search_content, "*");
    EXPECT_EQ(last_job_.filter.sort_by, "size");
    EXPECT_FALSE(last_job_.filter.sort_asc);
    EXPECT_EQ(last_job_.filter.kind, 2u);
    EXPECT_EQ(last_job_.filter.start, 0u);
    // No job ran to clear the flag, so it is cleared by hand before the next search.
    state_.running = false;
  }
  // The positional form of the seven values.
  const std::string filter = R"({"mode":"wildcard","search_content":"x","search_by":"name","sort_by":"name",)"
                             R"("case_sensitive":false,"kind":0,"sort_asc":true,"start":0,"end":0})";
  // Fields are told apart by place alone: the filter is first and head_bytes second, hence the 7
  // checked below.
  EXPECT_EQ(search("[" + filter + ",7,false,3,5,0,0]").status, 202);
  EXPECT_EQ(last_job_.params.head_bytes, 7u);
}

// The progress reply after a finished job: done, idle, searched; the counts are the last phase's.
void expect_finished(const Answer& a, std::string_view percent) {
  // Only the two ends are compared, because the file and byte counts between them depend on the
  // tree.
  EXPECT_TRUE(
      a.body.starts_with(fmt::format(R"({{"progress":{},"is_running":false,"phase":"idle",)", percent)))
      << a.body;
  EXPECT_TRUE(a.body.ends_with(R"(,"searched":true})")) << a.body;
}

TEST_F(DuplicateRoutesTest, SearchPagesAndClears) {
  // With fast mode off the big files are hashed whole, so the first group must say probable false.
  ASSERT_EQ(search(body(R"("fast_mode":false,"start":0,"end":49)")).status, 202);
  expect_finished(progress(), "100");
  const std::uint64_t groups = state_.groups.size();
  // Groups 0, 1 and 2 are used by index below, and after two are removed some must remain.
  ASSERT_GE(groups, 4u);

  // Both bounds are inclusive, so 0 to 0 returns one group. The unknown member "extra" is ignored.
  const Answer first = page(R"({"start":0,"end":0,"extra":true})");
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.body.starts_with(
      fmt::format(R"({{"total_groups":{},"total_files":{},"start":0,"end":0,"data_len":1,)"
                  R"("data":[{{"group_id":"size:3145728|xxh3:)",
                  groups, state_.total_files)))
      << first.body;
  EXPECT_NE(first.body.find(R"("files":[{"server_name":"","drive_index":0,"file_id":)"), std::string::npos);
  EXPECT_NE(first.body.find(R"(,"probable":false})"), std::string::npos);
  // A window starting one past the last group is no error: end is set to start and the data is
  // empty.
  EXPECT_EQ(
      page(fmt::format("[{},{}]", groups, groups + 5)).body,
      fmt::format(R"({{"total_groups":{0},"total_files":{1},"start":{0},"end":{0},"data_len":0,"data":[]}})",
                  groups, state_.total_files));
  // An end past the last group is cut to it. With 6 groups, 1 to 100 gives end 5 and 5 groups.
  const Answer window = page(R"({"start":1,"end":100})");
  EXPECT_NE(window.body.find(fmt::format(R"("end":{},"data_len":{})", groups - 1, groups - 1)),
            std::string::npos);
  EXPECT_EQ(page(R"({"start":5,"end":4})").body, error(msg::kInvalidRange));
  for (const char* bad : {R"({"start":-1,"end":4})", R"({"start":0.5,"end":4})", R"({"start":0})"})
    EXPECT_EQ(page(bad).body, error(msg::kInvalidRequest)) << bad;
  EXPECT_EQ(call(duplicate_page_handler(inputs_), R"({"start":0,"end":1})", "text/plain").status, 400);

  // Results block a new search until the last group is cleared.
  EXPECT_EQ(search(body()).status, 409);
  // The ids and the remaining file count are taken before the clear, which changes the vector they
  // come from.
  const std::string id0 = state_.groups[0].group_id, id2 = state_.groups[2].group_id;
  const std::uint64_t left = state_.total_files - state_.groups[0].count - state_.groups[2].count;
  const std::string id1 = state_.groups[1].group_id;
  // The repeated id counts once and the unknown one is ignored, so exactly two groups go.
  EXPECT_EQ(clear(fmt::format(R"({{"group_ids":["{}","{}","{}","nope"]}})", id0, id2, id0)).body,
            fmt::format(R"({{"total_groups":{},"total_files":{}}})", groups - 2, left));
  // The remaining groups keep their order: the former second is now first.
  EXPECT_EQ(state_.groups[0].group_id, id1);
  expect_finished(progress(), "100");
  EXPECT_EQ(clear(R"({"group_ids":["nope"]})").body,
            fmt::format(R"({{"total_groups":{},"total_files":{}}})", groups - 2, left));
  EXPECT_EQ(clear(R"({"group_ids":[1]})").body, error(msg::kInvalidRequest));
  // Without group_ids everything is cleared. The percent then returns to 0, but searched stays
  // true.
  EXPECT_EQ(clear("{}").body, R"({"total_groups":0,"total_files":0})");
  expect_finished(progress(), "0");
  EXPECT_EQ(page("[0,0]").body,
            R"({"total_groups":0,"total_files":0,"start":0,"end":0,"data_len":0,"data":[]})");
  EXPECT_EQ(search(body()).status, 202);
}

}  // namespace
}  // namespace vandrelle::com::duplicate
