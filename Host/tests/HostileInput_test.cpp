// `ambrel` under input an adversary would give it: huge numbers and sizes,
// long graphs, odd characters and files, and interrupts.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <unistd.h>

using namespace AmbrelTest;

namespace {

// A Constant feeding `length` pass-through nodes into a Write.
std::string chainScript(int length, const std::string& out)
{
    // The JSON is put together as text, which keeps long chains cheap to build. For a length of 2
    // it links C to M0, M0 to M1 and M1 to W; for 0 the Write takes C directly. Some tests search
    // this text, so its spacing matters to them.
    std::string s =
        R"({"nodes": [{"class": "Constant", "name": "C", "knobs": {"format": "{4 2 1}", "color": "{0.25 0.5 0.75}"}})";
    std::string previous = "C";
    for (int i = 0; i < length; ++i) {
        const std::string name = "M" + std::to_string(i);
        s += ",\n{\"class\": \"ModifyMetaData\", \"name\": \"" + name + "\", \"inputs\": [\"" + previous + "\"]}";
        previous = name;
    }
    return s + ",\n{\"class\": \"Write\", \"name\": \"W\", \"inputs\": [\"" + previous +
           "\"], \"knobs\": {\"file\": \"" + out + "\"}}]}";
}

} // namespace

TEST(HostileInput, FramesBeyondTheScriptLimitAreRefusedEverywhere)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), chainScript(0, dir.file("out.####.exr")));
    // The Python script tries values just past the limit, such as 1000000001, and others that do
    // not fit a 64-bit integer, such as 2**63, for which OverflowError is accepted as well.
    // sys.exit with a text ends the process with status 1, and the except clauses do not catch it,
    // so one accepted value fails the status check below. The last line shows that the limit
    // itself is taken.
    writeText(dir.file("r.py"), "import ambrel, sys\n"
                                "w = ambrel.toNode('W') or ambrel.createNode('Write')\n"
                                "for first, last in [(2147483647, None), (1000000001, None), (-1000000001, 0), (1, "
                                "2147483647), (1, 2**63), (1, -2**70)]:\n"
                                "    try:\n"
                                "        ambrel.render(w, first, last)\n"
                                "        sys.exit('accepted %s %s' % (first, last))\n"
                                "    except ValueError as e:\n"
                                "        print('refused:', e)\n"
                                "    except OverflowError as e:\n"
                                "        print('refused:', e)\n"
                                "try:\n"
                                "    ambrel.setFrameRange(0, 2000000000)\n"
                                "    sys.exit('range accepted')\n"
                                "except ValueError as e:\n"
                                "    print('refused:', e)\n"
                                // A frame of 1e12 read file -727379968, NaN file 0.
                                "c = ambrel.createNode('Constant')\n"
                                "c['format'].setValue('4 2 1')\n"
                                "for f in [1e12, float('nan'), float('-inf'), 1000000001, 2**63, 'x', True]:\n"
                                "    try:\n"
                                "        ambrel.pixels(c, f)\n"
                                "        sys.exit('pixels accepted %r' % (f,))\n"
                                "    except (ValueError, TypeError) as e:\n"
                                "        print('refused:', e)\n"
                                "ambrel.pixels(c, 1000000000)\n");
    // Both ends of a range are checked, and a value starting with a minus is still read as the
    // value of -F. Status 2 marks a bad command line, as opposed to 1 for work that failed.
    for (const char* frames : {"2147483647", "2147483640-2147483647", "-2147483648", "1000000001", "1-1000000001"}) {
        const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q", "-F", frames});
        EXPECT_EQ(r.exitCode, 2) << frames << ": " << r.err;
        EXPECT_NE(r.err.find("outside the frames from -1000000000 to 1000000000"), std::string::npos) << r.err;
    }
    const RunResult py = runAmbrel({"python", "-q", dir.file("r.py")});
    EXPECT_EQ(py.exitCode, 0) << py.out << py.err;
    // The folder holds just the two inputs, so no refused range wrote a frame before it was turned
    // down.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"r.py", "s.json"}));
    // The last frame of the range still renders, and only it.
    const RunResult edge = runAmbrel({"render", dir.file("s.json"), "-q", "-F", "1000000000"});
    EXPECT_EQ(edge.exitCode, 0) << edge.err;
    // Four '#' pad to at least four digits and do not cut, so the ten-digit frame appears in full.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"out.1000000000.exr", "r.py", "s.json"}));
}

// Python's execute took any int: the largest one never ended its frame loop.
TEST(HostileInput, PythonExecuteRefusesTheFramesRenderRefuses)
{
    ScratchDir dir;
    // The script runs the same node after four refusals. The analysis writes its steps to the log
    // named by the first argument, and the exact log compared at the end shows that no refused
    // call got as far as its begin step.
    writeText(dir.file("e.py"),
              "import ambrel, sys\n"
              "x = ambrel.createNode('AmbrelTestAnalysis', 'X')\n"
              "x['log'].setValue(sys.argv[1])\n"
              "for first, last in [(2147483647, 2147483647), (1, 1000000001), (-1000000001, 0), (5, 4)]:\n"
              "    try:\n"
              "        ambrel.execute(x, first, last)\n"
              "        sys.exit('accepted %s %s' % (first, last))\n"
              "    except ValueError as e:\n"
              "        print('refused:', e)\n"
              "ambrel.execute(x, 1000000000, 1000000000)\n");
    // Arguments after the script's path reach it as sys.argv, so x.log becomes sys.argv[1].
    const RunResult r = runAmbrel({"python", "-q", dir.file("e.py"), dir.file("x.log")});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("refused: X: frame 2147483647 is outside the frames from -1000000000 to 1000000000"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("refused: X: the frame range ends before it starts"), std::string::npos) << r.out;
    // Only the last frame of the range ran.
    EXPECT_EQ(readText(dir.file("x.log")), "begin type 1\nexecute 1000000000\nend\n");
}

