/*
 * Checks how Buffer lays text into cells: wide glyphs and their placeholders, clipping at the
 * requested width and at the buffer's edge, filtering of control bytes and invalid UTF-8,
 * combining marks, overwriting half a wide glyph, and style patches.
 */
#include "tui/buffer.hpp"

#include <gtest/gtest.h>

namespace orvane_tui {
namespace {

TEST(Buffer, WideGlyphFillsTwoCellsWithAnEmptyPlaceholder) {
  Buffer buf(Rect{0, 0, 6, 1});
  // a takes column 0, 日 columns 1 and 2, and b column 3, so the end column is 4 and the last two
  // cells stay blank.
  const int end = buf.set_string(0, 0, "a日b", fg(Color::red), 6);
  EXPECT_EQ(end, 4);
  EXPECT_EQ(buf.at(1, 0).symbol, "日");
  EXPECT_TRUE(buf.at(2, 0).is_placeholder());
  EXPECT_EQ(buf.at(2, 0).fg, Color::red);
  EXPECT_EQ(buf.at(3, 0).symbol, "b");
  EXPECT_EQ(buf.row_text(0), "a日b  ");
}

TEST(Buffer, StopsBeforeAGlyphThatDoesNotFit) {
  Buffer buf(Rect{0, 0, 4, 1});
  // With width 3, 日 would need columns 2 and 3, so it is left out whole and the end stays at 2.
  EXPECT_EQ(buf.set_string(0, 0, "ab日", Style{}, 3), 2);
  EXPECT_EQ(buf.row_text(0), "ab  ");
  // The buffer's edge limits too, whatever the requested width.
  EXPECT_EQ(buf.set_string(2, 0, "xyz", Style{}, 100), 4);
  EXPECT_EQ(buf.row_text(0), "abxy");
}

TEST(Buffer, NeverDrawsControlCharactersAndReplacesInvalidUtf8) {
  Buffer buf(Rect{0, 0, 8, 1});
  // ESC, CR, BEL and C1 CSI would move the cursor or start sequences.
  buf.set_string(0, 0,
                 "a\x1b[2Jb\r\a\xc2\x9b"
                 "c\td\xff",
                 Style{}, 8);
  // The tab becomes one space and the other control bytes vanish, leaving eight cells, so the
  // trailing invalid byte no longer fits.
  EXPECT_EQ(buf.row_text(0), "a[2Jbc d");
  Buffer bad(Rect{0, 0, 3, 1});
  bad.set_string(0, 0, "x\xffy", Style{}, 3);
  // The invalid byte becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(bad.row_text(0), "x\xEF\xBF\xBDy");
}

TEST(Buffer, CombiningMarkJoinsThePreviousGlyph) {
  Buffer buf(Rect{0, 0, 3, 1});
  // e followed by a combining acute fills one cell, so the two glyphs end at column 2.
  EXPECT_EQ(buf.set_string(0, 0, "e\xCC\x81x", Style{}, 3), 2);
  EXPECT_EQ(buf.at(0, 0).symbol, "e\xCC\x81");
  EXPECT_EQ(buf.at(1, 0).symbol, "x");
}

TEST(Buffer, OverwritingHalfAWideGlyphBlanksItsOtherHalf) {
  Buffer buf(Rect{0, 0, 4, 1});
  buf.set_string(0, 0, "日本", Style{}, 4);
  buf.set_string(1, 0, "x", Style{}, 1);  // right half of 日
  // Overwriting column 1 also blanks column 0, where 日 began.
  EXPECT_EQ(buf.row_text(0), " x本");
  buf.set_string(2, 0, "y", Style{}, 1);  // left half of 本
  // Writing over the left half of 本 blanks its placeholder at column 3, which becomes an ordinary
  // blank cell.
  EXPECT_EQ(buf.row_text(0), " xy ");
  EXPECT_FALSE(buf.at(3, 0).is_placeholder());
}

TEST(Buffer, StylePatchKeepsUnsetColoursAndTogglesModifiers) {
  Buffer buf(Rect{0, 0, 2, 1});
  // The rect reaches past the 2 by 1 buffer and is clipped to it.
  buf.set_style(Rect{0, 0, 5, 5},
                fg(Color::cyan).add(Modifier::bold | Modifier::dim));
  buf.set_style(Rect{1, 0, 1, 1},
                Style{}.with_bg(Color::dark_gray).remove(Modifier::dim));
  // Cell 0 got only the first patch; cell 1 keeps its cyan fg from the first, and its second patch
  // removes only dim.
  EXPECT_EQ(buf.at(0, 0).modifiers, Modifier::bold | Modifier::dim);
  EXPECT_EQ(buf.at(1, 0).fg, Color::cyan);
  EXPECT_EQ(buf.at(1, 0).bg, Color::dark_gray);
  EXPECT_EQ(buf.at(1, 0).modifiers, Modifier::bold);
}

}  // namespace
}  // namespace orvane_tui
