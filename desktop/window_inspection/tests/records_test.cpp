/*
 * Pins the readers that turn JSON answers into window records, the reply serializer, and the small
 * helpers for accessible references, coordinates, widget names, session detection and deadlines.
 * Most tests walk a table of inputs and expected results. Refusals are matched by a fragment of
 * the error message, so rewording a message can break a test just as changed parsing can. The
 * session test changes process-wide environment variables and relies on its fixture to clear them.
 */
#include "desktop/window_inspection/records.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace vandrelle::desktop {
namespace {

using namespace std::chrono_literals;

TEST(ScreenRectReader, AcceptsObjectAndArrayFormsAndRefusesBadValues) {
  struct Case {
    const char* text;
    std::optional<ScreenRect> want;  // none: refused
    const char* error_part = "";
  };
  // Numbers must be written as integers that fit 32 signed bits: 1e2 is refused although it equals
  // 100, and 2147483648, one above the maximum, is refused instead of wrapping to a negative
  // value. Unknown object fields are skipped, but a repeated known field is an error.
  const Case cases[] = {
      {R"({"height":4,"width":3,"y":2,"x":1})", ScreenRect{1, 2, 3, 4}},
      {"[1,2,3,4]", ScreenRect{1, 2, 3, 4}},
      {R"( {"x":-5,"y":0,"width":0,"height":0,"extra":{"a":[1]}} )", ScreenRect{-5, 0, 0, 0}},
      {R"({"x":-2147483648,"y":2147483647,"width":0,"height":0})",
       ScreenRect{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0, 0}},
      {"[1,2,3]", std::nullopt, "struct ScreenRect with 4 elements"},
      {"[1,2,3,4,5]", std::nullopt, "trailing"},
      {R"({"x":1,"y":2,"width":3})", std::nullopt, "missing field `height`"},
      {R"({"x":1.5,"y":2,"width":3,"height":4})", std::nullopt, "1.5"},
      {R"({"x":1e2,"y":2,"width":3,"height":4})", std::nullopt, ""},
      {R"({"x":2147483648,"y":2,"width":3,"height":4})", std::nullopt, "2147483648"},
      {R"({"x":1,"x":1,"y":2,"width":3,"height":4})", std::nullopt, "duplicate field `x`"},
      {R"("1,2,3,4")", std::nullopt, "expected struct ScreenRect"},
      {R"({"x":1,"y":2,"width":3,"height":4} x)", std::nullopt, "trailing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_screen_rect(c.text);
    if (c.want) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      // ASSERT leaves the test at once, which keeps error() below from being called on a result
      // that holds a value; the remaining cases are then not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message.find(c.error_part), std::string::npos) << got.error().message;
    }
  }
}

TEST(DesktopRecords, ReadersTakeOptionalFieldsAndRefuseTheEmptyAnswer) {
  auto pointer = parse_desktop_pointer(
      R"({"version":1,"x":10,"y":-20,"pid":4242,"title":"Report","bounds":{"x":1,"y":2,"width":3,"height":4}})");
  ASSERT_TRUE(pointer) << pointer.error().message;
  EXPECT_EQ(pointer->window_id, std::nullopt);
  EXPECT_EQ(pointer->pid, 4242u);
  // The array form goes by position: version, x, y, pid, title, window id, bounds. A null in the
  // sixth place gives the same record as an object without the field.
  auto with_null = parse_desktop_pointer(R"([1,10,-20,4242,"Report",null,[1,2,3,4]])");
  ASSERT_TRUE(with_null) << with_null.error().message;
  EXPECT_EQ(*with_null, *pointer);
  auto with_id = parse_desktop_pointer(R"([1,10,-20,4242,"Report","77",[1,2,3,4]])");
  ASSERT_TRUE(with_id);
  EXPECT_EQ(with_id->window_id, "77");
  // The optional window id followed by a required field must be given in the array form.
  EXPECT_FALSE(parse_desktop_pointer(R"([1,10,-20,4242,"Report",[1,2,3,4]])"));
  // The pid is read as an unsigned number, so -1 is an error and does not turn into a huge value.
  EXPECT_FALSE(parse_desktop_pointer(R"({"version":1,"x":1,"y":1,"pid":-1,"title":"","bounds":[0,0,0,0]})"));

  auto empty = parse_desktop_pointer("{}");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message.find("missing field `version`"), std::string::npos)
      << empty.error().message;
  auto no_geometry = parse_desktop_geometry("{}");
  ASSERT_FALSE(no_geometry);
  EXPECT_NE(no_geometry.error().message.find("missing field `bounds`"), std::string::npos);

