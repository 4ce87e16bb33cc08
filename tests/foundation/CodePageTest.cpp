/*
 * Checks the helpers that convert between UTF-8 and the Chinese code page. The tests cover exact
 * round trips, replacement of characters that cannot be converted, counting and slicing by code
 * point rather than byte, and conversion through a code page given by name, where an unknown name
 * makes the call return false.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/uCodePage.h"

TEST(CodePage, ChineseRoundTripsThroughGbk) {
    const std::string utf8 = "考试终止";
    const std::string gbk = Utf8ToAnsi(utf8);
    EXPECT_EQ(gbk, "\xBF\xBC\xCA\xD4\xD6\xD5\xD6\xB9");
    EXPECT_EQ(AnsiToUtf8(gbk), utf8);
}

TEST(CodePage, UnmappableAndInvalidInputIsReplacedNotLost) {
    // The escapes end where the literal does: "b" stays a letter of its own.
    EXPECT_EQ(Utf8ToAnsi(std::string("a\xF0\x9F\x98\x80") + "b"), "a?b");  // emoji has no GBK form
    EXPECT_EQ(AnsiToUtf8(std::string("a\xFF") + "b"), std::string("a\xEF\xBF\xBD") + "b");
}

TEST(CodePage, CountsCodePointsNotBytes) {
    EXPECT_EQ(Utf8Length("座位07"), 4u);
    EXPECT_EQ(Utf8Right("座位07", 2), "07");
    EXPECT_EQ(Utf8Right("座位", 1), "位");
    EXPECT_EQ(Utf8Left("座位07", 1), "座");
    // Asking for more code points than the string has returns the whole string.
    EXPECT_EQ(Utf8Right("7", 2), "7");
}

TEST(CodePage, NamedCodePages) {
    std::string out;
    ASSERT_TRUE(Utf8ToCodePage("准考证号", "gb2312", out));
    std::string back;
    ASSERT_TRUE(CodePageToUtf8(out, "gb2312", back));
    EXPECT_EQ(back, "准考证号");
    EXPECT_FALSE(Utf8ToCodePage("x", "no-such-code-page", out));
}
