/*
 * Checks style rendering at each colour depth, the cases where colour is switched off, and the box
 * border's width for wide characters and escape sequences.
 */
#include "lib/term/box.h"
#include "lib/term/style.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvel::term {
namespace {

TEST(StyleTest, RendersPerColourMode) {
  Style s{.bold = true, .foreground = Color::Ansi256(220)};
  EXPECT_EQ(s.Render("hi", ColorMode::kNone), "hi");
  EXPECT_EQ(s.Render("hi", ColorMode::k256), "\x1b[1;38;5;220mhi\x1b[0m");
  // Palette index 220 falls back to basic colour 11, whose foreground code is 93.
  EXPECT_EQ(s.Render("hi", ColorMode::kBasic), "\x1b[1;93mhi\x1b[0m");
  EXPECT_EQ(Style{.foreground = Color::Basic(6)}.Render("a\nb", ColorMode::k256), "\x1b[36ma\x1b[0m\n\x1b[36mb\x1b[0m");
  EXPECT_EQ(Style{}.Render("plain", ColorMode::k256), "plain");
}

TEST(StyleTest, NoColorWithoutTerminalOrWithNoColor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe is not a terminal, so its write end gets no colour.
  EXPECT_EQ(DetectColorMode(fds[1]), ColorMode::kNone);
  close(fds[0]);
  close(fds[1]);
  // Set but empty, because the presence of the variable is what counts.
  setenv("NO_COLOR", "", 1);
  EXPECT_EQ(DetectColorMode(1), ColorMode::kNone);
  unsetenv("NO_COLOR");
}

TEST(BoxTest, RoundedBorderPadsToTheWidestLineInCells) {
  // Each of the two characters fills two cells, so the border spans 4 cells plus 2 of padding.
  std::string box = RoundedBox("标题\nab", {.padding_vertical = 0, .padding_horizontal = 1, .margin_vertical = 0},
                               ColorMode::kNone);
  EXPECT_EQ(box,
            "╭──────╮\n"
            "│ 标题 │\n"
            "│ ab   │\n"
            "╰──────╯");
  // Escape sequences take no cells: the width is 1 for the x plus 4 of padding.
  std::string colored = RoundedBox("\x1b[1mx\x1b[0m", {.padding_vertical = 1, .padding_horizontal = 2, .margin_vertical = 1},
                                   ColorMode::kNone);
  EXPECT_EQ(colored,
            "\n╭─────╮\n"
            "│     │\n"
            "│  \x1b[1mx\x1b[0m  │\n"
            "│     │\n"
            "╰─────╯\n");
}

}  // namespace
}  // namespace korvel::term
