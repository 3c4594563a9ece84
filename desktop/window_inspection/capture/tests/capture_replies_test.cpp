// The conversions of capture replies: a{sv} values of every kind, file URIs, row packing and the
// choice of the rectangle an image shows.
#include "desktop/window_inspection/capture/capture_replies.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/window_inspection/capture/background_capture.hpp"
#include "desktop/window_inspection/capture/coordinate_offset.hpp"
#include "desktop/window_inspection/capture/pointer_context.hpp"

namespace vandrelle::desktop::capture {
namespace {

// One a{sv} dictionary holding `value` under `key`.
struct Dict {
  // The one reference this object owns, dropped by the destructor; a Dict is used within its scope
  // and not copied.
  GVariant* v;
  Dict(const char* key, GVariant* value) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // `value` comes in floating from a g_variant_new_* call; adding it to the builder takes that
    // reference, so the caller frees nothing.
    g_variant_builder_add(&b, "{sv}", key, value);
    // g_variant_builder_end returns a floating variant; ref_sink turns it into the reference that
    // the destructor releases.
    v = g_variant_ref_sink(g_variant_builder_end(&b));
  }
  ~Dict() { g_variant_unref(v); }
};

TEST(CaptureReplies, IntegerValuesAcceptEachKindAsTheBackEndsNeed) {
  struct Case {
    GVariant* value;
    std::optional<std::int32_t> expected;
  };
  // Halves round away from zero (1919.5 to 1920, -0.5 to -1), doubles out of range clamp to the
  // limits and NaN gives 0. Integers wrap instead: 4294967295 becomes -1, and 0x100000005 keeps
  // its low 32 bits, 5. A uint64 or a string is refused even where its value would fit.
  const Case cases[] = {
      {g_variant_new_double(1919.5), 1920},
      {g_variant_new_double(-0.5), -1},
      {g_variant_new_double(3.0e10), std::numeric_limits<std::int32_t>::max()},
      {g_variant_new_double(-3.0e10), std::numeric_limits<std::int32_t>::min()},
      {g_variant_new_double(std::nan("")), 0},
      {g_variant_new_int32(-7), -7},
      {g_variant_new_uint32(4294967295u), -1},
      {g_variant_new_int64(0x100000005LL), 5},
      {g_variant_new_uint64(5), std::nullopt},
      {g_variant_new_string("5"), std::nullopt},
  };
  for (const auto& c : cases) {
    // The dictionary takes over the case's floating value and frees it at the end of the round, so
    // each c.value can be used only once.
    Dict d("width", c.value);
    EXPECT_EQ(variant_dict_get_i32(d.v, "width"), c.expected) << g_variant_print(d.v, TRUE);
    // A missing key gives no value rather than 0, which keeps it apart from a NaN that was read.
    EXPECT_EQ(variant_dict_get_i32(d.v, "height"), std::nullopt);
  }
}

TEST(CaptureReplies, PidScaleStringAndUnsignedKeepTheirKinds) {
  {
    // A negative pid is refused, not wrapped into a huge unsigned number.
    Dict d("pid", g_variant_new_int32(-1));
    EXPECT_EQ(variant_dict_get_pid(d.v), std::nullopt);
  }
  {
    // 4000000000 is above the int32 maximum, 2147483647, so a uint32 pid must not pass through a
    // signed 32-bit value on its way.
    Dict d("pid", g_variant_new_uint32(4000000000u));
    EXPECT_EQ(variant_dict_get_pid(d.v), 4000000000u);
  }
  {
    Dict d("pid", g_variant_new_int64(42));
    EXPECT_EQ(variant_dict_get_pid(d.v), 42u);
  }
  {
    // An integer is not widened to a double: a scale of another kind counts as absent.
    Dict d("scale", g_variant_new_uint32(2));
    EXPECT_EQ(variant_dict_get_f64(d.v), std::nullopt);
  }
  {
    Dict d("scale", g_variant_new_double(1.25));
    EXPECT_EQ(variant_dict_get_f64(d.v), 1.25);
  }
  {
    // An object path is text too, but its variant type differs from a string's and it is refused.
    Dict d("windowId", g_variant_new_object_path("/a/b"));
    EXPECT_EQ(variant_dict_get_str(d.v, "windowId"), std::nullopt);
  }
  {
    Dict d("windowId", g_variant_new_string("{abc}"));
    EXPECT_EQ(variant_dict_get_str(d.v, "windowId"), "{abc}");
  }
  {
    // Stricter than variant_dict_get_i32, which takes a uint32 for a signed value: here an int32
    // is refused although 5 would fit.
    Dict d("format", g_variant_new_int32(5));
    EXPECT_EQ(variant_dict_get_u32(d.v, "format"), std::nullopt);
  }
  {
    Dict d("format", g_variant_new_uint32(5));
    EXPECT_EQ(variant_dict_get_u32(d.v, "format"), 5u);
  }
}

TEST(CaptureReplies, FileUrisArePercentDecodedAndOtherSchemesRefused) {
  EXPECT_EQ(screenshot_uri_to_path("file:///tmp/Screen%20shot.png").value(), "/tmp/Screen shot.png");
  // A host is not removed: it becomes the first part of a relative path. The escaped slash %2F is
  // decoded like any other character.
  EXPECT_EQ(screenshot_uri_to_path("file://host/a%2Fb").value(), "host/a/b");
  // Broken escapes stay as they are: "%zz" has no hex digits and "%4" ends one digit short.
  EXPECT_EQ(screenshot_uri_to_path("file:///a%zz%4").value(), "/a%zz%4");
  EXPECT_EQ(screenshot_uri_to_path("https://example.org/x.png").error().message,
            "Screenshot portal returned a non-file URI: https://example.org/x.png");
  // The scheme is compared with case, so "FILE" counts as a foreign scheme.
  EXPECT_EQ(screenshot_uri_to_path("FILE:///tmp/x.png").error().message,
            "Screenshot portal returned a non-file URI: FILE:///tmp/x.png");
  // The byte 0xFF never occurs in UTF-8; this URI has the right scheme, so it fails with a
  // different message.
  EXPECT_TRUE(screenshot_uri_to_path("file:///tmp/%FF.png")
                  .error()
                  .message.starts_with("Invalid screenshot portal URI: "));
}

TEST(CaptureReplies, RowPackingDropsPaddingAndRefusesBadLayouts) {
  // Two rows of 3 pixels at 4 bytes are 12 bytes each; with a stride of 16 each row carries 4
  // bytes of padding, 32 in all. Every byte holds its own index, so a wrongly copied byte shows
  // where it came from.
  std::vector<std::uint8_t> padded(32);
  for (std::size_t i = 0; i < padded.size(); ++i) padded[i] = static_cast<std::uint8_t>(i);
  auto packed = pack_screenshot_rows(padded, 3, 2, 16);
  ASSERT_TRUE(packed);
  // Row 0 is bytes 0 to 11 and row 1 is bytes 16 to 27; 12 to 15 and 28 to 31 are padding.
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 12; ++i) expected.push_back(static_cast<std::uint8_t>(i));
  for (int i = 16; i < 28; ++i) expected.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(*packed, expected);

