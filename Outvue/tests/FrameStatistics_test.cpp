/*
 * Checks a rolling mean over a bounded number of values and a frame timer that prints a line after
 * every n calls. The means are compared with literal numbers, the timer by capturing what it
 * writes to standard output. The timer keeps its frame count between calls, so the two halves of
 * its test depend on running in this order.
 */
#include <Outvue/qnFrameStatistics.h>

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

using Quennel::Outvue::frameTimer;
using Quennel::Outvue::RollingAverage;

TEST(RollingAverage, KeepsTheLastValues)
{
    struct Case {
        int capacity;
        std::vector<float> values;
        float average;
    };
    // The mean divides by the number of values held, not by the capacity: 1 and 2 in a window of 4
    // give 3 / 2 = 1.5.
    const Case cases[] = {
        {3, {1, 2, 3, 4}, 3.0f}, // 2, 3, 4
        {3, {5}, 5.0f},
        {1, {7, 9}, 9.0f},
        {4, {1, 2}, 1.5f},
    };
    for (const Case& c : cases) {
        RollingAverage avg(c.capacity);
        for (float v : c.values)
            avg.add(v);
        EXPECT_FLOAT_EQ(avg.average(), c.average) << "capacity " << c.capacity;
    }
}

TEST(RollingAverage, ResetStartsAgain)
{
    RollingAverage avg(2);
    // An empty window averages to 0 instead of dividing by zero.
    EXPECT_EQ(avg.average(), 0.0f);
    avg.add(10);
    avg.add(20);
    avg.reset();
    EXPECT_EQ(avg.average(), 0.0f);
    EXPECT_EQ(avg.count(), 0);
    avg.add(4);
    EXPECT_FLOAT_EQ(avg.average(), 4.0f);
}

TEST(RollingAverage, NeedsAtLeastOneValue)
{
    for (int n : {0, -3}) {
        try {
            RollingAverage avg(n);
            FAIL() << "capacity " << n << " accepted";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Cannot have rolling average with zero values");
        }
    }
}

TEST(FrameTimer, ReportsEveryNthFrame)
{
    testing::internal::CaptureStdout();
    frameTimer(true, 30);
    // At 30 frames a line, 65 calls print at 30 and 60 and leave 5 counted; the starting call
    // counts no frame.
    for (int i = 0; i < 65; ++i)
        frameTimer(false, 30);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::regex line("RENDERED 30 IN [0-9.e+-]+ SECONDS\n");
    ASSERT_EQ(out.rfind("Starting Timer\n", 0), 0u) << out;
    // 15 is the length of the starting line with its newline.
    const std::string rest = out.substr(15);
    auto begin = std::sregex_iterator(rest.begin(), rest.end(), line);
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << out;
    EXPECT_EQ(std::regex_replace(rest, line, ""), "") << out;

    // n <= 0: a line at every call; the counter starts again from the 5 left over above.
    testing::internal::CaptureStdout();
    frameTimer(true, 0);
    frameTimer(false, 0);
    frameTimer(false, -1);
    const std::string every = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(every, std::regex("Starting Timer\nRENDERED 6 IN [0-9.e+-]+ SECONDS\n"
                                                   "RENDERED 1 IN [0-9.e+-]+ SECONDS\n")))
        << every;
}
