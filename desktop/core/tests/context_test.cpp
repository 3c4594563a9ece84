// The context-search window's commands and what they stand on: the span matching, the session slot,
// the window inspection with its snapshot OCR, and the wrappers' window steps and counters.
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/ocr/tests/render.hpp"
#include "core/search/highlight/highlighter.hpp"
#include "desktop/core/commands.hpp"
#include "desktop/core/context_session.hpp"
#include "desktop/core/context_text_match.hpp"
#include "desktop/core/flags.hpp"
#include "desktop/core/idle.hpp"
#include "desktop/core/snapshot_ocr.hpp"
#include "desktop/core/window_inspection.hpp"

namespace vandrelle::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::uint32_t> spans(const std::string& query, const std::string& text, bool pinyin = false,
                                 bool initials = false) {
  auto matcher = build_context_text_matcher(query, pinyin, initials);
  if (!matcher) return {};
  return context_text_spans(*matcher, {text}).front();
}

TEST(ContextTextMatchTest, SpansTable) {
  struct Case {
    const char* query;
    std::string text;
    bool pinyin;
    bool initials;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      // Sorted, repeats dropped, folded: AB and ab both mark.
      {"ab  AB ab", "xAbyaB", false, false, {1, 3, 4, 6}},
      {"ab b", "ab", false, false, {0, 2}},     // overlap merges
      {"ab cd", "abcd", false, false, {0, 4}},  // touching merges
      {"aa", "aaa", false, false, {0, 2}},      // one term never overlaps itself
      {"b",
       "\xF0\x9F\x98\x80"
       "b",
       false,
       false,
       {2, 3}},                                                    // a supplementary character counts 2
      {"e", "e\xCC\x81\xCC\x82x", false, false, {0, 3}},           // combining marks extend the span
      {"e", "\xC3\xA9", false, false, {}},                         // é is not e
      {"\xC3\x89", "x\xC3\xA9", false, false, {1, 2}},             // É folds to é
      {"ab", "a\nb", false, false, {}},                            // lines are matched apart
      {"zhong", "\xE4\xB8\xAD\xE6\x96\x87", true, false, {0, 1}},  // 中文 through pinyin
      {"hongw", "\xE4\xB8\xAD\xE6\x96\x87", true, false, {0, 2}},  // part of a spelling marks the character
      {"zhong", "\xE4\xB8\xAD\xE6\x96\x87", false, false, {}},     // only when asked
      {"zw", "\xE4\xB8\xAD\xE6\x96\x87", false, true, {0, 2}},     // initials
      {"zw", "\xE4\xB8\xAD\xE6\x96\x87", true, false, {}},         // pinyin is not initials
      {"zhong", "zhong", true, true, {0, 5}},                      // ASCII text: the plain pass alone
      {"q", "", false, false, {}},
      {"a", std::string(24577, 'a'), false, false, {}},  // over 24,576 bytes
      {"a", std::string(8193, 'a'), false, false, {}},   // over 8,192 units
  };
  for (const Case& c : cases)
    EXPECT_EQ(spans(c.query, c.text, c.pinyin, c.initials), c.want) << c.query << " in " << c.text;

  // At the limits a text is still answered, with at most 256 spans.
  std::string dotted;
  for (int i = 0; i < 4096; ++i) dotted += "a.";
  const auto full = spans("a", dotted);
  EXPECT_EQ(full.size(), 512u);
  EXPECT_EQ(full.back(), 511u);
}

// The general name highlighter over the matcher's terms, the way the matching worked before it
// searched directly: the reference that every answer must equal.
std::vector<std::uint32_t> through_highlighter(const ContextTextMatcher& matcher, const std::string& text) {
  namespace hl = search::highlight;
  hl::Highlighter highlighter;
  for (const std::u32string& term : matcher.terms) {
    hl::TermPattern pattern;
    pattern.segments.emplace_back(term.begin(), term.end());
    highlighter.terms.push_back(std::move(pattern));
  }
  std::vector<hl::Span> found;
  hl::highlight_name(text, highlighter, search::MatchTargets{true, matcher.pinyin, matcher.initials},
                     /*lowercase_plain=*/false, /*lowercase_converted=*/false, std::nullopt,
                     /*ascii_single_pass=*/false, search::HighlightMode::match, hl::TermFilter::kAll, nullptr,
                     found);
  return hl::merge_highlight_spans(text, std::move(found));
}

// The pieces of `list` between bars.
std::vector<std::string> split_at_bars(std::string_view list) {
  std::vector<std::string> out;
  for (std::size_t from = 0; from <= list.size();) {
    const std::size_t bar = std::min(list.find('|', from), list.size());
    out.emplace_back(list.substr(from, bar - from));
    from = bar + 1;
  }
  return out;
}