TEST(HostileInput, HundredThousandNodeChainRendersWithASmallStack)
{
    ScratchDir dir, capture;
    writeText(dir.file("s.json"), chainScript(100000, dir.file("out.exr")));
    // The child inherits the limit: every walk over the chain must do without
    // the process stack.
    struct rlimit before = {};
    getrlimit(RLIMIT_STACK, &before);
    struct rlimit small = before;
    // Only the soft limit is lowered. The hard limit stays as it was, so an ordinary process may
    // raise the soft one back afterwards.
    small.rlim_cur = 512 * 1024;
    setrlimit(RLIMIT_STACK, &small);
    // The limit must be in force when the child starts and is put back right after, so that the
    // test process itself does not go on with 512 KB.
    const Running run = startAmbrel({"render", dir.file("s.json"), "-q", "-j", "4"}, capture.path());
    setrlimit(RLIMIT_STACK, &before);
    const RunResult r = finishAmbrel(run);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Pixels p = readFixture(dir.file("out.exr"));
    ASSERT_EQ(p.width, 4);
    // Index 1 is the green value of the first pixel. It left the Constant as 0.5 and went through
    // the whole chain unchanged.
    EXPECT_FLOAT_EQ(p.values[1], 0.5f);
}

// An analysis stays on the thread that may run Python, whose stack is what
// the system gave it: a graph too deep for it is refused, not walked into a
// crash, whether the command or a button's Python asks.
TEST(HostileInput, AnalysisOfAGraphTooDeepForTheStackIsRefused)
{
    ScratchDir dir;
    std::string script = chainScript(100000, dir.file("out.exr"));
    // The script ends with "]}", which closes the node list. Each node's inputs end in the same
    // two characters, so the search goes from the back to find the list's own end, and the new
    // node lands inside the list.
    script.insert(script.rfind("]}"), R"(,
{"class": "AmbrelTestAnalysis", "name": "X", "inputs": ["M99999"], "knobs": {"log": ")" +
                                          dir.file("x.log") + "\"}}");
    writeText(dir.file("s.json"), script);
    // The count is the 100000 pass-through nodes, the Constant and the analysis itself, which
    // makes 100002. The Write hangs off the chain beside the analysis and is not counted.
    const std::string refused = "X: the graph above it is 100002 nodes deep, more than the ";
    const RunResult command = runAmbrel({"execute", dir.file("s.json"), "-n", "X", "-q"});
    EXPECT_EQ(command.exitCode, 1) << command.err;
    EXPECT_NE(command.err.find(refused), std::string::npos) << command.err;
    EXPECT_NE(command.err.find("that an analysis can walk with this stack (raise it with ulimit -s)"),
              std::string::npos)
        << command.err;
    // The button runs its analysis from Python inside the host and must meet the same depth check
    // as the command.
    const RunResult button = runAmbrel({"press", dir.file("s.json"), "X.analyse", "-q"});
    EXPECT_EQ(button.exitCode, 1) << button.err;
    EXPECT_NE(button.err.find(refused), std::string::npos) << button.err;
    // Neither a log nor a picture exists, so the refusal came before the analysis began.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"s.json"}));
}

TEST(HostileInput, LongChainsLoadSaveAndKeepRefusingLoops)
{
    ScratchDir dir;
    // The first save changes the layout of the handwritten text, so the test compares the first
    // saved file with a save of that file. If they are equal, saving has settled and loses nothing
    // on the way.
    writeText(dir.file("s.json"), chainScript(20000, dir.file("out.exr")));
    const RunResult saved = runAmbrel({"save", dir.file("s.json"), "-o", dir.file("t.json")});
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    const RunResult again = runAmbrel({"save", dir.file("t.json"), "-o", dir.file("u.json")});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(readText(dir.file("t.json")), readText(dir.file("u.json")));
    // The name of the last of the 20000 nodes shows that the chain was saved to its end. Two equal
    // files could both have been cut short.
    EXPECT_NE(readText(dir.file("t.json")).find("\"M19999\""), std::string::npos);

    // A loop closed at the far end of a long chain is still found and named.
    std::string looped = chainScript(2000, dir.file("out.exr"));
    const std::string head = R"("name": "M0", "inputs": ["C"])";
    // M0 now takes its input from M1999, the last node of the chain, which closes a loop of 2000
    // nodes. The searched text must match what chainScript writes to the character: if it is not
    // found, replace throws.
    looped.replace(looped.find(head), head.size(), R"("name": "M0", "inputs": ["M1999"])");
    writeText(dir.file("loop.json"), looped);
    const RunResult loop = runAmbrel({"save", dir.file("loop.json"), "-o", dir.file("v.json")});
    EXPECT_EQ(loop.exitCode, 1);
    EXPECT_NE(loop.err.find("would make a loop"), std::string::npos) << loop.err;
}

TEST(HostileInput, PythonNamesManyUnnamedNodesInOrder)
{
    ScratchDir dir;
    // Constant3 is taken first, so the generated names have to step over it: 1, 2, 4 and so on.
    // With one number skipped, the 20000th name is Constant20001. The set shows that no name was
    // given twice.
    writeText(dir.file("n.py"), "import ambrel\n"
                                "ambrel.createNode('Constant', 'Constant3')\n"
                                "names = [ambrel.createNode('Constant').name() for i in range(20000)]\n"
                                "assert names[:3] == ['Constant1', 'Constant2', 'Constant4'], names[:3]\n"
                                "assert names[-1] == 'Constant20001', names[-1]\n"
                                "assert len(set(names)) == 20000\n");
    const RunResult r = runAmbrel({"python", "-q", dir.file("n.py")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

namespace {

// The checksum that PNG asks for, worked out bit by bit without a table. It starts with all bits
// set and is inverted at the end; leaving out either step gives a value that PNG readers reject.
std::uint32_t crc32(const std::string& bytes)
{
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes) {
        c ^= b;
        // For each bit the value moves right, and the constant is mixed in when the bit that falls
        // out was 1. The subtraction makes the mask: 0 - 1 wraps to all ones, and 0 - 0 leaves it
        // zero.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// PNG stores its numbers with the highest byte first, whatever the order of the machine.
std::string bigEndian(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The length counts the data alone, while the checksum covers the type and the data. Readers check
// both, so a chunk that mixes them up would be refused for the wrong reason.
std::string pngChunk(const std::string& type, const std::string& data)
{
    return bigEndian(std::uint32_t(data.size())) + type + data + bigEndian(crc32(type + data));
}

// A PNG header that declares width x height RGB pixels, with almost no data.
std::string tinyPngDeclaring(std::uint32_t width, std::uint32_t height)
{
    // The explicit length keeps the zero bytes. Built from the literal alone, the string would end
    // at the first one.
    const std::string ihdr = bigEndian(width) + bigEndian(height) + std::string("\x08\x02\x00\x00\x00", 5);
    // zlib stream of a few zero bytes
    const std::string idat("\x78\x9c\x63\x60\x80\x00\x00\x00\x0a\x00\x01", 11);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) + pngChunk("IEND", "");
}

} // namespace

TEST(HostileInput, DeclaredSizesAreCheckedBeforeAnyPlaneIsAllocated)
{
    // The child's output goes to a second folder, so that listing the first shows just what the
    // command itself left behind.
    ScratchDir dir, capture;
    writeText(dir.file("big.png"), tinyPngDeclaring(30000, 30000));
    // The file is 8 bytes of signature and chunks of 25, 23 and 12 bytes, 68 in all. Its size on
    // disk therefore gives no hint of the 900 million pixels it declares.
    ASSERT_LT(readText(dir.file("big.png")).size(), 80u);
    writeText(dir.file("s.json"), R"({"nodes": [
    {"class": "Read", "name": "Plate", "knobs": {"file": ")" +
                                      dir.file("big.png") + R"("}},
    {"class": "Write", "name": "Out", "inputs": ["Plate"], "knobs": {"file": ")" +
                                      dir.file("out.png") + R"("}}]})");
    // The limit is set here: the default (half the memory) of a large machine
    // would let the declared size through.
    const RunResult r =
        finishAmbrel(startAmbrel({"render", dir.file("s.json"), "-q", "--memory-limit", "8"}, capture.path()));
    const long peak = r.peakKilobytes;
    EXPECT_EQ(r.exitCode, 1);
    // 30000 x 30000 x 3 makes 2.7 billion values, so 21.6 GB counts 8 bytes for each. The Write's
    // figure further down counts 4: 40000 x 20000 x 4 values give 12.8 GB. A GB is 10^9 bytes in
    // both.
    EXPECT_NE(r.err.find("Plate: " + dir.file("big.png") +
                         ": image of 30000 x 30000 x 3 channels needs 21.6 GB, more than the limit of 8.0 GB"
                         " (set AMBREL_MEMORY_LIMIT or --memory-limit, in GB)"),
              std::string::npos)
        << r.err;
    // An error message alone could also come after the memory was taken. The peak of the child
    // process shows that the check came first.
    EXPECT_LT(peak, memoryBound(200 * 1024)) << "peak resident memory in KB";

    // The default limit, with a size no machine has half of.
    writeText(dir.file("h.json"), R"({"nodes": [
    {"class": "Constant", "name": "Huge", "knobs": {"format": "{2147483647 2147483647 1}"}},
    {"class": "Write", "name": "Out", "inputs": ["Huge"], "knobs": {"file": ")" +
                                      dir.file("out.exr") + R"("}}]})");
    // A limit set in the caller's environment would reach the child and replace the default that
    // this part is about.
    unsetenv("AMBREL_MEMORY_LIMIT");
    const RunResult byDefault = runAmbrel({"render", dir.file("h.json"), "-q"});
    EXPECT_EQ(byDefault.exitCode, 1);
    EXPECT_NE(byDefault.err.find(
                  "Out: image of 2147483647 x 2147483647 x 4 channels needs 73786976226.1 GB, more than the limit of "),
              std::string::npos)
        << byDefault.err;
    EXPECT_NE(byDefault.err.find(" GB (set AMBREL_MEMORY_LIMIT or --memory-limit, in GB)"), std::string::npos)
        << byDefault.err;

    // Sizes from knobs, with the limit from the option or the environment; the
    // node named is the one whose image would not fit.
    writeText(dir.file("c.json"), R"({"nodes": [
    {"class": "Constant", "name": "Wide", "knobs": {"format": "{40000 20000 1}"}},
    {"class": "Write", "name": "Out", "inputs": ["Wide"], "knobs": {"file": ")" +
                                      dir.file("out.exr") + R"("}}]})");
    const RunResult option = runAmbrel({"render", dir.file("c.json"), "-q", "--memory-limit", "2"});
    EXPECT_EQ(option.exitCode, 1);
    EXPECT_NE(option.err.find("Out: image of 40000 x 20000 x 4 channels needs 12.8 GB, more than the limit of 2.0 GB"),
              std::string::npos)
        << option.err;
    // The child inherits the variable. It is removed right after the run, so that the next command
    // is judged by its option alone.
    setenv("AMBREL_MEMORY_LIMIT", "0.5", 1);
    const RunResult env = runAmbrel({"render", dir.file("c.json"), "-q"});
    unsetenv("AMBREL_MEMORY_LIMIT");
    EXPECT_NE(env.err.find("more than the limit of 0.5 GB"), std::string::npos) << env.err;
    // A negative limit is a mistake on the command line and gives status 2, not the 1 of a picture
    // that does not fit.
    EXPECT_EQ(runAmbrel({"render", dir.file("c.json"), "-q", "--memory-limit", "-1"}).exitCode, 2);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"big.png", "c.json", "h.json", "s.json"}));
}

