/*
 * Feeds argument lists to parseCommandLine and range texts to parseFrameRange and checks the
 * values that come back. Nothing is rendered and none of the named files is created, so names such
 * as s.json are plain text here. Refusals arrive as UsageError; two tests compare its whole
 * message, so a change of wording there has to be made in both places. The tests share no state
 * and can run in any order.
 */
#include "ambrel/CommandLine.h"

#include <gtest/gtest.h>

using namespace Ambrel;

TEST(CommandLine, ReadsRenderOptions)
{
    // The list starts with the command, without the program's name.
    const CommandLine cl =
        parseCommandLine({"render", "s.json", "-n", "W1", "-F", "1-3", "-o", "o.exr", "-j", "4", "-q"});
    EXPECT_EQ(cl.command, "render");
    EXPECT_EQ(cl.script, "s.json");
    EXPECT_EQ(cl.nodes, std::vector<std::string>{"W1"});
    EXPECT_TRUE(cl.hasFrames);
    EXPECT_EQ(cl.frames.first, 1);
    EXPECT_EQ(cl.frames.last, 3);
    EXPECT_EQ(cl.output, "o.exr");
    EXPECT_EQ(cl.threads, 4);
    EXPECT_TRUE(cl.quiet);
    EXPECT_FALSE(cl.answerYes); // questions are answered no unless --yes
    EXPECT_TRUE(parseCommandLine({"render", "s.json", "--yes"}).answerYes);
    EXPECT_FALSE(parseCommandLine({"render", "s.json", "--no"}).answerYes);
}

TEST(CommandLine, ReadsInfoMetadataAndSave)
{
    EXPECT_EQ(parseCommandLine({"info"}).className, "");
    EXPECT_EQ(parseCommandLine({"info", "Read"}).className, "Read");
    const CommandLine md = parseCommandLine({"metadata", "s.json", "-n", "N", "-F", "7", "--view", "left"});
    EXPECT_EQ(md.frames.first, 7);
    EXPECT_EQ(md.view, "left");
    EXPECT_EQ(parseCommandLine({"save", "s.json", "-o", "t.json"}).output, "t.json");
    EXPECT_EQ(parseCommandLine({"--help"}).command, "help");
}

TEST(CommandLine, ReadsScriptingCommands)
{
    // Reading stops being the host's at the script path: --yes before it sets answerYes, while
    // --no after it is passed on. Were it read on, answerYes would end up false.
    const CommandLine py = parseCommandLine({"python", "--yes", "t.py", "-n", "x", "--no"});
    EXPECT_EQ(py.script, "t.py");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(py.scriptArgs, (std::vector<std::string>{"-n", "x", "--no"})); // the script's, not ours
    EXPECT_TRUE(py.answerYes);
    EXPECT_FALSE(py.quiet);
    const CommandLine quietPy = parseCommandLine({"python", "-q", "t.py", "-q"});
    EXPECT_TRUE(quietPy.quiet);
    EXPECT_EQ(quietPy.scriptArgs, std::vector<std::string>{"-q"});
    const CommandLine press = parseCommandLine({"press", "s.json", "Rig.swap", "--save", "-o", "t.json", "-F", "4"});
    EXPECT_EQ(press.knob, "Rig.swap");
    EXPECT_TRUE(press.save);
    EXPECT_EQ(press.frames.first, 4);
    const CommandLine exe = parseCommandLine({"execute", "s.json", "-n", "A", "-F", "1-5"});
    EXPECT_EQ(exe.nodes, std::vector<std::string>{"A"});
    EXPECT_EQ(exe.frames.last, 5);
}

TEST(CommandLine, FrameRanges)
{
    struct Case {
        const char* text;
        int first, last;
    };
    // A minus at the start of a number is its sign, and the one after a digit separates the ends:
    // "-5--3" is -5, a separator, then -3.
    for (const Case& c : {Case{"5", 5, 5}, Case{"1-10", 1, 10}, Case{"-2-4", -2, 4}, Case{"-5--3", -5, -3}}) {
        const FrameRange r = parseFrameRange(c.text);
        EXPECT_EQ(r.first, c.first) << c.text;
        EXPECT_EQ(r.last, c.last) << c.text;
    }
    // Refused are an empty text, letters, a missing end, an end before its start, a third part,
    // another separator and a number too large for int.
    for (const char* bad : {"", "a", "1-", "3-1", "1-2-3", "1..3", "99999999999"})
        EXPECT_THROW(parseFrameRange(bad), UsageError) << bad;
}

TEST(CommandLine, RefusesWhatItCannotDo)
{
    // Each row breaks one rule. Two nodes cannot share one -o file, metadata takes a single frame
    // and so does press, a knob is written as node.knob, and --save is refused for render.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"paint"},
        {"render"},
        {"render", "a.json", "b.json"},
        {"render", "a.json", "-n"},
        {"render", "a.json", "--fast"},
        {"render", "a.json", "-j", "0"},
        {"render", "a.json", "-n", "A", "-n", "B", "-o", "x.exr"},
        {"metadata", "a.json"},
        {"metadata", "a.json", "-n", "N", "-F", "1-2"},
        {"info", "A", "B"},
        {"save", "a.json", "-n", "N"},
        {"python"},
        {"python", "--fast", "t.py"},
        {"press", "a.json"},
        {"press", "a.json", "NoKnob"},
        {"press", "a.json", "N.k", "-F", "1-3"},
        {"execute", "a.json"},
        {"render", "a.json", "--save"},
        {"monitor", "a.json", "-n", "N", "--screenshot", ""},
    };
    // The empty list has no args[0] to print, hence the test before it.
    for (const auto& args : bad)
        EXPECT_THROW(parseCommandLine(args), UsageError) << (args.empty() ? "" : args[0]);
}

// A value out of range is named with the range, also past the top (1e30 GB was
// said to be not above 0).
TEST(CommandLine, ValuesOutOfRangeNameTheRange)
{
    // The message quotes the value as typed, '1e30', and not a converted number. 2147483647 is the
    // largest int.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"render", "a.json", "--memory-limit", "1e30"},
         "--memory-limit needs a number of gigabytes above 0 and at most 1000000000, not '1e30'"},
        {{"render", "a.json", "--memory-limit", "0"},
         "--memory-limit needs a number of gigabytes above 0 and at most 1000000000, not '0'"},
        {{"render", "a.json", "-j", "99999999999"},
         "-j needs a whole thread count from 1 to 2147483647, not '99999999999'"},
        {{"render", "a.json", "-j", "0"}, "-j needs a whole thread count from 1 to 2147483647, not '0'"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        try {
            parseCommandLine(args);
            ADD_FAILURE() << "no error";
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// An option's value glued to it, as other tools take it, is refused with the
// form this one reads.
TEST(CommandLine, AGluedValueIsRefusedShowingTheSpacedForm)
{
    // The hint cuts after the two characters of a known option, so "-F1-12" gives '-F 1-12'. "-x4"
    // gets no hint because -x is no option.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"render", "a.json", "-j4"}, "unknown option '-j4': its value goes after a space, '-j 4'"},
        {{"render", "a.json", "-F1-12"}, "unknown option '-F1-12': its value goes after a space, '-F 1-12'"},
        {{"render", "a.json", "-nOut"}, "unknown option '-nOut': its value goes after a space, '-n Out'"},
        {{"save", "a.json", "-oout.json"}, "unknown option '-oout.json': its value goes after a space, '-o out.json'"},
        {{"render", "a.json", "-x4"}, "unknown option '-x4'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        try {
            parseCommandLine(c.first);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), c.second);
        }
    }
}