  auto geometry = parse_desktop_geometry(
      R"({"title":"T","buffer_bounds":[0,0,9,9],"client_bounds":[1,2,3,4],"bounds":[0,0,5,6]})");
  ASSERT_TRUE(geometry) << geometry.error().message;
  // The input gives its fields in another order and adds buffer_bounds; the result is matched by
  // field name, and the 9 by 9 rectangle is dropped.
  EXPECT_EQ(*geometry, (DesktopGeometry{{0, 0, 5, 6}, {1, 2, 3, 4}, "T"}));
  auto short_geometry = parse_desktop_geometry(R"([[0,0,5,6],[1,2,3,4]])");
  ASSERT_FALSE(short_geometry);
  EXPECT_NE(short_geometry.error().message.find("struct DesktopGeometry with 3 elements"), std::string::npos);

  // Six values: a capture without buffer bounds; a missing window id is refused.
  auto capture = parse_gnome_window_capture(R"([1,99,"",  "5",[0,0,10,10],[1,1,8,8]])");
  ASSERT_TRUE(capture) << capture.error().message;
  EXPECT_EQ(capture->buffer_bounds, std::nullopt);
  auto no_id = parse_gnome_window_capture(
      R"({"version":1,"pid":99,"title":"","bounds":[0,0,1,1],"client_bounds":[0,0,1,1]})");
  ASSERT_FALSE(no_id);
  EXPECT_NE(no_id.error().message.find("missing field `window_id`"), std::string::npos);
  // The version has to fit 32 unsigned bits: -1 lies below the range and 4294967296 is 2 to the
  // power 32, one above it.
  EXPECT_FALSE(parse_gnome_window_capture(R"({"version":-1,"pid":1,"title":"","window_id":"1",)"
                                          R"("bounds":[0,0,1,1],"client_bounds":[0,0,1,1]})"));
  EXPECT_FALSE(parse_gnome_window_capture(R"({"version":4294967296,"pid":1,"title":"","window_id":"1",)"
                                          R"("bounds":[0,0,1,1],"client_bounds":[0,0,1,1]})"));
}

// The reply is compared as one exact string, so key order, explicit nulls and number format are
// all part of what is pinned. The kind picks which list, status and message are repeated at the
// top as rows, status and message; both full sections follow in either case.
TEST(InspectionReply, KeyOrderNullsAndFloats) {
  ContextControls c;
  c.session_id = "s1";
  ContextElement e;
  e.id = "control-1";
  e.name = "Save \"all\"";
  e.role = "push button";
  // Filled in so that the later search for this path has something to find if the key ever reaches
  // the reply.
  e.accessible_key = ":1.5\n/org/a11y/atspi/accessible/7";
  e.bounds = {1, 2, 3, 4};
  e.focusable = true;
  c.controls.push_back(e);
  ContextText t;
  t.id = "ocr-1";
  t.text = "x";
  // JSON has no notation for NaN, so it is written as null.
  t.confidence = std::numeric_limits<float>::quiet_NaN();
  // Eight floats become four x, y pairs. Whole values keep a decimal point (1.0), and 0.1f prints
  // as 0.1, not as the longer digits it would show after widening to double.
  t.points = {0.5f, 1, 2, 3, 4, 5, 6, 0.1f};
  t.bounds = {0, 1, 7, 6};
  c.ocr_regions.push_back(t);
  c.controls_status = InspectionStatus::ready;
  // The two statuses differ on purpose: the top-level status shows which section was copied, ready
  // for controls and failed for ocr.
  c.ocr_status = InspectionStatus::failed;

  EXPECT_EQ(
      serialize_context_inspection(InspectionKind::controls, c),
      R"({"kind":"controls","status":"ready","rows":[{"id":"control-1","name":"Save \"all\"",)"
      R"("role":"push button","description":"","path":"","search_pinyin":"","search_pinyin_initials":"",)"
      R"("bounds":{"x":1,"y":2,"width":3,"height":4},"focusable":true}],"message":null,"session_id":"s1",)"
      R"("controls_status":"ready","controls":[{"id":"control-1","name":"Save \"all\"","role":"push button",)"
      R"("description":"","path":"","search_pinyin":"","search_pinyin_initials":"",)"
      R"("bounds":{"x":1,"y":2,"width":3,"height":4},"focusable":true}],"controls_message":null,)"
      R"("ocr_status":"failed","ocr_regions":[{"id":"ocr-1","text":"x","search_pinyin":"",)"
      R"("search_pinyin_initials":"","confidence":null,"points":[[0.5,1.0],[2.0,3.0],[4.0,5.0],[6.0,0.1]],)"
      R"("bounds":{"x":0,"y":1,"width":7,"height":6}}],"ocr_message":null})");

  c.ocr_message = "No snapshot";
  c.ocr_regions[0].confidence = 0.25f;
  auto ocr = serialize_context_inspection(InspectionKind::ocr, c);
  // A failed status does not empty the rows; the region found is still listed.
  EXPECT_TRUE(ocr.starts_with(R"({"kind":"ocr","status":"failed","rows":[{"id":"ocr-1")")) << ocr;
  EXPECT_NE(ocr.find(R"("confidence":0.25,)"), std::string::npos) << ocr;
  EXPECT_NE(ocr.find(R"("message":"No snapshot","session_id")"), std::string::npos) << ocr;
  EXPECT_EQ(ocr.find("atspi/accessible/7"), std::string::npos) << "the accessible key is never sent";

  // A control that was off screen has no bounds.
  c.controls[0].bounds.reset();
  c.controls[0].focusable = false;
  EXPECT_NE(
      serialize_context_inspection(InspectionKind::controls, c).find(R"("bounds":null,"focusable":false})"),
      std::string::npos);
}