TEST(HostileInput, InterruptDuringAWriteKeepsTheOldFileAndTheFinishedFrames)
{
    // One Ctrl-C, and two in a row: either way the folder ends as it was plus
    // the frames finished before, with no temporary file left.
    for (int signals : {1, 2}) {
        SCOPED_TRACE(signals);
        ScratchDir dir, capture;
        // This text is no picture, so any write to the file, even a partial one, would show in the
        // comparison at the end.
        writeText(dir.file("out.0002.exr"), "old");
        writeText(dir.file("keep.txt"), "mine");
        // At 8000 x 4000 a frame takes long enough to write that the signal can arrive in the
        // middle of frame 2.
        writeText(dir.file("s.json"), R"({"first_frame": 1, "last_frame": 3, "nodes": [
      {"class": "Constant", "name": "C", "knobs": {"format": "{8000 4000 1}", "color": "{0.1 0.2 0.3}"}},
      {"class": "Write", "name": "W", "inputs": ["C"], "knobs": {"file": ")" +
                                          dir.file("out.####.exr") + R"("}}]})");
        const Running run = startAmbrel({"render", dir.file("s.json"), "-q"}, capture.path());
        // Frame 2's temporary file appears once its write has begun.
        bool writing = false;
        // The loop looks about every 2 ms, for some 12 seconds or longer, for a name that starts
        // with ".out.0002". Frame 1 is complete by then, and the old file must still be in place.
        for (int i = 0; i < 6000 && !writing; ++i) {
            for (const std::string& f : dir.list())
                writing = writing || f.rfind(".out.0002", 0) == 0;
            if (!writing)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(writing);
        for (int i = 0; i < signals; ++i)
            kill(run.pid, SIGINT);
        const RunResult r = finishAmbrel(run);
        // 130 is 128 plus 2, the number of SIGINT, which is how shells report a process ended by
        // Ctrl-C.
        EXPECT_EQ(r.exitCode, 130) << r.err;
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"keep.txt", "out.0001.exr", "out.0002.exr", "s.json"}));
        EXPECT_EQ(readText(dir.file("out.0002.exr")), "old");
        // Reading the size back shows that frame 1 is a complete picture and not just a name in
        // the folder.
        EXPECT_EQ(readFixture(dir.file("out.0001.exr")).width, 8000);
    }
}

