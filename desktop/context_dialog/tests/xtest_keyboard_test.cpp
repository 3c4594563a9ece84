#include "desktop/context_dialog/linux/xtest_keyboard.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace vandrelle::desktop::context_dialog {
namespace {

// Key codes 8..13, two symbols each (unshifted, shifted), as a server answers GetKeyboardMapping:
// 8 a/A, 9 l/L, 10 Shift_L, 11 slash/question, 12 nothing, 13 1/exclam.
KeyboardMapping small_mapping() {
  return {8, 2, {0x61, 0x41, 0x6c, 0x4c, 0xffe1, 0, 0x2f, 0x3f, 0, 0, 0x31, 0x21}};
}

TEST(XTestKeyboardTest, SymbolsAreFoundOnTheirLevel) {
  struct Case {
    const char* label;
    std::uint32_t keysym;
    std::optional<KeyStroke> expect;
  } cases[] = {
      {"lower case letter", 0x6c, KeyStroke{9, false}},
      {"upper case letter needs Shift", 0x4c, KeyStroke{9, true}},
      {"shifted punctuation", 0x3f, KeyStroke{11, true}},
      {"modifier itself", 0xffe1, KeyStroke{10, false}},
      {"symbol on no key", 0x01000430, std::nullopt},
      {"NoSymbol is never a key", 0, std::nullopt},
  };
  const KeyboardMapping mapping = small_mapping();
  for (const Case& c : cases) EXPECT_EQ(find_key(mapping, c.keysym), c.expect) << c.label;
}

// A symbol on a key's unshifted level is taken there even when a lower key has it shifted.
TEST(XTestKeyboardTest, UnshiftedLevelWinsOverALowerShiftedKey) {
  const KeyboardMapping mapping{8, 2, {0x31, 0x61, 0x61, 0x41}};
  EXPECT_EQ(find_key(mapping, 0x61), (KeyStroke{9, false}));
}

TEST(XTestKeyboardTest, SpareKeyIsTheHighestWithoutSymbols) {
  EXPECT_EQ(spare_keycode(small_mapping()), 12);
  // A key with a symbol on its second level only is not spare.
  EXPECT_EQ(spare_keycode(KeyboardMapping{8, 2, {0, 0, 0, 0x41}}), 8);
  EXPECT_EQ(spare_keycode(KeyboardMapping{8, 2, {0x61, 0x41}}), std::nullopt);
  EXPECT_EQ(spare_keycode(KeyboardMapping{}), std::nullopt);
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
