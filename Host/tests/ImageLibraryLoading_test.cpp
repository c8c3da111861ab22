// The image library (and the couple of hundred libraries it brings, BLAS among them) is
// loaded on the first file read or written that the EXR module does not take, not by
// commands and scripts that touch none, nor by the usual EXR files.
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace AmbrelTest;

namespace {

// A script that does `body` and then prints which of the libraries are mapped.
std::string reportingScript(const std::string& body)
{
    return "import ambrel, sys\n" + body +
           "maps = open('/proc/self/maps').read()\n"
           "print('image library', 'OpenImageIO' in maps)\n"
           "print('blas', 'blas' in maps)\n";
}

} // namespace

TEST(ImageLibraryLoading, OnlyAScriptThatTouchesAFileLoadsTheImageLibrary)
{
    ScratchDir dir;
    writeFixture(dir.file("in.exr"), patternPixels(4, 2, {"R", "G", "B"}));
    writeFixture(dir.file("in.png"), patternPixels(4, 2, {"R", "G", "B"}));
    struct Case {
        const char* name;
        std::string body;
        bool loads;
    };
    const Case cases[] = {
        {"nodes and knobs only",
         "c = ambrel.createNode('Constant', 'C')\nt = ambrel.createNode('AmbrelTestOp', 'T')\nt.setInput(0, c)\n"
         "w = ambrel.createNode('Write', 'W')\nw['file'].setValue('" +
             dir.file("never.exr") + "')\n",
         false},
        {"a file read",
         "r = ambrel.createNode('Read', 'R')\nr['file'].setValue('" + dir.file("in.png") +
             "')\n"
             "w = ambrel.createNode('Write', 'W')\nw.setInput(0, r)\nw['file'].setValue('" +
             dir.file("out.png") + "')\nambrel.render(w, 1)\n",
         true},
        {"an EXR file read and written",
         "r = ambrel.createNode('Read', 'R')\nr['file'].setValue('" + dir.file("in.exr") +
             "')\n"
             "w = ambrel.createNode('Write', 'W')\nw.setInput(0, r)\nw['file'].setValue('" +
             dir.file("out.exr") + "')\nambrel.render(w, 1)\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir.file("t.py"), reportingScript(c.body));
        const RunResult r = runAmbrel({"python", dir.file("t.py")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string loaded = c.loads ? "True" : "False";
        EXPECT_NE(r.out.find("image library " + loaded + "\n"), std::string::npos) << r.out;
        if (!c.loads) {
            EXPECT_NE(r.out.find("blas False\n"), std::string::npos) << r.out;
        }
    }
}

TEST(ImageLibraryLoading, CommandsOnAScriptWithoutFilesNeverOpenTheImageLibrary)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), R"({"nodes": [{"class": "Constant", "name": "C"},
    {"class": "AmbrelTestOp", "name": "T", "inputs": ["C"]}]})");
    writeFixture(dir.file("in.png"), patternPixels(4, 2, {"R", "G", "B"}));
    writeText(dir.file("r.json"),
              R"({"nodes": [{"class": "Read", "name": "R", "knobs": {"file": ")" + dir.file("in.png") + R"("}}]})");
    // The loader names on standard error every file it opens, at start and later.
    setenv("LD_DEBUG", "files", 1);
    struct Case {
        std::vector<std::string> args;
        bool opens;
    };
    const Case cases[] = {{{"help"}, false},
                          {{"info"}, false},
                          {{"info", "Write"}, false},
                          {{"save", dir.file("s.json"), "-o", dir.file("back.json")}, false},
                          {{"metadata", dir.file("s.json"), "-n", "T"}, false},
                          // The yardstick: a script with a file does open it.
                          {{"metadata", dir.file("r.json"), "-n", "R"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const RunResult r = runAmbrel(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        EXPECT_EQ(r.err.find("OpenImageIO") != std::string::npos, c.opens);
        EXPECT_EQ(r.err.find("ambrel-imagefiles") != std::string::npos, c.opens);
    }
    unsetenv("LD_DEBUG");
}