TEST(HostileInput, InterruptRaisesKeyboardInterruptInPlainPython)
{
    // The two waits take a signal differently: a loop that keeps running Python code, and a call
    // that blocks in the system until it is woken.
    const std::vector<std::string> waits = {"while True:\n        pass", "time.sleep(60)"};
    for (const std::string& wait : waits) {
        SCOPED_TRACE(wait);
        ScratchDir dir, capture;
        // The wait goes into the try block with its first line indented here. The loop's second
        // line brings its own eight spaces, which it needs to stay in the loop's body.
        writeText(dir.file("w.py"), "import time\n"
                                    "try:\n"
                                    "    print('started', flush=True)\n"
                                    "    " +
                                        wait +
                                        "\n"
                                        "finally:\n"
                                        "    print('finally ran', flush=True)\n");
        const Running run = startAmbrel({"python", "-q", dir.file("w.py")}, capture.path());
        // The signal must not arrive before Python has entered the try block. The script prints
        // and flushes a word there, and the test waits about 15 seconds or longer for it.
        for (int i = 0; i < 3000 && readText(run.outPath).find("started") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A short pause lets the script get from the print into the wait itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(run.pid, SIGINT);
        const RunResult r = finishAmbrel(run);
        EXPECT_EQ(r.exitCode, 130) << r.err;
        // The clean-up ran and the exception was still reported on the way out, so the signal went
        // through Python and did not end the process at once.
        EXPECT_NE(r.out.find("finally ran"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("KeyboardInterrupt"), std::string::npos) << r.err;
    }
}

// Work that swallows the interrupt (here a script; in practice a library call that
// cannot be interrupted) is ended after a short grace period, with the signal's status.
TEST(HostileInput, OneSignalEndsWorkThatIgnoresTheInterrupt)
{
    // The statuses are 128 plus the signal's number: 2 for SIGINT gives 130, and 15 for SIGTERM
    // gives 143.
    const struct {
        int signal, status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        ScratchDir dir, capture;
        // The script catches each KeyboardInterrupt and goes back to sleep, so it cannot end by
        // itself and the host has to end it.
        writeText(dir.file("w.py"), "import time\n"
                                    "print('started', flush=True)\n"
                                    "while True:\n"
                                    "    try:\n"
                                    "        time.sleep(60)\n"
                                    "    except KeyboardInterrupt:\n"
                                    "        pass\n");
        const Running run = startAmbrel({"python", "-q", dir.file("w.py")}, capture.path());
        for (int i = 0; i < 3000 && readText(run.outPath).find("started") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(run.pid, c.signal);
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = finishAmbrel(run);
        // The limit of 20 seconds lies well below the 60 of a single sleep, so a process that
        // merely waited for the sleep to finish would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_NE(r.err.find("ambrel: interrupted"), std::string::npos) << r.err;
    }
}

// The Ctrl-C that stops an analysis or a render was raised a second time at the first line
// of the script's handler, so its clean-up never ran.
TEST(HostileInput, InterruptDuringPythonExecuteRaisesKeyboardInterruptOnce)
{
    struct Road {
        const char* call;  // the script's slow call, with its node made before
        const char* ready; // the file whose appearance shows the call under way
        const char* ended; // what that file holds once the call has ended, if anything
    };
    // Both calls ask for 100000 frames with a delay set, so they are still at work when the signal
    // comes. The nodes are made before the try block, which leaves the slow call alone inside it.
    const Road roads[] = {
        {"x = ambrel.createNode('AmbrelTestAnalysis', 'X')\n"
         "x['log'].setValue(sys.argv[1] + '/x.log')\n"
         "x['delay'].setValue(100)\n"
         "call = lambda: ambrel.execute(x, 1, 100000)\n",
         "x.log", "end"},
        {"t = ambrel.createNode('AmbrelTestOp', 'T')\n"
         "t['delay'].setValue(100)\n"
         "w = ambrel.createNode('Write', 'W')\n"
         "w.setInput(0, t)\n"
         "w['file'].setValue(sys.argv[1] + '/out.####.exr')\n"
         "call = lambda: ambrel.render(w, 1, 100000)\n",
         "out.0001.exr", nullptr},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.ready);
        ScratchDir dir, capture;
        // The handler sleeps for 0.3 seconds before it prints. A second KeyboardInterrupt raised
        // late would fall into that time and keep 'handled once' from appearing.
        writeText(dir.file("e.py"), std::string("import ambrel, sys, time\n") + road.call +
                                        "try:\n"
                                        "    call()\n"
                                        "except KeyboardInterrupt:\n"
                                        "    time.sleep(0.3)\n"
                                        "    print('handled once', flush=True)\n"
                                        "finally:\n"
                                        "    print('clean-up ran', flush=True)\n");
        const Running run = startAmbrel({"python", "-q", dir.file("e.py"), dir.path()}, capture.path());
        // The wait is for a file that the slow call itself produces, for about 30 seconds or
        // longer. A signal sent earlier could hit the setup, outside the try block.
        for (int i = 0; i < 6000 && !std::filesystem::exists(dir.file(road.ready)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(run.pid, SIGINT);
        const RunResult r = finishAmbrel(run);
        EXPECT_NE(r.out.find("handled once"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find("clean-up ran"), std::string::npos) << r.out << r.err;
        // The script handles its interrupt, so a traceback would mean that another exception got
        // out.
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        // An interrupted analysis must still have run its end step, which writes this word to its
        // log. The render has no such step and leaves the field null.
        if (road.ended) {
            EXPECT_NE(readText(dir.file(road.ready)).find(road.ended), std::string::npos);
        }
    }
}

TEST(HostileInput, GreyPicturesAreReadAsRedGreenAndBlue)
{
    struct Case {
        std::vector<std::string> channels;
        std::vector<std::string> written;
    };
    // The grey value is repeated in red, green and blue. An alpha channel stays alpha and must not
    // be taken for a second colour.
    const Case cases[] = {{{"Y"}, {"R", "G", "B"}}, {{"Y", "A"}, {"R", "G", "B", "A"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels.size());
        ScratchDir dir;
        const Pixels grey = patternPixels(5, 3, c.channels, true);
        writeFixture(dir.file("grey.png"), grey, {}, true);
        writeText(dir.file("s.json"), R"({"nodes": [
      {"class": "Read", "name": "R", "knobs": {"file": ")" +
                                          dir.file("grey.png") + R"("}},
      {"class": "Write", "name": "W", "inputs": ["R"], "knobs": {"file": ")" +
                                          dir.file("out.png") + R"("}}]})");
        const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Pixels out = readFixture(dir.file("out.png"));
        ASSERT_EQ(out.channels, c.written);
        // The two files have different numbers of values per pixel. With grey and alpha, pixel p
        // starts at p * 2 in the input and at p * 4 in the output, where alpha moves from place 1
        // to place 3.
        const size_t in = c.channels.size(), n = c.written.size();
        for (size_t p = 0; p < 15; ++p) {
            for (size_t k = 0; k < 3; ++k)
                EXPECT_FLOAT_EQ(out.values[p * n + k], grey.values[p * in]) << p;
            if (in == 2) {
                EXPECT_FLOAT_EQ(out.values[p * n + 3], grey.values[p * in + 1]) << p;
            }
        }
    }
}

TEST(HostileInput, WritingAlphaAloneWhileThePictureStaysBehindIsRefused)
{
    ScratchDir dir;
    // The file has alpha and a channel of another layer, but no red, green or blue. Writing the
    // alpha alone would look like success while the picture in mask.Y was dropped.
    writeFixture(dir.file("matte.exr"), patternPixels(4, 2, {"A", "mask.Y"}));
    writeText(dir.file("s.json"), R"({"nodes": [
    {"class": "Read", "name": "R", "knobs": {"file": ")" +
                                      dir.file("matte.exr") + R"("}},
    {"class": "Write", "name": "W", "inputs": ["R"], "knobs": {"file": ")" +
                                      dir.file("out.png") + R"("}}]})");
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("W: the picture has no red, green or blue to write, and its channels mask.Y do not go into"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"matte.exr", "s.json"}));
}