TEST(ContextTextMatchTest, AgreesWithTheNameHighlighterOnRandomTexts) {
  // Letters with case, characters with a pinyin reading, characters whose fold is not
  // their lower case or that fold alike (Kelvin and k, ohm and omega, the final sigma, İ and ﬁ that
  // map to two characters), supplementary letters with case, combining marks, line breaks; now and
  // then a byte that is not UTF-8 (the highlighter's own path).
  const auto pieces = split_at_bars(
      "a|b|A|B|z|h|o|n|g|w|e|Z|G| |\n|1|.|?|\xE4\xB8\xAD|\xE6\x96\x87|\xE6\x8A\xA5|\xE5\x91\x8A|"
      "\xE5\xB9\xB4|\xE9\x87\x8D|\xE8\xA1\x8C|\xC3\xA9|\xC3\x89|\xC3\x9F|\xE1\xBA\x9E|\xC4\xB0|\xC4\xB1|"
      "\xCE\xA3|\xCF\x83|\xCF\x82|\xC7\x85|\xEF\xAC\x81|\xE2\x84\xAA|\xE2\x84\xA6|\xCF\x89|"
      "\xF0\x90\x90\x80|\xF0\x90\x90\xA8|\xCC\x81|\xF0\x9F\x98\x80|\xE3\x80\x80");
  const auto broken = split_at_bars("\xFF|\xE4\xB8|\x80");
  const auto query_pieces = split_at_bars(
      "a|B|zh|ong|ZHONG|wen|bao|gao|nian|zw|bg|n|g|\xE4\xB8\xAD|\xC3\x89|\xC3\x9F|\xCF\x83|k|\xE2\x84\xA6|"
      "\xF0\x90\x90\x80|e\xCC\x81|1|?");
  const std::uint32_t seed = 20240517;
  std::mt19937 rng(seed);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  for (int round = 0; round < 3000; ++round) {
    std::string query;
    for (std::uint32_t t = 0, terms = 1 + rng() % 3; t < terms; ++t) {
      for (std::uint32_t k = 0, n = 1 + rng() % 3; k < n; ++k) query += pick(query_pieces);
      query += ' ';
    }
    // Now and then a long text of three pieces, so a term's 256 matches and the 256 spans are
    // reached.
    std::string text;
    const bool long_text = rng() % 10 == 0;
    const std::vector<std::string> few = {pick(pieces), pick(pieces), pick(pieces)};
    const std::uint32_t length = long_text ? 600 + rng() % 600 : rng() % 60;
    for (std::uint32_t k = 0; k < length; ++k) text += pick(long_text ? few : pieces);
    if (rng() % 20 == 0) text.insert(rng() % (text.size() + 1), pick(broken));
    const bool pinyin = rng() % 2 == 0;
    const bool initials = rng() % 2 == 0;
    const auto matcher = build_context_text_matcher(query, pinyin, initials);
    ASSERT_TRUE(matcher) << query;
    EXPECT_EQ(context_text_spans(*matcher, {text}).front(), through_highlighter(*matcher, text))
        << "seed " << seed << " round " << round << " query \"" << query << "\" text \"" << text
        << "\" pinyin " << pinyin << " initials " << initials;
    if (HasFailure()) return;
  }
}

TEST(ContextTextMatchTest, QueryWithoutTermsAndManyTextsInOrder) {
  EXPECT_FALSE(build_context_text_matcher(" \t\xE3\x80\x80\n", true, true));  // ideographic space included
  auto matcher = build_context_text_matcher("ab", false, false);
  ASSERT_TRUE(matcher);
  std::vector<std::string> texts;
  for (std::uint32_t i = 0; i < 150; ++i) texts.push_back(std::string(i, 'x') + "ab");
  const auto got = context_text_spans(*matcher, texts);  // above 100: in parallel
  ASSERT_EQ(got.size(), texts.size());
  for (std::uint32_t i = 0; i < 150; ++i) EXPECT_EQ(got[i], (std::vector<std::uint32_t>{i, i + 2})) << i;
}

OcrSnapshot snapshot_of(std::uint32_t w, std::uint32_t h, std::int32_t win_w, std::int32_t win_h) {
  OcrSnapshot s;
  s.width = w;
  s.height = h;
  s.rgb.assign(static_cast<std::size_t>(w) * h * 3, 255);
  s.origin_x = 10;
  s.origin_y = 20;
  s.window_width = win_w;
  s.window_height = win_h;
  return s;
}

SnapshotRegion box(float x0, float y0, float x1, float y1, const char* text = "t") {
  return {text, {x0, y0, x1, y0, x1, y1, x0, y1}, 0.9f};
}

TEST(SnapshotOcrTest, RegionsMapToScreenCoordinates) {
  // A picture twice the window's size: every coordinate halves, then moves by the origin.
  const OcrSnapshot s = snapshot_of(200, 100, 100, 50);
  const auto rows =
      map_ocr_regions({box(0, 0, 41, 11, "\xE4\xB8\xAD"), box(0, 0, 40, 2), box(3, 5, 8, 15)}, s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "ocr-0");
  EXPECT_EQ(rows[0].points[2], 30.5f);
  EXPECT_EQ(rows[0].bounds, (ScreenRect{10, 20, 21, 6}));  // floor of the corner, ceil of 20.5 and 5.5
  EXPECT_EQ(rows[0].search_pinyin, "zhong");
  EXPECT_EQ(rows[0].search_pinyin_initials, "z");
  // Region 1 is one pixel high on screen and dropped; the next keeps its own index.
  EXPECT_EQ(rows[1].id, "ocr-2");
  EXPECT_EQ(rows[1].bounds, (ScreenRect{11, 22, 3, 5}));

  // A picture that reports width 0 is scaled as if it were 1 wide.
  const OcrSnapshot empty = snapshot_of(0, 10, 300, 10);
  EXPECT_EQ(map_ocr_regions({box(0, 0, 1, 5)}, empty).front().bounds, (ScreenRect{10, 20, 300, 5}));
}

class InspectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_inspection_services({});
    clear_window_inspection();
  }
  void TearDown() override {
    set_inspection_services({});
    clear_window_inspection();
  }
  static CapturedInspection captured(const std::string& id, std::optional<OcrSnapshot> snapshot) {
    CapturedInspection c;
    c.session_id = id;
    c.snapshot = std::move(snapshot);
    c.window_bounds = ScreenRect{100, 50, 400, 300};
    ContextElement button;
    button.id = "el-1";
    button.bounds = {110, 60, 80, 20};
    ContextElement line;
    line.id = "el-thin";
    line.bounds = {110, 90, 80, 1};
    c.controls = {button, line};
    return c;
  }
};

TEST_F(InspectionTest, SessionErrorsAndMissingSnapshot) {
  EXPECT_EQ(wait_context_inspection("s1", InspectionKind::ocr).error().message,
            "No active window inspection");
  begin_window_inspection(captured("s1", std::nullopt));
  EXPECT_EQ(wait_context_inspection("s0", InspectionKind::ocr).error().message, "Window inspection expired");
  EXPECT_EQ(wait_context_inspection("s1", InspectionKind::ocr).error().message,
            "The captured OCR snapshot is unavailable.");
  const auto again = wait_context_inspection("s1", InspectionKind::ocr);
  ASSERT_TRUE(again);
  EXPECT_EQ(
      to_json(*again),
      json::parse(
          R"({"kind":"ocr","status":"failed","rows":[],"message":"The captured OCR snapshot is unavailable."})"));
}

TEST_F(InspectionTest, OcrStartsOnceAndALateResultStillLands) {
  std::atomic<int> starts{0};
  InspectionServices services;
  services.start_ocr = [&](OcrSnapshot) -> std::expected<void, DesktopError> {
    ++starts;
    return {};
  };
  set_inspection_services(services);
  begin_window_inspection(captured("s1", snapshot_of(4, 4, 4, 4)));
  // Nobody answers within the wait: the part fails with the time-out text.
  const auto first = wait_context_inspection("s1", InspectionKind::ocr, 150ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, InspectionStatus::failed);
  EXPECT_EQ(first->message, "OCR timed out.");
  // The result that comes afterwards still updates the same session's part; another session's
  // result is thrown away.
  ContextText row;
  row.id = "ocr-0";
  store_ocr_result("s0", std::vector<ContextText>{row, row});
  store_ocr_result("s1", std::vector<ContextText>{row});
  const auto second = wait_context_inspection("s1", InspectionKind::ocr, 150ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, InspectionStatus::ready);
  EXPECT_EQ(second->texts.size(), 1u);
  EXPECT_EQ(starts, 1);
}

// The window's pixels may come after its session was published: an OCR request made meanwhile
// waits for them and recognises them; a session's pixels never reach another session.
TEST_F(InspectionTest, ASnapshotTakenAfterTheSessionBeganIsWaitedFor) {
  std::atomic<int> starts{0};
  InspectionServices services;
  services.start_ocr = [&](OcrSnapshot shot) -> std::expected<void, DesktopError> {
    ++starts;
    store_ocr_result(shot.session_id, std::vector<ContextText>{});
    return {};
  };
  set_inspection_services(services);
  CapturedInspection pending = captured("s1", std::nullopt);
  pending.snapshot_pending = true;
  begin_window_inspection(pending);
  attach_inspection_snapshot("s0", snapshot_of(4, 4, 4, 4));
  std::thread later([] {
    std::this_thread::sleep_for(100ms);
    attach_inspection_snapshot("s1", snapshot_of(4, 4, 4, 4));
  });
  const auto part = wait_context_inspection("s1", InspectionKind::ocr, 20s);
  later.join();
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(part->status, InspectionStatus::ready);
  EXPECT_EQ(starts, 1);

  // Pixels that could not be taken are told as a missing snapshot, as without a pending one.
  begin_window_inspection(pending);
  attach_inspection_snapshot("s1", std::nullopt);
  EXPECT_EQ(wait_context_inspection("s1", InspectionKind::ocr).error().message,
            "The captured OCR snapshot is unavailable.");
}

TEST_F(InspectionTest, WaitersWakeWhenTheResultArrives) {
  begin_window_inspection(captured("s1", std::nullopt));
  std::thread later([] {
    std::this_thread::sleep_for(100ms);
    store_controls_result("s1", InspectionStatus::ready, {}, std::nullopt);
  });
  const auto part = wait_context_inspection("s1", InspectionKind::controls, 20s);
  later.join();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, InspectionStatus::ready);
}

TEST_F(InspectionTest, SnapshotOfAStaleSessionStoresNothing) {
  begin_window_inspection(captured("new", std::nullopt));
  OcrSnapshot old = snapshot_of(0, 0, 10, 10);
  old.session_id = "old";
  ocr_context_snapshot(std::move(old));
  store_controls_result("new", InspectionStatus::ready, {}, std::nullopt);
  // The OCR part of "new" was never touched: asking for it now fails on the missing snapshot.
  EXPECT_EQ(wait_context_inspection("new", InspectionKind::ocr).error().message,
            "The captured OCR snapshot is unavailable.");
}