// A key is the bus name, a line feed and the object path. Text without a line feed gives no
// reference.
TEST(AccessibleRef, KeyRoundTripAndNull) {
  AccessibleRef ref{":1.42", "/org/a11y/atspi/accessible/12"};
  EXPECT_EQ(AccessibleRef::from_key(ref.key()), ref);
  EXPECT_EQ(AccessibleRef::from_key("no line feed"), std::nullopt);
  // Split at the first line feed only.
  EXPECT_EQ(AccessibleRef::from_key(":1.1\n/a\nb")->path, "/a\nb");
  EXPECT_TRUE((AccessibleRef{":1.1", std::string(kNullObjectPath)}).is_null());
  EXPECT_FALSE(ref.is_null());
  // Both references share the bus name, so the hashes can differ only if the path is hashed as
  // well.
  EXPECT_NE(AccessibleRefHash{}(ref), AccessibleRefHash{}(AccessibleRef{":1.42", "/other"}));
}

TEST(Coordinates, SumsSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMin, -1), kMin);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  // The exact result, 2147483648, is one too large and is clamped to 2147483647. Negating the
  // minimum first and then adding would already overflow.
  EXPECT_EQ(saturating_sub(0, kMin), kMax);
  EXPECT_EQ(saturating_add(-3, 5), 2);
  EXPECT_EQ(debug_form({10, 20, 300, 200}), "ScreenRect { x: 10, y: 20, width: 300, height: 200 }");
}

// Clears the three session variables after each test that uses it, even when an assertion ended
// the test early, so that no later test inherits a made-up session.
class SessionEnv : public ::testing::Test {
 protected:
  // A null value removes the variable, while an empty string leaves it set but empty; the Wayland
  // cases depend on that difference.
  void set(const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  void TearDown() override {
    unsetenv("XDG_SESSION_TYPE");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_CURRENT_DESKTOP");
  }
};

// Extents count as window coordinates when they start at 0,0, the window itself does not, and
// their size fits inside it. The spare size is then split evenly: 890 - 880 and 550 - 540 leave 10
// each way, so 355,225 moves by 5 to 360,230.
TEST(Coordinates, WindowCoordinatesOnX11ArePlacedInsideTheShadow) {
  struct Case {
    ScreenRect extents, on_screen;
    bool relative;
    ScreenRect placed;
  } cases[] = {
      {{0, 0, 880, 540}, {355, 225, 890, 550}, true, {360, 230, 880, 540}},
      {{0, 0, 880, 540}, {355, 225, 880, 540}, true, {355, 225, 880, 540}},
      {{355, 225, 880, 540}, {355, 225, 880, 540}, false, {}},  // screen coordinates already
      {{0, 0, 1600, 1000}, {0, 0, 1600, 1000}, false, {}},      // a window at the origin
      {{0, 0, 881, 600}, {355, 225, 880, 540}, false, {}},      // larger than the window it is in
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reports_window_coordinates(c.extents, c.on_screen), c.relative);
    // Rows that are not relative carry a blank rectangle as filler, so placement is asked for only
    // where it applies.
    if (c.relative) {
      EXPECT_EQ(window_relative_placement(c.extents, c.on_screen), c.placed);
    }
  }
}

