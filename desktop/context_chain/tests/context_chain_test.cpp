#include "desktop/context_chain/context_chain.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace vandrelle::desktop::context_chain {
namespace {

using namespace std::chrono_literals;

ChainCapture dialog_capture(std::string folder) {
  ChainCapture c;
  c.context.session.mode = ContextSessionMode::dialog_search;
  c.context.session.title = std::string(kDialogSessionTitle);
  c.context.session.open_paths = {std::move(folder)};
  c.context.session.switch_supported = true;
  c.context.target = FileDialogContextTarget{7};
  return c;
}

class ContextChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_context_sessions();
    clear_window_inspection();
  }
  void TearDown() override {
    reset_context_sessions();
    clear_window_inspection();
  }
};

// The published session is the one the window takes, the store holds, and the inspection of the
// captured window answers for; a press without a window still gets a session whose controls say why.
TEST_F(ContextChainTest, PublishedSessionIsStoredPendingAndInspected) {
  const ContextSession session = publish_chain_capture(dialog_capture("/tmp/x"));
  ASSERT_FALSE(session.session_id.empty());
  EXPECT_EQ(session.mode, ContextSessionMode::dialog_search);

  auto pending = take_pending_context_session("contextsearch", std::nullopt);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ(**pending, session);

  auto stored = get_context_session(session.session_id);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->open_paths, std::vector<std::string>{"/tmp/x"});

  auto controls = wait_context_inspection(session.session_id, InspectionKind::controls, 2s);
  ASSERT_TRUE(controls.has_value()) << controls.error();
  EXPECT_EQ(controls->status, InspectionStatus::unavailable);
  EXPECT_EQ(controls->message, std::optional<std::string>("No active window was found."));
}

// A later press replaces both halves: the earlier session and its inspection are gone, so the page
// of an old session cannot act on the new window.
TEST_F(ContextChainTest, LaterPressReplacesSessionAndInspection) {
  const ContextSession first = publish_chain_capture(dialog_capture("/tmp/a"));
  const ContextSession second = publish_chain_capture(dialog_capture("/tmp/b"));
  ASSERT_NE(first.session_id, second.session_id);
  EXPECT_FALSE(get_context_session(first.session_id).has_value());
  EXPECT_FALSE(wait_context_inspection(first.session_id, InspectionKind::controls, 500ms).has_value());
  auto pending = take_pending_context_session("contextsearch", std::nullopt);
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  EXPECT_EQ((*pending)->session_id, second.session_id);
}

}  // namespace
}  // namespace vandrelle::desktop::context_chain
