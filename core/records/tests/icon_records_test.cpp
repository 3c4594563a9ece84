#include "core/records/icon_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/tests/golden.hpp"

namespace vandrelle::records {
namespace {

using testing::Case;
using testing::read_back;

const std::string kFound = R"({"status":"success","data":"iVBO","width":32,"height":16,"format":"png"})";

TEST(IconRecordsTest, ReadsResultLists) {
  const std::vector<Case> cases = {
      {"found", "[" + kFound + "]", "[" + kFound + "]"},
      {"status last", R"([{"data":"iVBO","width":32,"height":16,"format":"png","status":"success"}])",
       "[" + kFound + "]"},
      {"error skips others", R"([{"status":"error","data":"x","message":"no icon","width":-5}])",
       R"([{"status":"error","message":"no icon"}])"},
      {"error array", R"([["error","gone"]])", R"([{"status":"error","message":"gone"}])"},
      {"success array", R"([["success","iVBO",32,16,"png"]])", "[" + kFound + "]"},
      {"success array short", R"([["success","iVBO",32]])",
       "!invalid length 2, expected struct variant IconResult::Success with 4 elements"},
      {"error array short", R"([["error"]])",
       "!invalid length 0, expected struct variant IconResult::Error with 1 element"},
      {"empty array", R"([[]])", "!missing field `status`"},
      {"no format", R"([{"status":"success","data":"x","width":1,"height":1}])", "!missing field `format`"},
      {"no status", R"([{"message":"m"}])", "!missing field `status`"},
      {"status twice", R"([{"status":"error","status":"error","message":"m"}])", "!duplicate field `status`"},
      {"status case", R"([{"status":"Success"}])",
       "!unknown variant `Success`, expected `success` or `error`"},
      {"status not string", R"([{"status":1}])", "!invalid type: integer `1`, expected variant identifier"},
      {"width too large", R"([{"status":"success","data":"x","width":4294967296,"height":1,"format":""}])",
       "!invalid value: integer `4294967296`, expected u32"},
      {"width negative", R"([{"status":"success","data":"x","width":-1,"height":1,"format":""}])",
       "!invalid value: integer `-1`, expected u32"},
      {"width fraction", R"([{"status":"success","data":"x","width":32.0,"height":1,"format":""}])",
       "!invalid type: floating point `32.0`, expected u32"},
      {"scalar", R"(["x"])", "!invalid type: string \"x\", expected internally tagged enum IconResult"},
      {"not a list", R"({})", "!invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_back<std::vector<IconResult>>(c.body, c.want), c.want) << c.name << "\n  body: " << c.body;
  }
}

TEST(IconRecordsTest, ReadsItemKinds) {
  const std::vector<Case> cases = {
      {"three kinds", R"(["file","directory",{"unknown":null}])", R"(["file","directory","unknown"])"},
      {"empty", "[]", "[]"},
      {"other word", R"(["folder"])",
       "!unknown variant `folder`, expected one of `file`, `directory`, `unknown`"},
      {"number", R"([1])", "!expected value"},
      {"not a list", R"("file")", "!invalid type: string \"file\", expected a sequence"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_back<std::vector<IconItemKind>>(c.body, c.want), c.want) << c.name;
}

TEST(IconRecordsTest, ErrorsCarryThePeerReplyPosition) {
  json::Reader r("[\n{\"status\":\"success\",\"data\":\"x\"}]");
  auto v = read_icon_results(r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "missing field `width` at line 2 column 31");
}

}  // namespace
}  // namespace vandrelle::records