// The application prefix is the last dotted part with a capital first letter. A name is taken for
// a class when Gtk, Adw or that prefix is followed directly by another capital and no space
// occurs: GtkImage matches, while Gtkimage, AdwaitaSans and GtkImage 2 do not.
TEST(WidgetClassNames, OnlyGtkAdwAndTheApplicationsOwnClassesAreMadeUp) {
  EXPECT_EQ(widget_class_prefix("org.gnome.Nautilus"), "Nautilus");
  EXPECT_EQ(widget_class_prefix("nautilus"), "Nautilus");
  EXPECT_EQ(widget_class_prefix("gtk_file_dialog"), "");  // no class prefix can be told
  EXPECT_EQ(widget_class_prefix(""), "");
  struct Case {
    const char* name;
    bool made_up;
  } cases[] = {
      {"GtkImage", true},    {"AdwGizmo", true},     {"NautilusToolbar", true}, {"GtkStackPage", true},
      {"Nautilus", false},   {"Gtk", false},         {"Gtkimage", false},       {"Content View", false},
      {"report.pdf", false}, {"MyReport", false},    {"PowerPoint", false},     {"GtkImage 2", false},
      {"NautilusX", true},   {"AdwaitaSans", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_widget_class_name(c.name, "Nautilus"), c.made_up) << c.name;
  // An empty prefix must switch the application check off; treated as a real prefix it would match
  // every name that starts with a capital.
  EXPECT_FALSE(is_widget_class_name("NautilusToolbar", ""));
}

TEST_F(SessionEnv, WaylandAndGnomeTests) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    bool wayland;
  };
  // Either variable is enough: the session type is compared without regard to case, and
  // WAYLAND_DISPLAY counts once it is set, even to an empty string.
  for (const Case& c : {Case{"WAYLAND", nullptr, true}, Case{"x11", "", true}, Case{"x11", nullptr, false},
                        Case{nullptr, nullptr, false}, Case{nullptr, "wayland-1", true}}) {
    set("XDG_SESSION_TYPE", c.session_type);
    set("WAYLAND_DISPLAY", c.wayland_display);
    EXPECT_EQ(wayland_session_active(), c.wayland)
        << (c.session_type ? c.session_type : "-") << " " << (c.wayland_display ? c.wayland_display : "-");
  }
  struct Desktop {
    const char* value;
    bool gnome;
  };
  // The value is a list split at colons or semicolons, and each entry is trimmed and compared
  // whole, ignoring case. That is why " gnome " matches and gnome-classic does not.
  for (const Desktop& d :
       {Desktop{"ubuntu:GNOME", true}, Desktop{"KDE; gnome ", true}, Desktop{"gnome-classic", false},
        Desktop{"", false}, Desktop{nullptr, false}, Desktop{"KDE", false}}) {
    set("XDG_CURRENT_DESKTOP", d.value);
    EXPECT_EQ(is_gnome_session(), d.gnome) << (d.value ? d.value : "(unset)");
  }
}

// The current time is passed in, so the results are exact and do not depend on how fast the test
// runs. With a cap of 8 s, 1 ms left stays 1 ms and 30 s left becomes 8 s.
TEST(CaptureDeadline, TimeLeftIsCappedAndEndsWithTheDeadlineText) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(time_left_capped(now + 1ms, 8s, now), std::chrono::steady_clock::duration(1ms));
  EXPECT_EQ(time_left_capped(now + 30s, 8s, now), std::chrono::steady_clock::duration(8s));
  // A deadline equal to the current time already counts as passed, so a caller gets an error and
  // not a wait of zero length.
  for (auto deadline : {now, now - 1ms}) {
    auto left = time_left_capped(deadline, 8s, now);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().message, kCaptureDeadlinePassed);
  }
}

}  // namespace
}  // namespace vandrelle::desktop
