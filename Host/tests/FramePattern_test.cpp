/*
 * Checks that expandFileName fills frame and view fields into a file name, and that hasFrameNumber
 * and hasViewName tell beforehand whether a pattern holds such fields.
 */
#include "ambrel/FramePattern.h"

#include <gtest/gtest.h>

using namespace Ambrel;

TEST(FramePattern, ExpandsFrameAndViewFields)
{
    struct Case {
        const char* pattern;
        int frame;
        const char* view;
        const char* expected;
    };
    // The width counts the sign, so -2 in "%04d" gives "-002". A percent sign that starts no
    // usable field, or a width too large, stays as written.
    const Case cases[] = {
        {"shot.%04d.exr", 3, "", "shot.0003.exr"},
        {"shot.####.exr", 12, "", "shot.0012.exr"},
        {"shot.#.exr", 12, "", "shot.12.exr"},
        {"shot.%d.exr", 7, "", "shot.7.exr"},
        {"shot.%04d.exr", -2, "", "shot.-002.exr"},
        {"cam_%V.%03d.png", 5, "left", "cam_left.005.png"},
        {"cam_%v.png", 5, "right", "cam_r.png"},
        {"100%%.exr", 1, "", "100%.exr"},
        {"plain.exr", 9, "left", "plain.exr"},
        {"odd%x%.exr", 1, "", "odd%x%.exr"},
        {"wide%99999999999d.exr", 1, "", "wide%99999999999d.exr"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expandFileName(c.pattern, c.frame, c.view), c.expected) << c.pattern;
    // A run of '#' longer than any number pads to its full length.
    EXPECT_EQ(expandFileName(std::string(40, '#'), 7, ""), std::string(39, '0') + "7");
}

TEST(FramePattern, TellsWhetherAPatternHasFields)
{
    EXPECT_TRUE(hasFrameNumber("a.%04d.exr"));
    EXPECT_TRUE(hasFrameNumber("a.##.exr"));
    EXPECT_FALSE(hasFrameNumber("a.exr"));
    // "%%" is a literal percent sign, which leaves the d after it as plain text.
    EXPECT_FALSE(hasFrameNumber("100%%d.exr"));
    EXPECT_TRUE(hasViewName("a_%V.exr"));
    EXPECT_FALSE(hasViewName("a.exr"));
}