TEST_F(InspectionTest, RecognisesTextOfASnapshotInScreenCoordinates) {
  const ocr::RgbImage page = ocr::testing::render_lines({"Invoice 4711"}, {.width = 400, .height = 100});
  OcrSnapshot s;
  s.width = page.width;
  s.height = page.height;
  s.rgb = page.pixels;
  s.origin_x = 700;
  s.origin_y = 300;
  s.window_width = 400;
  s.window_height = 100;
  begin_window_inspection(captured("s1", std::move(s)));
  const auto part = wait_context_inspection("s1", InspectionKind::ocr);
  ASSERT_TRUE(part) << part.error().message;
  ASSERT_EQ(part->status, InspectionStatus::ready) << part->message.value_or("");
  ASSERT_FALSE(part->texts.empty());
  const ContextText& row = part->texts.front();
  EXPECT_NE(row.text.find("4711"), std::string::npos) << row.text;
  EXPECT_GE(row.bounds.x, 700);
  EXPECT_GE(row.bounds.y, 300);
  EXPECT_LE(row.bounds.x + row.bounds.width, 1100);
  EXPECT_LE(row.bounds.y + row.bounds.height, 400);
}

TEST_F(InspectionTest, HighlightsFollowTheWindowAndOnlyTheNewestDraws) {
  std::vector<ScreenRect> drawn;
  std::optional<ScreenRect> window_now = ScreenRect{130, 70, 400, 300};  // moved by 30, 20
  InspectionServices services;
  services.draw_highlight = [&](const ScreenRect& r) -> std::expected<void, DesktopError> {
    drawn.push_back(r);
    return {};
  };
  services.target_window_bounds = [&](const std::string&) { return window_now; };
  set_inspection_services(services);
  begin_window_inspection(captured("s1", std::nullopt));
  ContextText row;
  row.id = "ocr-3";
  row.bounds = {120, 80, 50, 10};
  store_ocr_result("s1", std::vector<ContextText>{row});

  ASSERT_TRUE(highlight_inspected_ocr_region("s1", "ocr-3", true));
  ASSERT_TRUE(highlight_inspected_element("s1", "window", true));
  ASSERT_TRUE(highlight_inspected_element("s1", "el-1", false));
  EXPECT_EQ(drawn, (std::vector<ScreenRect>{{150, 100, 50, 10}, {130, 70, 400, 300}, {110, 60, 80, 20}}));

  EXPECT_EQ(highlight_inspected_ocr_region("s1", "ocr-9", true).error().message,
            "OCR region is no longer available");
  EXPECT_EQ(highlight_inspected_element("s1", "el-9", true).error().message,
            "UI element is no longer available");
  EXPECT_EQ(highlight_inspected_element("s1", "el-thin", true).error().message,
            "This component has no current screen position.");
  EXPECT_EQ(highlight_inspected_element("s2", "el-1", true).error().message, "Window inspection expired");
  window_now = ScreenRect{130, 70, 401, 300};
  EXPECT_EQ(highlight_inspected_ocr_region("s1", "ocr-3", true).error().message,
            "The window was resized; press Alt+Q again to refresh OCR before locating text");

  // A request that starts while an older one is finding its rectangle: only the newer one draws.
  drawn.clear();
  bool nested = false;
  services.find_scope_element = [](const std::string&,
                                   const std::string& item) -> std::optional<ContextElement> {
    if (item == "scope-control-9") return std::nullopt;
    ContextElement scope_row;
    scope_row.id = item;
    return scope_row;
  };
  services.element_bounds = [&](const std::string& session,
                                const ContextElement&) -> std::expected<ScreenRect, DesktopError> {
    if (!nested) {
      nested = true;
      EXPECT_TRUE(highlight_inspected_element(session, "scope-control-2", true));
      return ScreenRect{1, 1, 10, 10};
    }
    return ScreenRect{2, 2, 20, 20};
  };
  set_inspection_services(services);
  EXPECT_TRUE(highlight_inspected_element("s1", "scope-control-1", true));
  EXPECT_EQ(drawn, (std::vector<ScreenRect>{{2, 2, 20, 20}}));

  // Why a control cannot be found again reaches the page; a scope row the scopes never held is gone.
  drawn.clear();
  std::vector<std::string> asked;
  services.element_bounds = [&](const std::string&,
                                const ContextElement& e) -> std::expected<ScreenRect, DesktopError> {
    asked.push_back(e.id);
    return desktop_failure(DesktopError::Kind::failed,
                           std::string("The original component has changed; press Alt+Q again"));
  };
  set_inspection_services(services);
  EXPECT_EQ(highlight_inspected_element("s1", "el-1", true).error().message,
            "The original component has changed; press Alt+Q again");
  EXPECT_EQ(highlight_inspected_element("s1", "scope-control-4", true).error().message,
            "The original component has changed; press Alt+Q again");
  EXPECT_EQ(highlight_inspected_element("s1", "scope-control-9", true).error().message,
            "UI element is no longer available");
  EXPECT_EQ(asked, (std::vector<std::string>{"el-1", "scope-control-4"}));
  EXPECT_TRUE(drawn.empty());
}

