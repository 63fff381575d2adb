// The window frame's style sheet and when a window-state change flips the frame between rounded
// and square.
#include "desktop/os/linux/windows/frame.h"

#include <gtest/gtest.h>

using namespace lunso::os::frame;

namespace {

// GDK window-state bits.
constexpr std::uint32_t kWithdrawn = 1u << 0;
constexpr std::uint32_t kIconified = 1u << 1;
constexpr std::uint32_t kMaximized = 1u << 2;
constexpr std::uint32_t kSticky = 1u << 3;
constexpr std::uint32_t kFullscreen = 1u << 4;
constexpr std::uint32_t kAbove = 1u << 5;
constexpr std::uint32_t kBelow = 1u << 6;
constexpr std::uint32_t kFocused = 1u << 7;
constexpr std::uint32_t kTiled = 1u << 8;
// From here each edge takes two bits, tiled then resizable, in the order top, right, bottom, left.
// Only the tiled bit of a pair makes the frame square, so a mask over this whole range would be
// wrong.
constexpr std::uint32_t kTopTiled = 1u << 9;
constexpr std::uint32_t kTopResizable = 1u << 10;
constexpr std::uint32_t kRightTiled = 1u << 11;
constexpr std::uint32_t kRightResizable = 1u << 12;
constexpr std::uint32_t kBottomTiled = 1u << 13;
constexpr std::uint32_t kBottomResizable = 1u << 14;
constexpr std::uint32_t kLeftTiled = 1u << 15;
constexpr std::uint32_t kLeftResizable = 1u << 16;

// Tries each bit by itself, so one bit missing from the square mask, or one too many in it, is
// named by its value in the failure.
TEST(FrameState, SquareBits) {
  for (std::uint32_t bit : {kMaximized, kFullscreen, kTiled, kTopTiled, kRightTiled, kBottomTiled, kLeftTiled}) {
    EXPECT_TRUE(is_square(bit)) << bit;
    EXPECT_TRUE(is_square(bit | kFocused)) << bit;
  }
  for (std::uint32_t bit : {0u, kWithdrawn, kIconified, kSticky, kAbove, kBelow, kFocused, kTopResizable,
                            kRightResizable, kBottomResizable, kLeftResizable}) {
    EXPECT_FALSE(is_square(bit)) << bit;
  }
  // Other bits must not add up to a square frame either, however many are set at once.
  EXPECT_FALSE(is_square(kWithdrawn | kIconified | kSticky | kAbove | kBelow | kFocused | kTopResizable |
                         kRightResizable | kBottomResizable | kLeftResizable));
}

// Expected values: true when the frame turns square, false when it turns rounded again, nullopt
// when the shape stays and the style needs no change.
TEST(FrameState, FlushOnlyWhenTheShapeChanges) {
  struct Case {
    const char* name;
    std::uint32_t old_state;
    std::uint32_t new_state;
    std::optional<bool> flush;
  };
  const Case cases[] = {
      {"maximize", kFocused, kFocused | kMaximized, true},
      {"restore", kFocused | kMaximized, kFocused, false},
      {"maximized to fullscreen", kMaximized, kFullscreen, std::nullopt},
      {"fullscreen added to maximized", kMaximized, kMaximized | kFullscreen, std::nullopt},
      {"tile left", kFocused, kFocused | kTiled | kLeftTiled | kTopResizable, true},
      {"left tile to maximized", kTiled | kLeftTiled, kMaximized, std::nullopt},
      {"untile", kTiled | kLeftTiled, 0, false},
      {"minimize", kFocused, kIconified, std::nullopt},
      {"focus", 0, kFocused, std::nullopt},
      {"minimize a maximized window", kMaximized | kFocused, kMaximized | kIconified, std::nullopt},
      {"first state of a maximized window", kWithdrawn, kMaximized, true},
  };
  for (const auto& c : cases) {
    // The second argument is the mask of changed bits, from which the old state follows as new ^
    // changed. For "maximize" the states are 0x80 and 0x84, so the mask is 0x04.
    EXPECT_EQ(flush_for(c.new_state, c.old_state ^ c.new_state), c.flush) << c.name;
  }
}

// The second rule has seven selectors, as many as there are bits in the square list of SquareBits.
// A new square state needs both its bit and its selector.
TEST(FrameCss, TheTwoRules) {
  EXPECT_EQ(frame_css(),
            "window.lunso-frame.csd decoration { border-radius: 12px; }\n"
            "window.lunso-frame.maximized decoration, window.lunso-frame.fullscreen decoration, "
            "window.lunso-frame.tiled decoration, window.lunso-frame.tiled-top decoration, "
            "window.lunso-frame.tiled-bottom decoration, window.lunso-frame.tiled-left decoration, "
            "window.lunso-frame.tiled-right decoration { border-radius: 0; }\n");
}

} // namespace