  // With a stride equal to the row length there is no padding, and the bytes come back unchanged.
  const std::vector<std::uint8_t> tight(24, 7);
  EXPECT_EQ(pack_screenshot_rows(tight, 3, 2, 12).value(), tight);
  const std::string layout = "KWin screenshot row layout is invalid";
  // The stride of 11 is below the 12 bytes a row needs; the 22 bytes do fit that stride, so only
  // the stride is at fault.
  EXPECT_EQ(pack_screenshot_rows(std::vector<std::uint8_t>(22), 3, 2, 11).error().message, layout);
  // One byte short of 2 * 16. The last pixel ends at byte 28, so this shows that the last row must
  // have its padding too.
  EXPECT_EQ(pack_screenshot_rows(std::vector<std::uint8_t>(31), 3, 2, 16).error().message, layout);
}

TEST(CaptureReplies, CaptureRectMatchTriesBufferClientFrameInOrder) {
  GnomeWindowCapture c;
  // The frame reaches 10 pixels past the client area on the left, top and right and 30 at the
  // bottom, so the two have different proportions and an image can fit only one of them.
  c.bounds = {90, 40, 1020, 790};
  c.client_bounds = {100, 50, 1000, 750};
  struct Case {
    std::uint32_t w, h;
    std::optional<ScreenRect> buffer;
    CaptureRectMatch::Kind kind;
    ScreenRect rect;
  };
  // An image matches a rectangle when both sides give the same scale. 2000x1500 is twice the
  // client's 1000x750; a buffer of 1000x760 would give 2 and 1.97, so the search goes on to the
  // client. 2000x1520 is twice that buffer, which is not the client area and so counts as a frame.
  // 1020x790 is the frame at scale 1. The 1x1 image is refused although its buffer has the same
  // size.
  const Case cases[] = {
      {2000, 1500, std::nullopt, CaptureRectMatch::Kind::client_area, c.client_bounds},
      {2000, 1500, c.client_bounds, CaptureRectMatch::Kind::client_area, c.client_bounds},
      {2000, 1500, ScreenRect{100, 50, 1000, 760}, CaptureRectMatch::Kind::client_area, c.client_bounds},
      {2000, 1520, ScreenRect{95, 45, 1000, 760}, CaptureRectMatch::Kind::frame,
       ScreenRect{95, 45, 1000, 760}},
      {1020, 790, std::nullopt, CaptureRectMatch::Kind::frame, c.bounds},
      {4010, 3007, std::nullopt, CaptureRectMatch::Kind::none, {}},  // scale 4.01
      {1, 1, ScreenRect{0, 0, 1, 1}, CaptureRectMatch::Kind::none, {}},
  };
  for (const auto& t : cases) {
    // Only the buffer changes between cases; the frame and client rectangles stay as set above.
    c.buffer_bounds = t.buffer;
    const auto m = match_capture_rect(t.w, t.h, c);
    EXPECT_EQ(m.kind, t.kind) << t.w << "x" << t.h;
    // Without a match the rectangle has no meaning, so only the kind is compared.
    if (t.kind != CaptureRectMatch::Kind::none) {
      EXPECT_EQ((ScreenRect{m.x, m.y, m.width, m.height}), t.rect) << t.w << "x" << t.h;
    }
  }
}