ContextSession session(const std::string& id, ContextSessionMode mode) {
  ContextSession s;
  s.session_id = id;
  s.mode = mode;
  s.scope_path = " /home/u/docs ";
  s.open_paths = {"/home/u/pics", "  ", "/home/u/docs", "/home/u/pics"};
  return s;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_context_sessions();
    set_context_session_services({});
  }
  void TearDown() override {
    reset_context_sessions();
    set_context_session_services({});
  }
};

TEST_F(SessionTest, SlotAndPendingEntry) {
  EXPECT_EQ(get_context_session("a").error().message, "No active context session");
  store_context_session(session("a", ContextSessionMode::dialog_search), "contextsearch");
  EXPECT_EQ(get_context_session("b").error().message, "Context session expired");
  EXPECT_EQ(get_context_session("a")->session_id, "a");
  EXPECT_FALSE(*take_pending_context_session("main", std::nullopt));
  EXPECT_FALSE(*take_pending_context_session("contextsearch", "b"));
  EXPECT_EQ((*take_pending_context_session("contextsearch", "a"))->session_id, "a");
  EXPECT_FALSE(*take_pending_context_session("contextsearch", std::nullopt)) << "taken once";
  // A pending entry whose session was replaced answers none.
  store_context_session(session("c", ContextSessionMode::search), "contextsearch");
  store_context_session(session("d", ContextSessionMode::search), std::nullopt);
  EXPECT_FALSE(*take_pending_context_session("contextsearch", std::nullopt));
}

TEST_F(SessionTest, OpenFoldersStoredOrReadAnew) {
  store_context_session(session("a", ContextSessionMode::dialog_search), std::nullopt);
  auto stored = list_open_folders_for_session("a", false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(
      to_json(*stored),
      json::parse(
          R"({"session_id":"a","rows":[{"path":"/home/u/docs","search_pinyin":"/home/u/docs","search_pinyin_initials":"/home/u/docs"},)"
          R"({"path":"/home/u/pics","search_pinyin":"/home/u/pics","search_pinyin_initials":"/home/u/pics"}],"message":null})"));
  EXPECT_EQ(list_open_folders_for_session("a", true).error().message, "File dialog worker is unavailable");
  ContextSessionServices services;
  services.read_open_folders = [] { return OpenFolderRead{{"/srv", "/home/u/docs"}, "2 windows"}; };
  set_context_session_services(services);
  auto fresh = list_open_folders_for_session("a", true);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->rows.size(), 2u);
  EXPECT_EQ(fresh->rows[1].path, "/srv");
  EXPECT_EQ(fresh->message, "2 windows");
}

TEST_F(SessionTest, SwitchAndSelectionEndTheSessionAsAsked) {
  base::testing::TempDir dir;
  std::vector<std::pair<std::uint64_t, std::string>> navigated;
  ContextSessionServices services;
  services.navigate_dialog = [&](std::uint64_t target,
                                 const std::string& path) -> std::expected<void, DesktopError> {
    navigated.emplace_back(target, path);
    return {};
  };
  set_context_session_services(services);
  ContextSession s = session("a", ContextSessionMode::dialog_search);
  s.open_paths = {dir.path().string()};

  const ContextTarget dialog = FileDialogContextTarget{7};
  store_context_session(s, std::nullopt, dialog);
  EXPECT_EQ(switch_session_dialog_path("a", "/elsewhere", false).error().message,
            "Target path is not part of the current context session");
  EXPECT_TRUE(get_context_session("a")) << "a refused switch keeps the session";
  EXPECT_EQ(apply_session_selection("a", (dir.path() / "gone").string(), false, true).error().message,
            "The selected path no longer exists or is not valid.");

  struct Case {
    bool confirm, keep_open, ends;
  };
  for (const Case c : {Case{true, true, true}, Case{false, false, true}, Case{false, true, false}}) {
    store_context_session(s, std::nullopt, dialog);
    ASSERT_TRUE(apply_session_selection("a", dir.path().string(), c.confirm, c.keep_open));
    EXPECT_EQ(!get_context_session("a"), c.ends) << c.confirm << c.keep_open;
  }
  store_context_session(s, std::nullopt, dialog);
  ASSERT_TRUE(switch_session_dialog_path("a", dir.path().string(), false));
  EXPECT_EQ(get_context_session("a").error().message, "No active context session");
  EXPECT_EQ(navigated.size(), 4u);
  EXPECT_EQ(navigated.front().first, 7u);

  s.mode = ContextSessionMode::search;
  store_context_session(s, std::nullopt);
  EXPECT_EQ(apply_session_selection("a", dir.path().string(), true, true).error().message,
            "Current context session does not support dialog selection");
  EXPECT_EQ(switch_session_dialog_path("a", dir.path().string(), true).error().message,
            "Current context session does not support path switching");
}