namespace {

std::string oneNodeScript(const std::string& node) { return "{\"nodes\": [" + node + "]}"; }

} // namespace

TEST(HostileInput, NulCharactersAreRefusedNamingTheNodeAndKnob)
{
    ScratchDir dir;
    struct Case {
        std::string script, message;
    };
    const Case cases[] = {
        {oneNodeScript(R"({"class": "Constant", "name": "R\u0000X"})"),
         "node '#1': the node name holds a NUL character"},
        {oneNodeScript(R"({"class": "Constant", "name": "C", "knobs": {"color": "1\u00002 3"}})"),
         "node 'C': knob 'color': the value holds a NUL character"},
        {oneNodeScript(R"({"class": "ModifyMetaData", "name": "M", "knobs": {"metadata": "a/b = \"x\u0000y\""}})"),
         "node 'M': knob 'metadata': the value holds a NUL character"},
        {oneNodeScript(R"({"class": "Write", "name": "W", "knobs": {"file": "a.exr\u0000.png"}})"),
         "node 'W': knob 'file': the value holds a NUL character"},
    };
    for (const Case& c : cases) {
        writeText(dir.file("s.json"), c.script);
        // Saving is enough, because the values are refused while the script is loaded.
        const RunResult r = runAmbrel({"save", dir.file("s.json"), "-o", dir.file("out.json")});
        EXPECT_EQ(r.exitCode, 1) << c.script;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The doubled backslash reaches Python as \0. The last line of the script checks that the
    // refused calls left nothing behind: no node under the name cut at the NUL, and no part of the
    // file name in the knob.
    writeText(dir.file("n.py"), "import ambrel\n"
                                "w = ambrel.createNode('Write')\n"
                                "for f in [lambda: ambrel.createNode('Constant', 'R\\0X'),\n"
                                "          lambda: w['file'].setValue('a.exr\\0.png'),\n"
                                "          lambda: w['file'].fromScript('a.exr\\0.png')]:\n"
                                "    try:\n"
                                "        f()\n"
                                "        raise SystemExit('accepted')\n"
                                "    except ValueError as e:\n"
                                "        assert 'NUL' in str(e), e\n"
                                "assert ambrel.toNode('R') is None and w['file'].value() == ''\n");
    const RunResult py = runAmbrel({"python", "-q", dir.file("n.py")});
    EXPECT_EQ(py.exitCode, 0) << py.err;
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"n.py", "s.json"}));
}

