/*
 * Checks what the console side prints and loads: progress lines, operator messages and questions,
 * the plugin search path and the plugin loader. Output goes to a scratch file or a pseudo-terminal
 * and is read back after the writer is done, since progress looks different on each.
 */
#include "TestSupport.h"
#include "ambrel/Commands.h"
#include "ambrel/ConsoleServices.h"
#include "ambrel/PluginLoader.h"
#include "ambrel/Progress.h"

#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>

using namespace Ambrel;
using namespace AmbrelTest;

TEST(Progress, LineShowsTaskStepsFractionAndMessage)
{
    // Without a stream nothing is printed, but the line is still composed and can be asked for.
    TerminalProgress p(nullptr, false);
    p.begin("Write1", 4);
    EXPECT_EQ(p.currentLine(), "[  0%] Write1 0/4");
    p.stepDone("frame 1");
    p.update(0.5, "Solve cameras");
    // One finished step and half of the next make 1.5 of 4, or 37.5 percent, which is cut to 37
    // and not rounded up.
    EXPECT_EQ(p.currentLine(), "[ 37%] Write1 1/4: Solve cameras");
    // A fraction above 1 counts as 1, giving 2 of 4; leaving out the message keeps the last one.
    p.update(7.0);
    EXPECT_EQ(p.currentLine(), "[ 50%] Write1 1/4: Solve cameras");
}

TEST(Progress, WritesOneLinePerStepWhenNotATerminal)
{
    ScratchDir dir;
    std::FILE* f = std::fopen(dir.file("log").c_str(), "w");
    ASSERT_TRUE(f);
    {
        // The inner block ends the progress object's life before its stream is closed.
        TerminalProgress p(f, true);
        p.begin("W", 2);
        p.update(0.3, "busy");
        p.stepDone("frame 1");
        p.stepDone("frame 2");
    }
    std::fclose(f);
    // Neither begin nor update leaves a line in a file; finished steps do.
    EXPECT_EQ(readText(dir.file("log")), "[ 50%] W 1/2: frame 1\n[100%] W 2/2: frame 2\n");
}

TEST(Progress, OnATerminalOneLineIsRewrittenInPlace)
{
    int master = -1, slave = -1;
    // The slave end counts as a terminal, and what is written to it can be read from the master
    // end.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::FILE* f = fdopen(slave, "w");
    ASSERT_TRUE(f);
    {
        TerminalProgress p(f, true);
        p.begin("W", 2);
        p.stepDone("frame 1");
        p.note("W message: hello");
        p.stepDone("frame 2");
    }
    std::fclose(f);
    std::string shown;
    // Without this the read could wait for more output; now the loop ends when nothing is left.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[512];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        shown.append(buf, size_t(n));
    close(master);
    EXPECT_NE(shown.find("\r[  0%] W 0/2\033[K"), std::string::npos) << shown;
    // The carriage return and ESC[K wipe the progress line before the note is printed, so no rest
    // of it shows behind the note.
    EXPECT_NE(shown.find("\r[ 50%] W 1/2: frame 1\033[K\r\033[KW message: hello"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\r[100%] W 2/2: frame 2\033[K"), std::string::npos) << shown;
}

TEST(PluginSearchPath, SplitsOnColonsAndFallsBack)
{
    // The empty part between two colons is dropped and does not become a folder.
    EXPECT_EQ(pluginSearchPath("a:b::c", "def"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(pluginSearchPath("", "def"), std::vector<std::string>{"def"});
    EXPECT_EQ(pluginSearchPath(nullptr, "def"), std::vector<std::string>{"def"});
}

TEST(PluginLoader, ReportsFilesThatAreNotPlugins)
{
    ScratchDir dir;
    writeText(dir.file("broken.so"), "not a shared object");
    writeText(dir.file("notes.txt"), "ignored");
    const PluginLoadReport r = loadPlugins({dir.path(), dir.file("missing-folder")});
    EXPECT_TRUE(r.loaded.empty());
    // Neither the text file nor the missing folder counts as a failure.
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_NE(r.failures[0].find("broken.so"), std::string::npos);
}

TEST(ConsoleServices, OperatorMessagesPrintVerbatimAndQuestionsGetTheSetAnswer)
{
    startHost(stderr);
    Norv::Image::Node node("Constant", "C1");
    ScratchDir dir;
    std::FILE* f = std::fopen(dir.file("log").c_str(), "w");
    ASSERT_TRUE(f);
    // Both write to the same stream, so their lines stand in the order of the calls.
    ConsoleServices yes(nullptr, f, true), no(nullptr, f, false);
    EXPECT_EQ(yes.message(*node.firstOp(), 'i', "100% %s done"), 1);
    EXPECT_EQ(yes.message(*node.firstOp(), '?', "Proceed?"), 1);
    EXPECT_EQ(no.message(*node.firstOp(), '?', "Proceed?"), 0);
    std::fclose(f);
    EXPECT_EQ(readText(dir.file("log")),
              "C1 message: 100% %s done\nC1 question: Proceed? (answered yes)\nC1 question: Proceed? (answered no)\n");
}