TEST_F(SessionTest, ItemActionsFallBackOrPassThrough) {
  base::testing::TempDir dir;
  const std::string file = (dir.path() / "f.txt").string();
  std::ofstream(file) << "x";
  std::vector<std::pair<std::string, bool>> opened;
  ContextSessionServices services;
  services.open_with_file_manager = [&](const ContextCapture&, const std::string& path,
                                        bool reveal) -> std::expected<bool, DesktopError> {
    opened.emplace_back(path, reveal);
    return path.ends_with("f.txt");
  };
  set_context_session_services(services);
  EXPECT_EQ(
      dispatch_context_item_action("a", (dir.path() / "missing").string(), false, ContextItemAction::open)
          .error()
          .message,
      "Target file does not exist");
  EXPECT_EQ(dispatch_context_item_action("a", file, true, ContextItemAction::open).error().message,
            "Target folder does not exist");
  EXPECT_EQ(dispatch_context_item_action("a", "  ", true, ContextItemAction::open).error().message,
            "Target path is empty");
  EXPECT_FALSE(*dispatch_context_item_action("a", file, false, ContextItemAction::open));  // no session
  store_context_session(session("a", ContextSessionMode::search), std::nullopt);
  EXPECT_FALSE(*dispatch_context_item_action("b", file, false, ContextItemAction::locate));  // mismatch
  EXPECT_TRUE(*dispatch_context_item_action("a", " " + file + " ", false, ContextItemAction::open));
  EXPECT_FALSE(*dispatch_context_item_action("a", dir.path().string(), true, ContextItemAction::open));
  EXPECT_EQ(opened, (std::vector<std::pair<std::string, bool>>{{file, true}, {dir.path().string(), false}}));
}

TEST_F(SessionTest, RecordTextKeepsKeyOrderNullsAndOmission) {
  ContextSession dialog;
  dialog.session_id = "3";
  dialog.mode = ContextSessionMode::dialog_search;
  dialog.title = std::string(kDialogSessionTitle);
  dialog.open_paths = {"/tmp/x", "/home/u/\"q\""};
  dialog.source_app = "gedit";
  dialog.switch_supported = true;
  EXPECT_EQ(
      write_context_session_json(dialog),
      R"({"session_id":"3","mode":"dialog_search","title":"Dialog Search","scope_path":null,)"
      R"("open_paths":["/tmp/x","/home/u/\"q\""],"message":null,"source_app":"gedit","switch_supported":true})");
  ContextSession bare;
  bare.action_token = "t";
  bare.mode = ContextSessionMode::switch_paths;
  EXPECT_EQ(write_context_session_json(bare),
            R"({"session_id":"","action_token":"t","mode":"switch_paths","title":"","scope_path":null,)"
            R"("open_paths":[],"message":null,"source_app":null,"switch_supported":false})");
  EXPECT_EQ(to_json(bare), json::parse(write_context_session_json(bare)));
  EXPECT_FALSE(to_json(dialog).contains("action_token"));
}

TEST_F(SessionTest, StoredCapturesAreNumberedAndPendingOnce) {
  ContextCapture capture;
  capture.session.mode = ContextSessionMode::search;
  capture.session.scope_path = "/home/u/docs/";
  capture.target = FileManagerContextTarget{std::nullopt, FileManagerKind::nautilus};
  auto first = store_context_capture(capture);
  auto second = store_context_capture(capture);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::stoull(second->session_id), std::stoull(first->session_id) + 1);
  EXPECT_EQ(get_context_session(first->session_id).error().message, "Context session expired");
  EXPECT_EQ(*get_context_session(second->session_id), *second);
  EXPECT_FALSE(*take_pending_context_session("contextsearch", first->session_id))
      << "another id stays pending";
  EXPECT_EQ(**take_pending_context_session("contextsearch", std::nullopt), *second);
  EXPECT_FALSE(*take_pending_context_session("contextsearch", std::nullopt));
  // The scope folder heads the folder list once, without its trailing slash.
  ContextSessionServices services;
  services.read_open_folders = [] { return OpenFolderRead{{"/home/u/docs", " /srv "}, std::nullopt}; };
  set_context_session_services(services);
  auto rows = list_open_folders_for_session(second->session_id, false);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0].path, "/home/u/docs");
  EXPECT_EQ(rows->rows[1].path, "/srv");
}

TEST_F(SessionTest, PathNormalisationAndSwitchMatching) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case c : {Case{"/", "/"}, Case{"///", ""}, Case{"/a/b//", "/a/b"}, Case{"/a\\\\", "/a"},
                       Case{"", ""}, Case{"/a/./", "/a/."}})
    EXPECT_EQ(normalize_context_path(c.in), c.out) << c.in;

  base::testing::TempDir dir;
  std::vector<std::string> navigated;
  ContextSessionServices services;
  services.navigate_dialog = [&](std::uint64_t,
                                 const std::string& path) -> std::expected<void, DesktopError> {
    navigated.push_back(path);
    return {};
  };
  set_context_session_services(services);
  ContextSession s;
  s.session_id = "a";
  s.mode = ContextSessionMode::dialog_search;
  s.open_paths = {dir.path().string()};
  store_context_session(s, std::nullopt, FileDialogContextTarget{1});
  ASSERT_TRUE(switch_session_dialog_path("a", dir.path().string() + "//", true));
  EXPECT_EQ(navigated, std::vector<std::string>{dir.path().string()});
  // A folder that exists but is not one of the dialog's folders is refused before any driving.
  EXPECT_EQ(switch_session_dialog_path("a", "/tmp", true).error().message,
            "Target path is not part of the current context session");
  // A file URI is accepted as the dialog's target.
  ASSERT_TRUE(apply_session_selection("a", "file://" + dir.path().string(), false, true));
  EXPECT_EQ(navigated.back(), dir.path().string());
  store_context_session(s, std::nullopt);
  EXPECT_EQ(apply_session_selection("a", dir.path().string(), true, false).error().message,
            "No dialog target is attached to this session");
}