TEST(HostileInput, FormatsThatCannotBeSavedAreRefusedAndTheRestRoundTrip)
{
    ScratchDir dir;
    struct Case {
        const char* format;
        bool taken;
    };
    // Refused are fractions, sizes past the range of int, a zero in the last place, and a fraction
    // inside the longer form of seven numbers. The largest int is still taken.
    const Case cases[] = {{"{0.5 0.5 1}", false},       {"{3e9 3e9 1}", false}, {"{10 10 0}", false},
                          {"{8 4 0 0 8.5 4 1}", false}, {"{3 2 1}", true},      {"{8 4 1 1 7 3 2}", true},
                          {"{2147483647 1 1}", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        writeText(dir.file("s.json"),
                  oneNodeScript(std::string(R"({"class": "Constant", "name": "C", "knobs": {"format": ")") + c.format +
                                "\"}}"));
        const RunResult first = runAmbrel({"save", dir.file("s.json"), "-o", dir.file("a.json")});
        if (!c.taken) {
            EXPECT_EQ(first.exitCode, 1);
            EXPECT_NE(first.err.find("knob 'format': bad value"), std::string::npos) << first.err;
            // A refused format has no saved script to compare, so the round trip is left out.
            continue;
        }
        ASSERT_EQ(first.exitCode, 0) << first.err;
        const RunResult second = runAmbrel({"save", dir.file("a.json"), "-o", dir.file("b.json")});
        ASSERT_EQ(second.exitCode, 0) << second.err;
        // The second save starts from the first one's text. Equal files mean that the format reads
        // back as it was written, without rounding or loss.
        EXPECT_EQ(readText(dir.file("a.json")), readText(dir.file("b.json")));
    }
}

TEST(HostileInput, ScriptFilesThatAreNoScriptsAreRefusedClearly)
{
    ScratchDir dir;
    // With a key given twice, the value that counts would depend on the parser, so the script is
    // refused and not read one way or the other.
    writeText(dir.file("twice.json"), R"({"nodes": [{"class": "Constant", "name": "A", "name": "B"}]})");
    writeText(dir.file("knobs.json"),
              R"({"nodes": [{"class": "Constant", "name": "A", "knobs": {"alpha": 1, "alpha": 0}}]})");
    // A number past a double's range (the fuzzer's find: it ended the process).
    writeText(dir.file("huge.json"), "{\"nodes\": [],\n \"first_frame\": 888e888}");
    struct Case {
        std::string path, message;
    };
    const Case cases[] = {
        {"/dev/zero", "/dev/zero: is not a regular file"},
        {dir.path(), dir.path() + ": is a folder, not a script"},
        {dir.file("twice.json"), "the key \"name\" is given twice in one object"},
        {dir.file("knobs.json"), "the key \"alpha\" is given twice in one object"},
        {dir.file("huge.json"), "not a valid script at line 2, column 23: number overflow parsing '888e888'"}};
    for (const Case& c : cases) {
        const RunResult r = runAmbrel({"render", c.path, "-q"});
        EXPECT_EQ(r.exitCode, 1) << c.path;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A FIFO named to Read blocked the render until a signal came; a folder and a device
// were handed to the readers as pictures.
TEST(HostileInput, PictureFilesThatAreNoFilesAreRefusedUnopened)
{
    ScratchDir dir;
    // Nothing writes to these pipes, so an ordinary open for reading would wait for ever. The test
    // can finish only if the type is checked first. Two extensions are used because EXR files and
    // other pictures have readers of their own.
    ASSERT_EQ(::mkfifo(dir.file("pipe.exr").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder.png"));
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("pipe.exr"), "it is a FIFO (a named pipe)"},
        {dir.file("pipe.png"), "it is a FIFO (a named pipe)"},
        {dir.file("folder.png"), "it is a folder"},
        {"/dev/null", "it is a device"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        writeText(dir.file("s.json"),
                  R"({"nodes": [{"class": "Read", "name": "R", "knobs": {"file": ")" + path +
                      R"("}}, {"class": "Write", "name": "W", "inputs": ["R"], "knobs": {"file": ")" +
                      dir.file("out.exr") + R"("}}]})");
        const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
        EXPECT_EQ(r.exitCode, 1);
        // The message has to name the node, the path and the kind of thing found, and no output
        // may appear.
        EXPECT_NE(r.err.find("R: " + path + ": cannot open image: " + message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.exr")));
    }
}

// A folder given to `python` ran as an empty script and succeeded; /dev/zero was
// read until the memory ran out.
TEST(HostileInput, PythonFilesThatAreNoScriptsAreRefusedClearly)
{
    ScratchDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {dir.path(), "is a folder, not a Python file"},
        {"/dev/zero", "is a device, not a Python file"},
        {dir.file("missing.py"), "cannot read the file"},
    };
    for (const auto& [path, message] : cases) {
        const RunResult r = runAmbrel({"python", "-q", path});
        EXPECT_EQ(r.exitCode, 1) << path;
        // The whole error output is compared, so a traceback or a second line would fail the test
        // too.
        EXPECT_EQ(r.err, "ambrel: " + path + ": " + message + "\n") << path;
    }
}

