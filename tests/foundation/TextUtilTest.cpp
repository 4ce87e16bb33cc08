// The shared text helpers, one table per helper.
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/uTextUtil.h"

namespace {

TEST(TextUtil, TrimLowerCaseAndIntegers) {
    struct TrimCase {
        std::string In, Out;
    };
    const TrimCase trims[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\r\nline\r\n", "line"},
        {"x", "x"},
        {" 听力 ", "听力"},          // UTF-8 kept whole
        {"\x01x\x01", "\x01x\x01"},  // only white space is trimmed
    };
    for (const TrimCase& c : trims) EXPECT_EQ(Trim(c.In), c.Out) << "'" << c.In << "'";

    EXPECT_EQ(LowerCase("ABC def 123 Play"), "abc def 123 play");
    EXPECT_EQ(LowerCase(":PageLoadCompleted"), ":pageloadcompleted");
    EXPECT_EQ(LowerCase("ÄÖ 听力"), "ÄÖ 听力");  // non-ASCII bytes pass through

    struct IntCase {
        std::string In;
        bool Ok;
        int64_t Value;
    };
    const IntCase ints[] = {
        {"0", true, 0},
        {"42", true, 42},
        {" 42 ", true, 42},
        {"\t-7\r\n", true, -7},
        {"+5", true, 5},
        {"", false, 0},
        {"  ", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-5", false, 0},
        {"--5", false, 0},
        {"1 2", false, 0},
        {"12a", false, 0},
        {"0x10", false, 0},
        {"1.5", false, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483648LL},
        {"2147483648", false, 0},  // out of the int range; fine for 64 bits
        {"9223372036854775807", false, 0},
    };
    for (const IntCase& c : ints) {
        int value = 99;
        EXPECT_EQ(TryToInt(c.In, value), c.Ok) << "'" << c.In << "'";
        EXPECT_EQ(value, c.Ok ? c.Value : 99) << "'" << c.In << "' leaves the value alone on failure";
    }
    int64_t big = 0;
    EXPECT_TRUE(TryToInt64(" 2147483648 ", big));
    EXPECT_EQ(big, 2147483648LL);
    EXPECT_TRUE(TryToInt64("9223372036854775807", big));
    EXPECT_EQ(big, std::numeric_limits<int64_t>::max());
    EXPECT_FALSE(TryToInt64("9223372036854775808", big));

    EXPECT_EQ(ExceptionText(nullptr), "");
    EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
    EXPECT_EQ(ExceptionText(std::make_exception_ptr(42)), "unknown error");

    EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(SystemErrorText(99999), "Unknown error 99999");
}

}  // namespace