TEST(CaptureReplies, DebugFormOfTitles) {
  EXPECT_EQ(debug_title("a\"b\\c\td\ne\x01"), R"("a\"b\\c\td\ne\u{1}")");
}

}  // namespace
}  // namespace vandrelle::desktop::capture

namespace vandrelle::desktop::capture {
namespace {

TEST(PointerContextText, AcceptedOnlyWithVersionOneAndAPid) {
  const std::string bounds = R"("bounds":{"x":1,"y":2,"width":300,"height":200})";
  struct Case {
    std::string text;
    bool accepted;
  };
  // A window id may be absent or null and an unknown key is ignored. Another version, pid 0, a
  // number given as a string, missing bounds and text that is not JSON are each refused.
  const Case cases[] = {
      {R"({"version":1,"x":5,"y":-6,"pid":42,"title":"T","window_id":"w1",)" + bounds + "}", true},
      {R"({"version":1,"x":5,"y":-6,"pid":42,"title":"T",)" + bounds + "}", true},  // no window id
      {R"({"version":1,"x":5,"y":-6,"pid":42,"title":"T","window_id":null,"extra":[1],)" + bounds + "}",
       true},
      {"{}", false},
      {R"({"version":2,"x":5,"y":-6,"pid":42,"title":"T",)" + bounds + "}", false},
      {R"({"version":1,"x":5,"y":-6,"pid":0,"title":"T",)" + bounds + "}", false},
      {R"({"version":1,"x":"5","y":-6,"pid":42,"title":"T",)" + bounds + "}", false},
      {R"({"version":1,"x":5,"y":-6,"pid":42,"title":"T"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pointer_context(c.text).has_value(), c.accepted) << c.text;
  // The loop sees only whether a text is accepted; the first one is parsed again to check that
  // each value lands in its own field.
  const auto context = parse_pointer_context(cases[0].text);
  ASSERT_TRUE(context);
  EXPECT_EQ(*context, (PointerContext{"T", "w1", 5, -6, 42, ScreenRect{1, 2, 300, 200}}));
}

}  // namespace
}  // namespace vandrelle::desktop::capture

namespace vandrelle::desktop::capture {
namespace {

TEST(BackgroundCapture, TitlesMatchOnlyAcrossASeparator) {
  // One title must equal the other or continue it with a hyphen, en dash or em dash that has a
  // space on each side; either argument may be the longer. "abc-def" lacks the spaces, and an
  // empty title matches no longer one.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"abc", "abc", true},          {"abc", "abc - def", true}, {"abc — Editor", "abc", true},
      {"abc", "abc \u2013 x", true}, {"abc", "abc-def", false},  {"", " - x", false},
      {"abc", "abd - x", false},
  };
  for (const auto& [a, b, match] : cases) EXPECT_EQ(titles_match(a, b), match) << a << " / " << b;
}

TEST(BackgroundCapture, ReconciliationTakesOnlyWhatTheSameWindowTells) {
  WindowCapture base;
  base.pid = 9;
  base.title = "report.odt";
  // The width of 801 is the number the pointer's widths below are measured against: 800 is 1 off,
  // 804 is 3 off.
  base.bounds = {10, 20, 801, 600};
  struct Case {
    const char* name;
    PointerContext pointer;
    std::optional<std::string> capture_id;
    std::optional<std::string> id;
    ScreenRect bounds;
  };
  // The pointer's position is taken only when title and size are both equal, as in the fourth
  // case, where 10,20 becomes 1,2. A title that matches only across a separator, with a width 1
  // off, is the same window but moves nothing. Two different ids outweigh equal pid, title and
  // size.
  const Case cases[] = {
      {"other process",
       {"report.odt", "p1", 0, 0, 8, ScreenRect{1, 2, 801, 600}},
       std::nullopt,
       std::nullopt,
       {10, 20, 801, 600}},
      {"matching title, sizes within 2: same, but no position",
       {"report.odt — Editor", std::nullopt, 0, 0, 9, ScreenRect{1, 2, 800, 600}},
       std::nullopt,
       std::nullopt,
       {10, 20, 801, 600}},
      {"sizes 3 apart: another window",
       {"report.odt — Editor", "p1", 0, 0, 9, ScreenRect{1, 2, 804, 600}},
       std::nullopt,
       std::nullopt,
       {10, 20, 801, 600}},
      {"equal title and size: id and position taken",
       {"report.odt", "p1", 0, 0, 9, ScreenRect{1, 2, 801, 600}},
       std::nullopt,
       "p1",
       {1, 2, 801, 600}},
      {"ids differ: another window",
       {"report.odt", "p1", 0, 0, 9, ScreenRect{1, 2, 801, 600}},
       "c1",
       "c1",
       {10, 20, 801, 600}},
  };
  for (const auto& c : cases) {
    // reconcile_capture changes its argument in place, so each case starts from a fresh copy.
    WindowCapture capture = base;
    capture.window_id = c.capture_id;
    reconcile_capture(capture, c.pointer);
    EXPECT_EQ(capture.window_id, c.id) << c.name;
    EXPECT_EQ(capture.bounds, c.bounds) << c.name;
  }
}

TEST(BackgroundCapture, PublishTouchesOnlyItsOwnSession) {
  InspectionServices services;
  // Reports a successful start and publishes nothing, so the OCR result of s1 can come only from
  // the thread below.
  services.start_ocr = [](OcrSnapshot) -> std::expected<void, DesktopError> {
    return {};
  };  // started, never ends
  set_inspection_services(services);
  begin_window_inspection(
      CapturedInspection{"s1", {}, InspectionStatus::pending, std::nullopt, OcrSnapshot{}, std::nullopt});
  // Names a session other than the current one and must leave s1 as it is.
  publish_controls_failed("s2", "other");
  // Publishes from a second thread after 100 ms, so that the wait below has normally begun and
  // must be woken by the result.
  std::thread late([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    publish_ocr_start_failed("s1", "no threads");
  });
  // The 20 seconds are only an upper bound for a slow machine; the wait is expected to end with
  // the failure published after 100 ms.
  auto ocr = wait_context_inspection("s1", InspectionKind::ocr, std::chrono::seconds(20));
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  late.join();
  ASSERT_TRUE(ocr) << ocr.error().message;
  EXPECT_EQ(ocr->status, InspectionStatus::failed);
  EXPECT_EQ(ocr->message, "Failed to start OCR: no threads");
  ContextElement ok;
  ok.id = "control-0";
  ok.name = "OK";
  ok.role = "push button";
  ok.focusable = true;
  publish_controls_ready("s1", {ok});
  // The controls were published on this thread just before, so a short limit is enough.
  auto controls = wait_context_inspection("s1", InspectionKind::controls, std::chrono::milliseconds(50));
  ASSERT_TRUE(controls);
  EXPECT_EQ(controls->status, InspectionStatus::ready);
  ASSERT_EQ(controls->controls.size(), 1u);
  // The inspection and the services outlive a single test, so both are reset for those that
  // follow.
  clear_window_inspection();
  set_inspection_services({});
}

}  // namespace
}  // namespace vandrelle::desktop::capture

namespace vandrelle::desktop::capture {
namespace {

TEST(CoordinateOffset, WaylandExtentsAreMovedOntoTheCapturedWindow) {
  // Fails for every window, so the gnome case must fall back on the sizes alone.
  const auto no_locate = [](const CapturedWindow&) -> std::expected<DesktopGeometry, DesktopError> {
    return desktop_failure(DesktopError::Kind::failed, std::string("no bridge"));
  };
  struct Case {
    const char* session;  // "x11", "kde", "gnome"
    std::optional<ScreenRect> reported;
    ScreenRect captured;
    CoordinateOffset offset;
  };
  // With origin 0,0 the offset is the window's position plus a share of the size difference.
  // Wayland puts half the extra width at the left and all the extra height above: 100 + 10 / 2 =
  // 105 and 50 + 40 = 90. X11 halves both: 50 + 40 / 2 = 70. A difference of 1 adds nothing, and
  // missing extents give no offset.
  const Case cases[] = {
      {"x11", ScreenRect{100, 50, 810, 640}, {100, 50, 810, 640}, {0, 0}},
      {"x11", ScreenRect{0, 0, 1600, 1000}, {0, 0, 1600, 1000}, {0, 0}},  // a window at the origin
      // GTK 4 reports window coordinates on X11 too, inside the shadow it draws around its window.
      {"x11", ScreenRect{0, 0, 800, 600}, {100, 50, 810, 640}, {105, 70}},
      {"x11",
       ScreenRect{0, 0, 900, 600},
       {100, 50, 810, 640},
       {0, 0}},  // larger than the window: no such window
      {"kde", ScreenRect{0, 0, 800, 600}, {100, 50, 801, 599}, {100, 50}},
      {"kde", ScreenRect{0, 0, 800, 600}, {100, 50, 810, 640}, {105, 90}},
      {"kde", std::nullopt, {100, 50, 810, 640}, {0, 0}},
      {"gnome", ScreenRect{0, 0, 800, 600}, {100, 50, 810, 640}, {105, 90}},  // locate failed: the formula
  };
  for (const auto& c : cases) {
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    // The x11 cases leave both session variables unset. The capital letter in "Wayland" relies on
    // the comparison ignoring case.
    if (std::string_view(c.session) != "x11") ::setenv("XDG_SESSION_TYPE", "Wayland", 1);
    ::setenv("XDG_CURRENT_DESKTOP", std::string_view(c.session) == "gnome" ? "GNOME" : "KDE", 1);
    const CapturedWindow window{"W", std::nullopt, 1, c.captured, true};
    EXPECT_EQ(resolve_coordinate_offset(window, c.reported, no_locate), c.offset) << c.session;
  }
  // GNOME with a located window whose client area matches the extents.
  const auto located = [](const CapturedWindow&) -> std::expected<DesktopGeometry, DesktopError> {
    // The client area is 801x601, one pixel off the reported 800x600 each way, and still counts as
    // the same.
    return DesktopGeometry{ScreenRect{90, 20, 820, 680}, ScreenRect{101, 61, 801, 601}, "W"};
  };
  ::testing::internal::CaptureStderr();
  // The environment is still that of the last case, gnome on Wayland, so the located client area
  // is used: 101 - 1 = 100 and 61 - 1 = 60. The formula would have given other numbers.
  EXPECT_EQ(resolve_coordinate_offset(CapturedWindow{"W", std::nullopt, 1, {100, 50, 810, 640}, true},
                                      ScreenRect{1, 1, 800, 600}, located),
            (CoordinateOffset{100, 60}));
  // The log shows the captured rectangle, 100,50, and not the located one from which the offset
  // was taken.
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find(
          "[CTX-INSPECT] controls platform=linux reported_window=Some(ScreenRect { x: 1, y: 1, width: 800, "
          "height: 600 }) captured_client=ScreenRect { x: 100, y: 50, width: 810, height: 640 } "
          "coordinate_offset=(100, 60)"),
      std::string::npos);
  // Neither the 50x50 frame nor the 40x40 client area fits extents of 800x600, so the result is an
  // error instead of a guessed offset.
  EXPECT_EQ(accessibility_offset(DesktopGeometry{{0, 0, 50, 50}, {0, 0, 40, 40}, "W"}, {0, 0, 800, 600})
                .error()
                .message,
            "Window coordinates changed during location; try again");
  ::unsetenv("XDG_SESSION_TYPE");
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace vandrelle::desktop::capture