TEST(HostileInput, OutputNamesAndLinksAtTheLimits)
{
    ScratchDir dir;
    // The longest names a folder takes, and a link that points at itself.
    for (size_t length : {240u, 250u, 255u}) {
        // The four characters of ".exr" count towards the length. 255 bytes is the usual limit for
        // a name on Linux, and the temporary file written beside the output has to fit it too, so
        // its name cannot simply be the full name with something added.
        const std::string name = std::string(length - 4, 'n') + ".exr";
        writeText(dir.file("s.json"), chainScript(0, dir.file(name)));
        const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
        EXPECT_EQ(r.exitCode, 0) << length << ": " << r.err;
        EXPECT_EQ(readFixture(dir.file(name)).width, 4) << length;
        // The picture is removed so that the list at the end holds just the script and the link.
        std::remove(dir.file(name).c_str());
    }
    ASSERT_EQ(symlink(dir.file("self.exr").c_str(), dir.file("self.exr").c_str()), 0);
    writeText(dir.file("s.json"), chainScript(0, dir.file("self.exr")));
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("self.exr: its symbolic links make a loop"), std::string::npos) << r.err;
    // lstat looks at the link itself, where stat would follow it into the loop and fail. The link
    // must still be there and not have been replaced by a picture.
    struct stat st = {};
    ASSERT_EQ(lstat(dir.file("self.exr").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Saving a script to the same name must fail as well and leave no temporary file.
    const RunResult save = runAmbrel({"save", dir.file("s.json"), "-o", dir.file("self.exr")});
    EXPECT_EQ(save.exitCode, 1);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"s.json", "self.exr"}));
}

