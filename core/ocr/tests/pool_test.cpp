// The engine pool with real engines: a busy engine makes the next call build another rather than
// wait, one slot serves concurrent calls one after another, and many calls on few slots all answer.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/ocr/ocr.hpp"
#include "core/ocr/tests/render.hpp"

namespace vandrelle::ocr {
namespace {

using testing::render_lines;
using testing::view_of;

// A page that takes the engine a while: many lines.
RgbImage long_page() {
  // The numbers run from 1000 to 1023, so the 24 lines all differ.
  std::vector<std::string> lines;
  for (int i = 0; i < 24; ++i)
    lines.push_back("Ledger entry " + std::to_string(1000 + i) + " settled in full");
  // All 24 lines fit the height: the first baseline is at 40 + 28 = 68 px and each next one 28 *
  // 1.7 = 47.6 px lower, so the last is near 1163 of 1300.
  return render_lines(lines, {.width = 1000, .height = 1300, .font_px = 28, .line_spacing = 1.7});
}

// Waits (bounded, generously for a loaded machine) until `done` holds.
template <typename Predicate>
bool eventually(Predicate done) {
  // 6000 sleeps of 10 ms bound the wait at about a minute, plus the time `done` itself takes.
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Asked once more after the loop, so a condition that came true during the last sleep still
  // counts; `done` must therefore bear repeated calls.
  return done();
}

TEST(EnginePoolTest, BusyEngineMakesTheNextCallBuildAnother) {
  base::set_log_hook({});
  EnginePool pool(2);
  const RgbImage slow = long_page();
  const RgbImage quick = render_lines({"Second 2222"});
  std::expected<std::vector<OcrRegion>, OcrError> first;
  std::thread runner([&] { first = pool.ocr_image(view_of(slow)); });
  // The second call may start only once the first is counted as running. Otherwise the quick page
  // could go first and the two calls need not overlap.
  ASSERT_TRUE(eventually([&] { return pool.calls_running() == 1; }));
  auto second = pool.ocr_image(view_of(quick));
  const std::size_t built_while_busy = pool.engines_built();
  runner.join();
  // Put back before the assertions below, because a failing ASSERT leaves the test at once.
  base::reset_log_hook();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at(0).text, "Second 2222");
  EXPECT_EQ(built_while_busy, 2u);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 24u);
}

TEST(EnginePoolTest, OneSlotServesConcurrentCallsInTurn) {
  base::set_log_hook({});
  EnginePool pool(1);
  const RgbImage a = render_lines({"Alpha 1111"}), b = render_lines({"Bravo 3333"});
  std::string text_a, text_b;
  std::thread one([&] { text_a = pool.ocr_image(view_of(a)).value().at(0).text; });
  std::thread two([&] { text_b = pool.ocr_image(view_of(b)).value().at(0).text; });
  // The joins order each thread's write to its string before the reads below, so the strings need
  // no lock.
  one.join();
  two.join();
  base::reset_log_hook();
  EXPECT_EQ(text_a, "Alpha 1111");
  EXPECT_EQ(text_b, "Bravo 3333");
  EXPECT_EQ(pool.engines_built(), 1u);
}

TEST(EnginePoolTest, SixteenCallsOnFourSlotsAllAnswer) {
  base::set_log_hook({});
  EnginePool pool(4);
  std::vector<RgbImage> pictures;
  for (int i = 0; i < 16; ++i) pictures.push_back(render_lines({"Call " + std::to_string(4000 + i)}));
  std::vector<std::string> texts(16);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop goes on changing it. `texts` already has its 16
  // elements and each thread writes only its own, so they share no string.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      auto regions = pool.ocr_image(view_of(pictures[i]));
      // A failed or empty answer leaves the text empty, which then fails the comparison for that
      // call on the main thread.
      if (regions && !regions->empty()) texts[i] = regions->front().text;
    });
  for (auto& t : threads) t.join();
  base::reset_log_hook();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(texts[i], "Call " + std::to_string(4000 + i));
  // How many calls overlap depends on scheduling, so only the bounds are fixed: at least one
  // engine, and no more than the slots.
  EXPECT_LE(pool.engines_built(), 4u);
  EXPECT_GE(pool.engines_built(), 1u);
  EXPECT_EQ(pool.calls_running(), 0u);
}

TEST(EnginePoolTest, SerializeVariableMakesEveryReadRunAlone) {
  ::setenv("VANDRELLE_MNN_SERIALIZE", "1", 1);
  base::set_log_hook({});
  EnginePool first(2), second(2);
  const RgbImage slow = long_page();
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  // Each pool gets two calls for its two slots, so slots alone would let all four run at once.
  for (EnginePool* pool : {&first, &first, &second, &second})
    threads.emplace_back([&, pool] { answered += pool->ocr_image(view_of(slow)).has_value() ? 1 : 0; });
  for (auto& t : threads) t.join();
  base::reset_log_hook();
  ::unsetenv("VANDRELLE_MNN_SERIALIZE");
  EXPECT_EQ(answered.load(), 4);
  // The peak is asked of no particular pool: it has to stay at 1 across both.
  EXPECT_EQ(recognitions_peak(), 1u);
}

TEST(EnginePoolTest, ProcessPoolTakesItsSizeFromTheVariable) {
  ::setenv("VANDRELLE_OCR_ENGINE_POOL_SIZE", " 3 ", 1);
  base::set_log_hook({});
  // The variable is set before this call, and the spaces around its 3 must not keep the pool from
  // getting three slots.
  auto text = ocr_image_text(view_of(render_lines({"Sized 3030"})));
  base::reset_log_hook();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Sized 3030");
  EXPECT_TRUE(process_pool_created());
  EXPECT_EQ(process_pool_slots(), 3u);
}

}  // namespace
}  // namespace vandrelle::ocr
