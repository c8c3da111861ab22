/*
 * Checks the string, environment and process helpers by comparing their results with literal
 * values or with what the C library returns for the same input. The tests share no state except
 * the process environment and errno, which each test sets itself before reading. Most edge cases
 * concern empty input, input made only of separators or spaces, and output longer than the space
 * given.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <libTessimVR/Base/qnStringUtils.h>

using namespace Quennel;

TEST(LibStringUtils, GetEnvTellsEmptyFromUnset)
{
    setenv("QN_TEST_EMPTY_VAR", "", 1);
    unsetenv("QN_TEST_UNSET_VAR");
    std::string value = "before";
    EXPECT_TRUE(getEnv("QN_TEST_EMPTY_VAR", value));
    EXPECT_EQ(value, "");
    // The value is reset so that the failed lookup can be seen to leave it untouched.
    value = "before";
    EXPECT_FALSE(getEnv("QN_TEST_UNSET_VAR", value));
    EXPECT_EQ(value, "before");
}

TEST(LibStringUtils, ErrnoTextIsTheSystemText)
{
    EXPECT_EQ(errnoText(ENOENT), std::strerror(ENOENT));
    errno = EACCES;
    EXPECT_EQ(errnoText(), std::strerror(EACCES));
}

TEST(LibStringUtils, TrimmingAndWhitespace)
{
    struct Case {
        const char* text;
        const char* left;
        const char* right;
        const char* both;
    } cases[] = {
        {" \t ", "", "", ""}, {"  abc\n", "abc\n", "  abc", "abc"},     {"abc", "abc", "abc", "abc"},
        {"", "", "", ""},     {"\f\va b\r", "a b\r", "\f\va b", "a b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trimLeft(c.text), c.left);
        EXPECT_EQ(trimRight(c.text), c.right);
        EXPECT_EQ(trim(c.text), c.both);
    }
    EXPECT_EQ(removeWhitespace("a b\tc"), "abc");
    EXPECT_EQ(firstNonSpaceChar("  xy"), "x");
    EXPECT_EQ(firstNonSpaceChar(" \t"), "");
    EXPECT_EQ(lastNonSpaceChar("abc  "), "c");
    EXPECT_EQ(lastNonSpaceChar(""), "");
}

TEST(LibStringUtils, CaseConversion)
{
    EXPECT_EQ(toLower("AbC1"), "abc1");
    EXPECT_EQ(toUpper("AbC1"), "ABC1");
    EXPECT_EQ(toLowerChar('Q'), 'q');
    EXPECT_EQ(toUpperChar('q'), 'Q');
}

// Each character of the first argument is a separator, so ", " splits at commas and at spaces.
// Without separators the text is one item, but empty text still gives none.
TEST(LibStringUtils, SplitSkipsEmptyRuns)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(split(",", ",,a,b,,c,"), (V{"a", "b", "c"}));
    EXPECT_EQ(split(", ", "x, y ,z"), (V{"x", "y", "z"}));
    EXPECT_EQ(split(",", ""), V{});
    EXPECT_EQ(split(",", ",,,"), V{});
    EXPECT_EQ(split("", "whole text"), (V{"whole text"}));
    EXPECT_EQ(split("", ""), V{});
}

// Zeros go in front of the finished text, so the minus sign ends up behind them. The width is a
// minimum: longer text is not cut.
TEST(LibStringUtils, FormatPaddedFillsBeforeTheSign)
{
    EXPECT_EQ(formatPadded(6, 3.5f), "0003.5");
    EXPECT_EQ(formatPadded(6, -1.5f), "00-1.5");
    EXPECT_EQ(formatPadded(2, 123.25f), "123.25");
    EXPECT_EQ(formatPadded(8, 1234567.0f), "1.23457e+06");
}

// The result is the full length of "42-abcdef", 9, while six bytes hold five characters and the
// terminator.
TEST(LibStringUtils, FormatStringTruncatesLikeVsnprintf)
{
    char buffer[6];
    EXPECT_EQ(formatString(buffer, sizeof buffer, "%d-%s", 42, "abcdef"), 9);
    EXPECT_STREQ(buffer, "42-ab");
}

TEST(LibStringUtils, ProcessServices)
{
    EXPECT_EQ(getProcessId(), static_cast<int>(getpid()));
    EXPECT_EQ(sleepMilliseconds(1), 0);
    EXPECT_EQ(sleepMilliseconds(-5), 0); // no wrap-around into a long sleep
}