TEST(HostileInput, PythonValuesOfTheWrongKindRaiseValueError)
{
    ScratchDir dir;
    // None and a list are the wrong kind for a number knob, and NaN and infinity are no frames.
    // The words looked for show that the message names what was refused, and the last line shows
    // that the current frame stayed at 1.
    writeText(dir.file("v.py"), "import ambrel\n"
                                "c = ambrel.createNode('Constant')\n"
                                "for f, words in [(lambda: c['alpha'].setValue(None), 'alpha'),\n"
                                "                 (lambda: c['alpha'].setValue([1]), 'alpha'),\n"
                                "                 (lambda: ambrel.setFrame(float('nan')), 'frame'),\n"
                                "                 (lambda: ambrel.setFrame(float('inf')), 'frame')]:\n"
                                "    try:\n"
                                "        f()\n"
                                "        raise SystemExit('accepted')\n"
                                "    except ValueError as e:\n"
                                "        assert words in str(e), e\n"
                                "assert ambrel.frame() == 1\n");
    const RunResult r = runAmbrel({"python", "-q", dir.file("v.py")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(HostileInput, HelpAndBothReadmesListTheSameCommands)
{
    const RunResult help = runAmbrel({"help"});
    ASSERT_EQ(help.exitCode, 0);
    std::vector<std::string> synopses;
    // The help indents its command lines by two spaces and the readmes by four. Both are stripped,
    // so the texts can be compared directly.
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  ambrel ", 0) == 0)
            synopses.push_back(line.substr(2));
    // A new command changes this count, and it has to be added to the help and to both readmes.
    // The count also stops two empty lists from passing as equal.
    ASSERT_EQ(synopses.size(), 9u) << help.out;
    EXPECT_EQ(synopses.back(), "ambrel help");
    for (const char* readme : {"/README.md", "/Host/README.md"}) {
        const std::string text = readText(std::string(AMBREL_SOURCE_DIR) + readme);
        std::vector<std::string> listed;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("    ambrel ", 0) == 0)
                listed.push_back(line.substr(4));
        // The lists are compared in order and word for word, so a changed option in one synopsis
        // fails here.
        EXPECT_EQ(listed, synopses) << readme;
        for (const char* option : {"--yes", "--no", "--memory-limit", "AMBREL_MEMORY_LIMIT", "-q", "--view"})
            EXPECT_NE(text.find(option), std::string::npos) << readme << " " << option;
    }
    for (const char* option : {"--yes", "--no", "--memory-limit", "AMBREL_MEMORY_LIMIT", "--view", "-q"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(HostileInput, InfoOnATerminalShowsHelpWithoutMarkup)
{
    ScratchDir capture;
    int master = -1;
    // The child gets a new terminal as its output, because the command shows help differently on a
    // terminal and in a pipe. The parent reads what is shown through master.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("AMBREL_PLUGIN_PATH", AMBREL_TEST_PLUGIN_DIR, 1);
        execl(AMBREL_EXE, AMBREL_EXE, "info", "AmbrelTestHtml", static_cast<char*>(nullptr));
        // This is reached only when execl fails. _exit leaves the copied process at once, without
        // running the test program's own exit handlers a second time.
        _exit(127);
    }
    std::string out;
    char buffer[4096];
    // The output is read before the child is waited for, since a child blocked on a full terminal
    // buffer would not end. The loop stops at 0 or at an error; on Linux, reading after the child
    // has gone gives an error.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        out.append(buffer, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    // The tags are gone and the entities decoded: &amp; shows as & and &lt;them&gt; as <them>.
    // That is why the checks below look for particular tags and not for any angle bracket.
    EXPECT_NE(out.find("Turns things & shows <them>."), std::string::npos) << out;
    EXPECT_NE(out.find("Heading"), std::string::npos) << out;
    EXPECT_EQ(out.find("<h3>"), std::string::npos) << out;
    EXPECT_EQ(out.find("<p>"), std::string::npos) << out;
    // Piped, the text stays as the operator gave it.
    const RunResult piped = runAmbrel({"info", "AmbrelTestHtml"});
    EXPECT_NE(piped.out.find("<h3>Heading</h3><p>Turns things &amp; shows &lt;them&gt;.</p>"), std::string::npos)
        << piped.out;
}
