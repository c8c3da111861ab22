/*
 * Checks how JSON text becomes a Script and how a Script gets back to disk. Text goes through
 * parseScript directly or through saveScript and loadScript, and the tests then compare views,
 * frame range, nodes, inputs and knob text. Knob values end up as plain text whatever their JSON
 * type was, and both their order and the input slots carry meaning. Bad input must surface as a
 * ScriptError that names the file and, where they are known, the node and the knob.
 */
#include "TestSupport.h"
#include "ambrel/Script.h"

#include <gtest/gtest.h>

using namespace Ambrel;
using namespace AmbrelTest;

TEST(Script, ParsesNodesInputsAndKnobTextInFileOrder)
{
    const Script s = parseScript(R"({
    "views": ["left", "right"], "first_frame": 3, "last_frame": 5,
    "nodes": [
      {"class": "Read", "name": "Read1", "knobs": {"file": "in.####.exr", "first": 3}},
      {"class": "Merge", "name": "M", "inputs": ["Read1", null, "Read1"],
       "knobs": {"zeta": "1", "alpha": [1, 2.5, true]}}
    ]})",
                                 "a.json");
    EXPECT_EQ(s.views, (std::vector<std::string>{"left", "right"}));
    EXPECT_EQ(s.firstFrame, 3);
    EXPECT_EQ(s.lastFrame, 5);
    ASSERT_EQ(s.nodes.size(), 2u);
    // The JSON number 3 is kept as the text "3", so later code deals with a single knob value
    // type.
    EXPECT_EQ(s.nodes[0].knobs[1], (std::pair<std::string, std::string>{"first", "3"}));
    const ScriptNode* m = s.find("M");
    ASSERT_TRUE(m);
    // A null input holds its slot as an empty string, so the third entry keeps index 2, and one
    // node may feed several inputs.
    EXPECT_EQ(m->inputs, (std::vector<std::string>{"Read1", "", "Read1"}));
    // Knobs keep file order: a sorted container would put "alpha" ahead of "zeta" and fail here.
    EXPECT_EQ(m->knobs[0].first, "zeta");
    EXPECT_EQ(m->knobs[1].second, "{1 2.5 true}");
}

TEST(Script, DefaultsToOneMainViewAndFrameOne)
{
    const Script s = parseScript(R"({"nodes": []})", "a.json");
    EXPECT_EQ(s.views, std::vector<std::string>{"main"});
    EXPECT_EQ(s.firstFrame, 1);
    EXPECT_EQ(s.lastFrame, 1);
}

TEST(Script, SaveAndLoadGiveTheSameScript)
{
    ScratchDir dir;
    Script s;
    s.views = {"main", "cam2"};
    s.firstFrame = -1;
    s.lastFrame = 4;
    // The quote and backslash need escaping in JSON and é lies outside ASCII, so a writer or
    // reader that mishandles one of them changes this text.
    s.nodes.push_back({"Constant", "C", {}, {{"color", "{0.5 0.25 1 1}"}, {"text", "quote \" and \\ and é"}}});
    // The trailing empty input has to survive the trip as well, since it marks an unconnected
    // slot.
    s.nodes.push_back({"Write", "W", {"C", ""}, {{"file", "out.%04d.exr"}}});
    saveScript(dir.file("s.json"), s);
    const Script back = loadScript(dir.file("s.json"));
    EXPECT_EQ(back.views, s.views);
    EXPECT_EQ(back.firstFrame, -1);
    EXPECT_EQ(back.lastFrame, 4);
    ASSERT_EQ(back.nodes.size(), 2u);
    EXPECT_EQ(back.nodes[0].knobs, s.nodes[0].knobs);
    EXPECT_EQ(back.nodes[1].inputs, s.nodes[1].inputs);
    EXPECT_EQ(back.nodes[1].className, "Write");
    // Saving must leave nothing beside the target, such as a temporary file.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"s.json"});
}

TEST(Script, FaultsNameTheFileNodeAndKnob)
{
    struct Case {
        const char* text;
        const char* node;
        const char* knob;
        const char* words;
    };
    // An empty node or knob means the error must report none. A node without a name is reported by
    // its position counted from 1, hence "#1". Ten billion does not fit in 32 bits, so it has to
    // be refused rather than wrapped.
    const Case cases[] = {
        {"{\"nodes\": [\n  {\"class\": \"Read\",, }\n]}", "", "", "line 2, column"},
        {"[1, 2]", "", "", "JSON object"},
        {"{\"nodes\": 3}", "", "", "\"nodes\""},
        {R"({"nodes": [{"name": "A"}]})", "A", "", "missing \"class\""},
        {R"({"nodes": [{"class": "Read"}]})", "#1", "", "missing \"name\""},
        {R"({"nodes": [{"class": "Read", "name": "A"}, {"class": "Read", "name": "A"}]})", "A", "", "second node"},
        {R"({"nodes": [{"class": "Write", "name": "W", "inputs": ["Nope"]}]})", "W", "", "input 'Nope'"},
        {R"({"nodes": [{"class": "Write", "name": "W", "knobs": {"file": {"a": 1}}}]})", "W", "file", "knob value"},
        {R"({"nodes": [{"class": "Write", "name": "W", "colour": 1}]})", "W", "", "unknown field \"colour\""},
        {R"({"nodes": [], "first_frame": 5, "last_frame": 2})", "", "", "before"},
        {R"({"nodes": [], "first_frame": 10000000000})", "", "", "\"first_frame\" must be a whole number from"},
        {R"({"nodes": [], "last_frame": -10000000000})", "", "", "\"last_frame\" must be a whole number from"},
        {R"({"nodes": [], "first_frame": 1.5})", "", "", "\"first_frame\" must be a whole number"},
        {R"({"nodes": [], "views": ["a", "a"]})", "", "", "twice"},
        {R"({"nodes": [], "views": [1]})", "", "", "a view name must be text"},
        {R"({"nodes": [], "views": [""]})", "", "", "a view name must not be empty or blank"},
        {R"({"nodes": [], "views": ["left", " "]})", "", "", "a view name must not be empty or blank"},
        {R"({"nodes": [{"class": "C", "name": "N", "knobs": {"k": [[[[[[[[[[1]]]]]]]]]]}}]})", "N", "k", "too deeply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseScript(c.text, "dir/bad.json");
            // Reached only when parsing succeeds. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "no error";
        } catch (const ScriptError& e) {
            const std::string what = e.what();
            // Finding the prefix at position 0 means the message starts with the path exactly as
            // the caller gave it.
            EXPECT_EQ(what.rfind("dir/bad.json: ", 0), 0u) << what;
            EXPECT_EQ(e.node(), c.node);
            EXPECT_EQ(e.knob(), c.knob);
            if (*c.node) {
                EXPECT_NE(what.find(std::string("node '") + c.node + "'"), std::string::npos) << what;
            }
            if (*c.knob) {
                EXPECT_NE(what.find(std::string("knob '") + c.knob + "'"), std::string::npos) << what;
            }
            EXPECT_NE(what.find(c.words), std::string::npos) << what;
        }
    }
}

TEST(Script, MissingFileIsAScriptError) { EXPECT_THROW(loadScript("/nonexistent/dir/s.json"), ScriptError); }