TEST(FileManagerCommandTest, OnlyAnUncleanEndIsLogged) {
  struct Case {
    const char* script;
    const char* logged;  // null: nothing
  };
  const Case cases[] = {{"exit 0", nullptr},
                        {"exit 3", "exited with status exit status: 3"},
                        {"kill -9 $$", "exited with status signal: 9"}};
  for (const Case& c : cases) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sh", "sh", "-c", c.script, nullptr);
      ::_exit(127);
    }
    ::testing::internal::CaptureStderr();
    wait_file_manager_command(child, "open_context_item(file)", "nemo");
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.logged) {
      EXPECT_EQ(err, "") << c.script;
    } else {
      EXPECT_NE(err.find("Linux file manager command label=open_context_item(file) bin=nemo "),
                std::string::npos);
      EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    }
  }
  ::testing::internal::CaptureStderr();
  wait_file_manager_command(1, "x", "y");  // not our child
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("wait failed: "), std::string::npos);
}

// A host whose windows are both there; work and main-thread jobs run in place unless `drop_jobs`.
class TaskHost : public CommandHost {
 public:
  bool window_exists(std::string_view label) override {
    return label == "main" || (label == "contextsearch" && context_exists);
  }
  void set_always_on_top(std::string_view, bool) override {}
  std::expected<void, DesktopError> hide_window(std::string_view label, std::string_view reason) override {
    events.push_back(fmt::format("hide {} ({})", label, reason));
    return {};
  }
  void deliver_main_action(const PendingMainWindowAction&) override {}
  void request_exit() override {}
  std::expected<void, DesktopError> initialize_context_window_geometry(
      bool, const std::optional<LegacyContextSizes>&) override {
    return {};
  }
  void set_context_window_layout_mode(bool) override {}
  bool suspend_when_hidden() override { return false; }
  std::uint16_t local_port() override { return 1; }
  void schedule_main_release(std::uint64_t, Checkpoint) override {}
  void restore_after_context_operation(std::optional<std::string> label, bool on_top) override {
    events.push_back(fmt::format("restore {} {}", label.value_or("none"), on_top));
  }
  void present_window(std::string_view label) override { events.push_back(fmt::format("present {}", label)); }
  void present_window_after(std::string_view label, unsigned ms) override {
    events.push_back(fmt::format("present {} after {}", label, ms));
  }
  void post_to_main(std::function<void()> job) override {
    if (!drop_jobs) job();
  }

  bool context_exists = true;
  bool drop_jobs = false;
  std::vector<std::string> events;
};

std::optional<CommandAnswer> run(TaskHost& host, const std::string& name, const json& args) {
  std::optional<CommandAnswer> answer;
  const CommandCall call{name, &args, "contextsearch", ""};
  EXPECT_TRUE(dispatch_task_command(call, host, [&](CommandAnswer a) { answer = std::move(a); })) << name;
  return answer;
}

class ContextCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_context_sessions();
    set_context_session_services({});
    set_inspection_services({});
    clear_window_inspection();
    g_main_window_hidden_by_user = false;
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ContextCommandTest, HighlightTextsAnswersSpansPerText) {
  TaskHost host;
  EXPECT_EQ(run(host, "highlight_context_texts",
                {{"query", "ab AB ab"}, {"pinyin", false}, {"initials", false}, {"texts", {"xAbyaB"}}})
                ->value(),
            json::parse("[[1,3,4,6]]"));
  EXPECT_EQ(run(host, "highlight_context_texts",
                {{"query", "  "}, {"pinyin", true}, {"initials", true}, {"texts", {"a", "b"}}})
                ->value(),
            json::parse("[[],[]]"));
  EXPECT_EQ(run(host, "highlight_context_texts", {{"query", "a"}, {"pinyin", 1}})->error().message,
            "invalid args `pinyin` for command `highlight_context_texts`: invalid type: number `1`, expected "
            "a boolean");
}

