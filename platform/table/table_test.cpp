/*
 * Checks display widths and the exact text of rendered tables, including multi-line cells, short
 * rows and empty input.
 */
#include "platform/table/table.h"

#include <gtest/gtest.h>

using namespace platform::table;

namespace {

// A combining mark adds nothing, each emoji sequence in the cases counts two columns, and a byte
// that is not valid UTF-8 counts one.
TEST(DisplayWidth, UnicodeRules) {
    struct Case {
        const char* name;
        std::string text;
        int width;
    };
    const Case cases[] = {
        {"ascii", "hello", 5},
        {"empty", "", 0},
        {"latin accented", "caf\xC3\xA9", 4},
        {"combining acute", "cafe\xCC\x81", 4},
        {"stacked combining", "a\xCC\x81\xCC\xA3", 1},
        {"CJK", "\xE4\xBD\xA0\xE5\xA5\xBD", 4},
        {"fullwidth letter", "\xEF\xBC\xA1", 2},
        {"hangul syllable", "\xED\x95\x9C", 2},
        {"emoji", "\xF0\x9F\x9A\x80", 2},
        {"emoji with skin tone", "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD", 2},
        {"family ZWJ sequence", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2},
        {"heart with VS16", "\xE2\x9D\xA4\xEF\xB8\x8F", 2},
        {"flag", "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 2},
        {"mixed", "a\xE4\xB8\xAD" "b\xF0\x9F\x98\x80", 6},
        {"invalid byte", "a\xFF" "b", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.name;
}

TEST(TableRender, LightBordersUpperHeadersAndPadding) {
    std::string got = Render({"name", "\xC3\xA9tat"}, {{"Ada", "1"}, {"\xE4\xBD\xA0\xE5\xA5\xBD", "cafe\xCC\x81"}});
    // Each column is its widest entry plus one blank on each side, so the four-column entries in
    // both columns give rules six long.
    EXPECT_EQ(got,
              "┌──────┬──────┐\n"
              "│ NAME │ \xC3\x89TAT │\n"
              "├──────┼──────┤\n"
              "│ Ada  │ 1    │\n"
              "│ 你好 │ cafe\xCC\x81 │\n"
              "└──────┴──────┘");
}

TEST(TableRender, EmojiMultiLineShortRowsAndEmpty) {
    // Both line-end forms split the first cell into three lines, and the short row {"w"} gets an
    // empty second cell.
    EXPECT_EQ(Render({"a", "b"}, {{"x\ny\r\nz", "\xF0\x9F\x9A\x80"}, {"w"}}),
              "┌───┬────┐\n"
              "│ A │ B  │\n"
              "├───┼────┤\n"
              "│ x │ 🚀 │\n"
              "│ y │    │\n"
              "│ z │    │\n"
              "│ w │    │\n"
              "└───┴────┘");
    // With no rows, the rule under the header is left out as well.
    EXPECT_EQ(Render({"id"}, {}),
              "┌────┐\n"
              "│ ID │\n"
              "└────┘");
    EXPECT_EQ(Render({}, {{"x"}}), "");
}

}  // namespace