TEST_F(ContextCommandTest, WithoutASessionEveryCommandAnswersTheEmptySlot) {
  TaskHost host;
  struct Case {
    const char* name;
    json args;
    std::string want;  // an error text, or the JSON answer
  };
  const Case cases[] = {
      {"get_context_session", {{"session_id", "s"}}, "No active context session"},
      {"take_pending_context_session", {{"window_label", "contextsearch"}}, "null"},
      {"list_context_open_folders", {{"session_id", "s"}, {"refresh", false}}, "No active context session"},
      {"get_context_inspection", {{"session_id", "s"}, {"kind", "ocr"}}, "No active window inspection"},
      {"get_context_control_scope", {{"session_id", "s"}}, "No active window inspection"},
      {"focus_context_element",
       {{"session_id", "s"}, {"item_id", "e"}, {"keep_open", true}},
       "No active window inspection"},
      {"highlight_context_element",
       {{"session_id", "s"}, {"item_id", "window"}, {"keep_open", true}},
       "No active window inspection"},
      {"highlight_context_ocr_region",
       {{"session_id", "s"}, {"item_id", "ocr-0"}, {"keep_open", true}},
       "No active window inspection"},
      {"switch_context_path",
       {{"session_id", "s"}, {"path", "/"}, {"keep_open", true}},
       "No active context session"},
      {"apply_context_selection",
       {{"session_id", "s"}, {"path", "/"}, {"is_folder", true}, {"confirm", false}, {"keep_open", true}},
       "No active context session"},
      {"open_context_item", {{"session_id", "s"}, {"path", "/"}, {"is_folder", true}}, "false"},
      {"locate_context_item", {{"session_id", "s"}, {"path", "/"}, {"is_folder", true}}, "false"},
  };
  for (const Case& c : cases) {
    const auto answer = run(host, c.name, c.args);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer ? answer->value().dump() : answer->error().message, c.want) << c.name;
  }
  EXPECT_TRUE(host.events.empty()) << "keep_open leaves the windows alone";
  EXPECT_EQ(run(host, "get_context_inspection", {{"session_id", "s"}, {"kind", "pixels"}})->error().message,
            "invalid args `kind` for command `get_context_inspection`: unknown variant `pixels`, expected "
            "`controls` or `ocr`");
}

TEST_F(ContextCommandTest, HiddenWindowComesBackOnlyOnErrorAndWorkerFailuresAreNamed) {
  CapturedInspection captured;
  captured.session_id = "s";
  begin_window_inspection(captured);
  std::uint64_t in_flight_during = 0;
  bool focus_fails = false;
  InspectionServices services;
  services.focus_element = [&](const std::string&,
                               const ContextElement&) -> std::expected<void, DesktopError> {
    in_flight_during = idle_state().context_operations_in_flight.load();
    if (focus_fails)
      return desktop_failure(DesktopError::Kind::not_found, std::string("UI element is no longer available"));
    return {};
  };
  services.element_bounds = [](const std::string&,
                               const ContextElement&) -> std::expected<ScreenRect, DesktopError> {
    throw std::runtime_error("bus gone");
  };
  services.control_scope_rows = [](const std::string&,
                                   const std::optional<std::string>&) -> std::expected<json, DesktopError> {
    throw std::runtime_error("bus gone");
  };
  set_inspection_services(services);
  ContextElement element;
  element.id = "e";
  store_controls_result("s", InspectionStatus::ready, {element}, std::nullopt);

  TaskHost host;
  const json focus{{"session_id", "s"}, {"item_id", "e"}, {"keep_open", false}};
  EXPECT_EQ(run(host, "focus_context_element", focus)->value(), json(nullptr));
  EXPECT_EQ(in_flight_during, 1u);
  EXPECT_EQ(host.events, (std::vector<std::string>{"hide contextsearch (focus context element)"}));
  host.events.clear();
  focus_fails = true;
  EXPECT_EQ(run(host, "focus_context_element", focus)->error().message, "UI element is no longer available");
  EXPECT_EQ(host.events, (std::vector<std::string>{"hide contextsearch (focus context element)",
                                                   "restore contextsearch false"}));
  EXPECT_EQ(idle_state().context_operations_in_flight.load(), 0u);

  EXPECT_EQ(
      run(host, "highlight_context_element", {{"session_id", "s"}, {"item_id", "e"}, {"keep_open", true}})
          ->error()
          .message,
      "Component locator stopped: bus gone");
  EXPECT_EQ(
      run(host, "get_context_control_scope", {{"session_id", "s"}, {"scope_id", nullptr}})->error().message,
      "Control scope task failed: bus gone");
}

TEST_F(ContextCommandTest, SelectionWithoutContextWindowHidesMainAndPresentsItAgainOnError) {
  store_context_session(session("a", ContextSessionMode::dialog_search), std::nullopt);
  TaskHost host;
  host.context_exists = false;
  const json args{
      {"session_id", "a"}, {"path", "/"}, {"is_folder", true}, {"confirm", true}, {"keep_open", false}};
  EXPECT_EQ(run(host, "apply_context_selection", args)->error().message,
            "No dialog target is attached to this session");
  EXPECT_TRUE(g_main_window_hidden_by_user);
  EXPECT_EQ(host.events,
            (std::vector<std::string>{"hide main (apply context selection)", "restore main false",
                                      "present main", "present main after 80", "present main after 220"}));
}

TEST_F(ContextCommandTest, AnAbandonedCommandStillLeavesTheCounter) {
  TaskHost host;
  host.drop_jobs = true;  // the event loop is gone: the answer is never delivered
  bool answered = false;
  const json args{{"session_id", "s"}, {"path", "/"}, {"keep_open", true}};
  const CommandCall call{"switch_context_path", &args, "contextsearch", ""};
  ASSERT_TRUE(dispatch_task_command(call, host, [&](CommandAnswer) { answered = true; }));
  EXPECT_FALSE(answered);
  EXPECT_EQ(idle_state().context_operations_in_flight.load(), 0u);
}

}  // namespace
}  // namespace vandrelle::desktop
