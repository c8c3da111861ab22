/*
 * Builds nodes from small test operators and checks how their knobs take, hold, animate, report
 * and write back values. Each operator declares its knobs through a callback, and a
 * namespace-scope Description ties its build function to the class name that the tests pass to
 * Node. A value enters as script text or through a setter, is held by the node's knob, and has
 * reached the operator's fields once validate(true) has run, so tests validate before they read
 * fields. Views, the UI context and the host services are shared by all tests, so the fixture sets
 * the first two anew each time and a test that installs a host removes it again.
 */
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>

#include "TestOps.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Norv::Image;
using testops::Gradient;

namespace {

const Op::Description gradientDescription("T_KnobGradient", testops::buildGradient, "stamp");

// A custom knob holding a counter; writes text only when not at default.
class CounterKnob : public Knob {
public:
    CounterKnob(Knob_Closure* f, const char* name, const char* label) : Knob(f, name, label) {}
    const char* Class() const override { return "CounterKnob"; }
    bool to_script(std::ostream& os, const OutputContext*, bool) const override
    {
        os << "count " << value;
        return true;
    }
    bool from_script(const char* text) override
    {
        int v = 0;
        // Null or unmatched text returns before value is touched, so a refused script keeps the
        // old count. The text "count 4" gives 4.
        if (!text || std::sscanf(text, "count %d", &v) != 1)
            return false;
        value = v;
        return true;
    }
    // A count of 0 is the default, so saveKnobs() is expected to leave the knob out until the
    // count changes.
    bool not_default() const override { return value != 0; }
    // The cast holds only if MakeCustomKnob was given the address of an int, as CustomOp and
    // LabelsOp do.
    void store(void* data, const OutputContext&) override { *static_cast<int*>(data) = value; }
    int value = 0;
};

// Adds a flag to every knob declared through it.
class FlagWrapper : public Knob_ClosureWrapper {
public:
    using Knob_ClosureWrapper::Knob_ClosureWrapper;
    Knob* operator()(int kind, int storage, void* data, const char* name, const char* label, const void* extra) override
    {
        Knob* k = Knob_ClosureWrapper::operator()(kind, storage, data, name, label, extra);
        // A declaration can yield no knob, as the mismatched one in CustomOp shows, so k is tested
        // before the flag is set. The knob is then returned unchanged to the declaring code.
        if (k && makeKnobs())
            k->set_flag(0x2000000000);
        return k;
    }
};

class ScriptRunner : public HostServices {
public:
    bool runPythonScript(Knob& k, const std::string& script) override
    {
        // Records the call instead of running anything; the knob py with its script gives "py:
        // print('hi')".
        ran.push_back(k.name() + ": " + script);
        return true;
    }
    std::vector<std::string> ran;
};

// Replaces the Gradient knobs with one of each special kind: obsolete names, a custom knob, a
// wrapped callback, a refused storage, a hidden label and two buttons. The knobs() of the base is
// not called, so none of its knobs appear here.
class CustomOp : public testops::Gradient {
public:
    using Gradient::Gradient;
    const char* Class() const override { return "TestCustom"; }
    void knobs(Knob_Callback f) override
    {
        Int_knob(f, &period, "jitter_period");
        Float_knob(f, &transform, "transform");
        // $value stands for the loaded text, and the bracketed part is evaluated against current
        // knob values. Loading 4 while transform is 1.5 sets jitter_period to 4 and transform to
        // 1.5 + 2 = 3.5.
        Obsolete_knob(f, "jitter_range", "knob jitter_period $value; knob transform [expression transform+2]");
        // This command is not supported, so that a load through this name fails with an error that
        // names it.
        Obsolete_knob(f, "bad_command", "dialog $value");
        MakeCustomKnob<CounterKnob>(f, &counter, "counter", "Counter");
        FlagWrapper wrapped(f);
        Float_knob(wrapped, &wrappedValue, "wrapped");
        // Calls the callback directly, past the typed helpers, to ask for a float knob on int
        // storage. The pair is refused, so counter stays bound to the custom knob alone.
        f(FLOAT_KNOB, INT_STORE, &counter, "mismatch", nullptr, nullptr);
        Float_knob(f, &hidden, "hidden", INVISIBLE);
        Text_knob(f, "A label");
        Button(f, "press", "Press");
        PyScript_knob(f, "print('hi')", "py", "Run");
    }
    // counter starts at -1 so that the 0 stored by CounterKnob can be told from a field nobody
    // wrote.
    int counter = -1, period = 0;
    float wrappedValue = 0, hidden = 0, transform = 0;
};
Op* buildCustom(Node* n) { return new CustomOp(n); }
const Op::Description customDescription("T_KnobCustom", buildCustom, "stamp");

// Ranged knobs of each storage, named for the slider they should get.
class RangesOp : public testops::Gradient {
public:
    using Gradient::Gradient;
    const char* Class() const override { return "TestRanges"; }
    void knobs(Knob_Callback f) override
    {
        // The prefix log_ or lin_ is the slider the test expects, so a knob added here needs the
        // right prefix and a new total in that test. SetRange() acts on the knob declared just
        // before it, so the two calls must stay together.
        Double_knob(f, &d[0], "log_double_0_4");
        SetRange(f, 0, 4);
        Double_knob(f, &d[1], "log_double_0.1_10");
        SetRange(f, 0.1, 10);
        Double_knob(f, &d[2], "lin_double_0_5");
        SetRange(f, 0, 5);
        Double_knob(f, &d[3], "lin_double_-1_1");
        SetRange(f, -1, 1);
        Double_knob(f, &d[4], "lin_double_2_2");
        SetRange(f, 2, 2);
        XY_knob(f, xyd, "log_xy_double_1_2");
        SetRange(f, 1, 2);
        // The ranges 0 to 4, 0.1 to 10 and 1 to 2 give the double knobs above a log slider; on
        // float storage the same ranges stay linear.
        Float_knob(f, &fl[0], "lin_float_0_4");
        SetRange(f, 0, 4);
        Float_knob(f, &fl[1], "lin_float_0.1_10");
        SetRange(f, 0.1, 10);
        XY_knob(f, xyf, "lin_xy_float_1_2");
        SetRange(f, 1, 2);
        Int_knob(f, &i, "lin_int_1_10");
        SetRange(f, 1, 10);
    }
    double d[5] = {}, xyd[2] = {};
    float fl[2] = {}, xyf[2] = {};
    int i = 1;
};
Op* buildRanges(Node* n) { return new RangesOp(n); }
const Op::Description rangesDescription("T_KnobRanges", buildRanges, "stamp");

// Labels that read "INVISIBLE" without being the constant, beside the constant itself.
class LabelsOp : public testops::Gradient {
public:
    using Gradient::Gradient;
    const char* Class() const override { return "TestLabels"; }
    void knobs(Knob_Callback f) override
    {
        Float_knob(f, &v[0], "constant", INVISIBLE);
        Float_knob(f, &v[1], "literal", "INVISIBLE");
        Float_knob(f, &v[2], "copied", copied.c_str());
        MakeCustomKnob<CounterKnob>(f, &counters[0], "custom_constant", INVISIBLE);
        MakeCustomKnob<CounterKnob>(f, &counters[1], "custom_literal", copied.c_str());
    }
    // Joined at run time, so the characters match the constant while the address is its own. As a
    // member it also keeps the pointer from c_str() valid for as long as the operator lives.
    std::string copied = std::string("INVIS") + "IBLE";
    float v[3] = {};
    int counters[2] = {};
};
Op* buildLabels(Node* n) { return new LabelsOp(n); }
const Op::Description labelsDescription("T_KnobLabels", buildLabels, "stamp");

// The cast result is dereferenced without a test, so n must hold a Gradient or an operator derived
// from it.
Gradient& gradient(Node& n) { return *dynamic_cast<Gradient*>(n.firstOp()); }

class KnobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order fixes the view numbers: left and right become 2 and 3, which the save and load
        // test expects as a set.
        OutputContext::setViews({"main", "left", "right"});
        // Edits that name no frame use this context. Some tests move it to frame 5 or 6, so each
        // test starts again from frame 1.
        HostServices::setUIContext(OutputContext(1, 1));
    }
};

} // namespace

TEST_F(KnobTest, KnobsAreReachableByNameAndCreationIndex)
{
    Node n("T_KnobGradient", "G");
    // The count and the indices follow creation order and include knobs without a name, such as
    // the tab at index 6.
    ASSERT_EQ(n.numKnobs(), 12);
    EXPECT_EQ(n.knob(0)->name(), "gain");
    EXPECT_EQ(n.knob(6)->name(), ""); // the tab
    EXPECT_EQ(n.knob(6)->label(), "Extra");
    // The operator and the node must hand out the same Knob object, not two with equal values.
    EXPECT_EQ(n.firstOp()->knob("mode"), n.knob(2));
    EXPECT_EQ(n.firstOp()->knob("nope"), nullptr);
    EXPECT_EQ(n.knob("gain")->tooltip(), "Scales the ramp");
    EXPECT_EQ(n.knob("gain")->kind(), FLOAT_KNOB);
    EXPECT_EQ(n.knob("gain")->storage(), FLOAT_STORE);
}

TEST_F(KnobTest, ScriptTextForms)
{
    Node n("T_KnobGradient", "G");
    struct Case {
        const char* knob;
        const char* text;
        const char* written;
    };
    // The rows run in order on one node, so each also replaces what an earlier row left in the
    // same knob. A single 3 fills both parts of offset and is written as {3 3}. The menu knob
    // takes a name, an index or a quoted label but writes the name: 2 becomes third, and "Second
    // Mode" becomes second.
    const Case cases[] = {
        {"gain", "0.5", "0.5"},
        {"gain", "{curve 1 10 5 20}", "{curve 1 10 5 20}"},
        {"gain", "{default 1 left 2}", "{default 1 left 2}"},
        {"offset", "{1 2}", "{1 2}"},
        {"offset", "3", "{3 3}"},
        {"offset", "{{curve 1 0 2 4} 7}", "{{curve 1 0 2 4} 7}"},
        {"flag", "true", "true"},
        {"flag", "0", "false"},
        {"mode", "second", "second"},
        {"mode", "2", "third"},
        {"mode", "\"Second Mode\"", "second"},
        {"count", "12", "12"},
        {"label", "some text {with} \"quotes\"", "some text {with} \"quotes\""},
        {"views", "left right ", "left right "},
        {"views", "__none__", "__none__"},
        {"gain", "", "1"}, // empty text resets
    };
    for (const Case& c : cases) {
        Knob* k = n.knob(c.knob);
        ASSERT_TRUE(k->from_script(c.text)) << c.knob << " " << c.text << ": " << k->lastError();
        EXPECT_EQ(k->toScript(), c.written) << c.knob << " " << c.text;
    }
    // Passing true asks for a quoted form: the inner quotes get backslashes, while the braces stay
    // as they are.
    EXPECT_EQ(n.knob("label")->toScript(true), "\"some text {with} \\\"quotes\\\"\"");
    n.knob("offset")->from_script("{{curve 1 0 3 4} 7}");
    OutputContext at2(2, 1);
    // With a context the curve is reduced to its value at that frame. Frame 2 lies halfway between
    // 0 at frame 1 and 4 at frame 3, which gives 2, and the constant 7 is unaffected.
    EXPECT_EQ(n.knob("offset")->toScript(false, &at2), "{2 7}");
    EXPECT_EQ(n.knob("gain")->toScript(), "1");
    n.knob("gain")->from_script("0.1");
    EXPECT_EQ(n.knob("gain")->toScript(), "0.1"); // the shortest text that reads back exactly
    // In doubles 0.1 + 0.2 is not the same number as 0.3, so all these digits are needed for the
    // exact comparison below.
    n.knob("gain")->from_script("0.30000000000000004");
    EXPECT_EQ(n.knob("gain")->toScript(), "0.30000000000000004");
    EXPECT_EQ(n.knob("gain")->get_value(), 0.1 + 0.2);
}

TEST_F(KnobTest, RefusedScriptTextLeavesTheValue)
{
    Node n("T_KnobGradient", "G");
    // Any value but the default 1 will do: a refusal that reset the knob instead of leaving it
    // alone would then show.
    n.knob("gain")->from_script("2");
    // The rows cover words, unbalanced braces and quotes, three values for a two-part knob, a key
    // without a value, a menu index and name that do not exist, an unknown view, and numbers that
    // are not finite. 1e999 belongs to the last group because it overflows a double.
    const struct {
        const char* knob;
        const char* text;
    } bad[] = {
        {"gain", "abc"}, {"gain", "{1"},     {"gain", "1}"},     {"offset", "{1 2 3}"},          {"gain", "{curve 1}"},
        {"mode", "7"},   {"mode", "fourth"}, {"gain", "\"open"}, {"gain", "{default 1 nosuch}"}, {"gain", "inf"},
        {"gain", "nan"}, {"gain", "1e999"},
    };
    for (auto& b : bad) {
        Knob* k = n.knob(b.knob);
        std::string before = k->toScript();
        EXPECT_FALSE(k->from_script(b.text)) << b.knob << " " << b.text;
        EXPECT_FALSE(k->lastError().empty()) << b.text;
        EXPECT_EQ(k->toScript(), before) << b.text;
    }
    std::string deep(100000, '{');
    EXPECT_FALSE(n.knob("gain")->from_script(deep.c_str())); // refused, not a stack overflow
    std::string error;
    EXPECT_FALSE(n.loadKnob("gain", "x1", &error));
    // With a start of 0, rfind() can match only at the beginning, so this checks the prefix and
    // leaves the rest of the message free.
    EXPECT_EQ(error.rfind("Bad value for knob gain", 0), 0u) << error;
    EXPECT_FALSE(n.loadKnob("nosuch", "1", &error));
    EXPECT_EQ(error, "No knob named nosuch");
    // A refused value is not the script's.
    EXPECT_FALSE(n.knob("gain")->loadedFromScript());
}

// A knob knows whether a script gave it its value, also its default one.
TEST_F(KnobTest, AKnobKnowsWhetherTheScriptGaveItAValue)
{
    Node n("T_KnobGradient", "N");
    const std::string gain = n.knob("gain")->toScript();
    EXPECT_FALSE(n.knob("gain")->loadedFromScript());
    n.knob("gain")->from_script(gain.c_str()); // an edit, not a script
    EXPECT_FALSE(n.knob("gain")->loadedFromScript());
    // The same default text as above, but through loadKnob(): the mark records where the value
    // came from, not whether it differs.
    ASSERT_TRUE(n.loadKnob("gain", gain.c_str()));
    EXPECT_TRUE(n.knob("gain")->loadedFromScript());
    EXPECT_FALSE(n.knob("offset")->loadedFromScript());
}

TEST_F(KnobTest, ValuesSurviveSaveAndLoad)
{
    Node a("T_KnobGradient", "A");
    // The value comes first, then the frame: 10 at frame 1 and 20 at frame 5. The loaded copy is
    // read at frame 3, halfway, where gain must be 15.
    a.knob("gain")->set_value_at(10, 1);
    a.knob("gain")->set_value_at(20, 5);
    a.knob("offset")->set_value(1.5, 0);
    a.knob("offset")->set_value(-2, 1);
    a.knob("mode")->set_text("third");
    a.knob("flag")->set_value(1);
    a.knob("label")->set_text("hello world");
    a.knob("views")->from_script("left right");
    // The view is split off first, so that the 9 belongs to right alone and the default count is
    // kept beside it.
    a.knob("count")->splitView(OutputContext::lookup_view("right"));
    a.knob("count")->set_value(9, 0, OutputContext::lookup_view("right"));

    Node b("T_KnobGradient", "B");
    for (const Node::KnobText& kt : a.saveKnobs()) {
        std::string err;
        EXPECT_TRUE(b.loadKnob(kt.name.c_str(), kt.text.c_str(), &err)) << kt.name << ": " << err;
    }
    for (Knob* k : a.knobs()) {
        // The list also holds knobs without a name, such as the tab, which cannot be looked up in
        // b.
        if (k->name().empty())
            continue;
        EXPECT_EQ(b.knob(k->name().c_str())->toScript(), k->toScript()) << k->name();
    }

    // Frame 3 and the right view make both the animation and the split value show up in the
    // operator's fields.
    OutputContext ctx(3, OutputContext::lookup_view("right"));
    Gradient& op = *dynamic_cast<Gradient*>(b.op(ctx));
    op.validate(true);
    EXPECT_FLOAT_EQ(op.gain, 15.f);
    EXPECT_FLOAT_EQ(op.offset[0], 1.5f);
    EXPECT_FLOAT_EQ(op.offset[1], -2.f);
    EXPECT_EQ(op.mode, 2);
    EXPECT_TRUE(op.flag);
    EXPECT_EQ(op.label, "hello world");
    EXPECT_EQ(op.views, (std::set<int>{2, 3}));
    EXPECT_EQ(op.count, 9);
}

TEST_F(KnobTest, AnimatedKnobInterpolatesBetweenKeysAndHoldsOutside)
{
    Node n("T_KnobGradient", "G");
    Knob* k = n.knob("gain");
    ASSERT_TRUE(k->from_script("{curve 1 10 5 20 9 0}"));
    EXPECT_TRUE(k->is_animated());
    EXPECT_EQ(k->getKeyCount(), 3);
    EXPECT_DOUBLE_EQ(k->getKeyTime(1), 5);
    EXPECT_DOUBLE_EQ(k->getKeyValue(1), 20);
    // Between keys the value runs in a straight line: frame 2 is a quarter of the way from 10 to
    // 20, so 12.5, and frame 7 is halfway from 20 to 0, so 10. Frames before the first key or
    // after the last hold that key's value.
    const struct {
        double frame, value;
    } cases[] = {{-4, 10}, {1, 10}, {2, 12.5}, {3, 15}, {5, 20}, {7, 10}, {9, 0}, {100, 0}};
    for (auto& c : cases) {
        EXPECT_DOUBLE_EQ(k->get_value_at(c.frame, 0), c.value) << c.frame;
        Gradient& op = *dynamic_cast<Gradient*>(n.op(OutputContext(c.frame, 1)));
        op.validate(true);
        EXPECT_FLOAT_EQ(op.gain, static_cast<float>(c.value)) << c.frame;
    }
    EXPECT_TRUE(k->isKeyAt(5));
    EXPECT_FALSE(k->isKeyAt(4));
    // The index is that of the key preceding the frame: 4.5 lies between the keys at 1 and 5, so
    // it gives 0, and no key precedes frame 0, so it gives -1.
    EXPECT_EQ(k->getKeyIndex(4.5), 0);
    EXPECT_EQ(k->getKeyIndex(0), -1);
    std::set<int> keys;
    k->get_key_list(keys);
    EXPECT_EQ(keys, (std::set<int>{1, 5, 9}));

    // Frame 5 already has a key, so the edit below replaces its 20 by 30 instead of adding a key.
    HostServices::setUIContext(OutputContext(5, 1));
    k->set_value(30); // an animated knob gets a key at the UI frame
    EXPECT_DOUBLE_EQ(k->get_value_at(5, 0), 30);
    EXPECT_TRUE(k->deleteKeyAt(5));
    // With the middle key gone, the line runs from 10 at frame 1 to 0 at frame 9, and frame 5 is
    // halfway.
    EXPECT_DOUBLE_EQ(k->get_value_at(5, 0), 5);
    k->clear_animated();
    EXPECT_FALSE(k->is_animated());
    EXPECT_DOUBLE_EQ(k->get_value_at(100, 0), 5); // the value at the UI frame stays
}

TEST_F(KnobTest, SplitViewsHaveTheirOwnValues)
{
    Node n("T_KnobGradient", "G");
    Knob* k = n.knob("gain");
    int left = OutputContext::lookup_view("left"), right = OutputContext::lookup_view("right");
    // Set before the split, so 2 is the shared value that right still reads and that left falls
    // back to once it is unsplit.
    k->set_value(2);
    ASSERT_TRUE(k->splitView(left));
    // A view can be split only once; a repeated call changes nothing and reports false.
    EXPECT_FALSE(k->splitView(left));
    k->set_value(7, 0, left);
    EXPECT_DOUBLE_EQ(k->get_value_at(1, left, 0), 7);
    EXPECT_DOUBLE_EQ(k->get_value_at(1, right, 0), 2);
    EXPECT_EQ(k->splitViews(), std::vector<int>{left});
    EXPECT_EQ(k->toScript(), "{default 2 left 7}");
    Gradient& op = *dynamic_cast<Gradient*>(n.op(OutputContext(1, left)));
    op.validate(true);
    EXPECT_FLOAT_EQ(op.gain, 7.f);
    EXPECT_TRUE(k->unsplitView(left));
    EXPECT_DOUBLE_EQ(k->get_value_at(1, left, 0), 2);
}

TEST_F(KnobTest, ValuesReadAsDoubles)
{
    Node n("T_KnobGradient", "G");
    n.knob("mode")->from_script("third");
    n.knob("flag")->from_script("true");
    // A menu knob reads as the index of its entry, counted from 0, so third gives 2. A flag gives
    // 0 or 1, and a text knob, having no number, gives 0.
    EXPECT_DOUBLE_EQ(n.knob("mode")->get_value(), 2);
    EXPECT_DOUBLE_EQ(n.knob("flag")->get_value(), 1);
    EXPECT_EQ(n.knob("mode")->get_text(), "third");
    EXPECT_EQ(n.knob("mode")->menu().size(), 3u);
    EXPECT_DOUBLE_EQ(n.knob("label")->get_value(), 0);
    EXPECT_EQ(n.knob("label")->get_text(), "none");
}

TEST_F(KnobTest, FlagsAreSixtyFourBitsAndRangesSetTheLogSlider)
{
    Node n("T_KnobCustom", "C");
    Knob* wrapped = n.knob("wrapped");
    ASSERT_NE(wrapped, nullptr);
    // This is bit 37, which would be lost if flags passed through a 32-bit integer anywhere
    // between the wrapper and the knob.
    EXPECT_TRUE(wrapped->flag(0x2000000000));
    EXPECT_TRUE(wrapped->flag(Knob::SLIDER | Knob::STARTLINE));
    wrapped->set_flag(Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    wrapped->clear_flag(Knob::STARTLINE);
    EXPECT_EQ(wrapped->flags() >> 32, 0xa0u); // 0x2000000000 | 0x8000000000
    EXPECT_FALSE(wrapped->flag(Knob::STARTLINE));

    Node g("T_KnobGradient", "G");
    EXPECT_FALSE(g.knob("gain")->flag(Knob::LOG_SLIDER)); // float storage: linear even at 0..4
    EXPECT_DOUBLE_EQ(g.knob("gain")->max(), 4);

    EXPECT_FALSE(n.knob("hidden")->isVisible()); // INVISIBLE label
    EXPECT_EQ(n.knob("hidden")->label(), "");
    n.knob("hidden")->enable(false);
    EXPECT_TRUE(n.knob("hidden")->flag(Knob::DISABLED));
}

TEST_F(KnobTest, OnlyDoubleStorageKnobsGetTheLogSliderFromTheirRange)
{
    Node n("T_KnobRanges", "R");
    int checked = 0;
    for (Knob* k : n.knobs()) {
        // Knobs with neither prefix carry no expectation and must not add to the total.
        if (k->name().rfind("log_", 0) != 0 && k->name().rfind("lin_", 0) != 0)
            continue;
        ++checked;
        EXPECT_TRUE(k->hasRange()) << k->name();
        EXPECT_EQ(k->flag(Knob::LOG_SLIDER), k->name().rfind("log_", 0) == 0) << k->name();
    }
    // Keeps the loop from passing because it matched nothing: five double, two float, two XY and
    // one int knob make 10.
    EXPECT_EQ(checked, 10);
}

TEST_F(KnobTest, OnlyTheInvisibleConstantHidesAKnob)
{
    Node n("T_KnobLabels", "L");
    struct Case {
        const char* knob;
        bool visible;
        const char* label;
    };
    // The labels hold the same characters in every row, so only the identity of the constant can
    // tell them apart. Where it hides the knob, the label reads as empty too.
    const Case cases[] = {
        {"constant", false, ""},        {"literal", true, "INVISIBLE"},        {"copied", true, "INVISIBLE"},
        {"custom_constant", false, ""}, {"custom_literal", true, "INVISIBLE"},
    };
    for (const Case& c : cases) {
        Knob* k = n.knob(c.knob);
        ASSERT_NE(k, nullptr) << c.knob;
        EXPECT_EQ(k->isVisible(), c.visible) << c.knob;
        EXPECT_EQ(k->label(), c.label) << c.knob;
    }
}

TEST_F(KnobTest, MismatchedStorageMakesNoKnob)
{
    Node n("T_KnobCustom", "C");
    EXPECT_EQ(n.knob("mismatch"), nullptr);
    // Asks the rule behind the absent knob directly: a float knob may sit on double storage but
    // not on int.
    EXPECT_FALSE(knobStorageAllowed(FLOAT_KNOB, INT_STORE));
    EXPECT_TRUE(knobStorageAllowed(FLOAT_KNOB, DOUBLE_STORE));
    EXPECT_TRUE(knobStorageAllowed(VIEWSET_KNOB, VIEWSET_STORE));
    EXPECT_TRUE(knobStorageAllowed(ENUMERATION_KNOB, NO_STORE));
}

TEST_F(KnobTest, CustomKnobIsMadeOnceStoredAndSavedOnlyWhenNotDefault)
{
    Node n("T_KnobCustom", "C");
    auto* k = dynamic_cast<CounterKnob*>(n.knob("counter"));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->kind(), CUSTOM_KNOB);
    CustomOp& op = *dynamic_cast<CustomOp*>(n.firstOp());
    op.validate(true);
    // By now store() has replaced the field's initial -1 with the knob's 0.
    EXPECT_EQ(op.counter, 0);
    // Gives the text saved for counter, or a marker when the knob is left out, so absence can be
    // compared like a value.
    auto saved = [&n] {
        for (auto& kt : n.saveKnobs())
            if (kt.name == "counter")
                return kt.text;
        return std::string("<none>");
    };
    EXPECT_EQ(saved(), "<none>");
    ASSERT_TRUE(n.loadKnob("counter", "count 4"));
    // CounterKnob::from_script() only sets value, so the change is announced here before the next
    // validate().
    k->changed();
    op.validate(true);
    EXPECT_EQ(op.counter, 4);
    EXPECT_EQ(saved(), "count 4");
    n.createOp(OutputContext(2, 1)); // a second object binds to the same knob
    // CustomOp makes eleven declarations, the refused one yields no knob, and the two obsolete
    // names do count. Another operator on the same node must leave that total at 10.
    EXPECT_EQ(n.numKnobs(), 10);
}

TEST_F(KnobTest, ChangesReportSynchronouslyOrOnceAtTheEndOfAGroup)
{
    Node n("T_KnobGradient", "G");
    Gradient& op = gradient(n);
    n.knob("gain")->set_value(2);
    ASSERT_EQ(op.changedKnobs.size(), 1u);
    EXPECT_EQ(op.changedKnobs[0], n.knob("gain"));
    {
        // Reports wait until this scope ends. Although gain changes twice, it is reported once, in
        // the place of its first change: gain, count, then the panel, which takes the list from 1
        // entry to 4.
        KnobChangeGroup group;
        n.knob("gain")->set_value(3);
        n.knob("count")->set_value(4);
        n.knob("gain")->set_value(5);
        n.showPanel();
        EXPECT_EQ(op.changedKnobs.size(), 1u);
    }
    ASSERT_EQ(op.changedKnobs.size(), 4u);
    EXPECT_EQ(op.changedKnobs[1], n.knob("gain"));
    EXPECT_EQ(op.changedKnobs[2], n.knob("count"));
    EXPECT_EQ(op.changedKnobs[3], Knob::showPanel);

    // Outside a group the report has arrived by the time the call returns.
    n.showPanel();
    EXPECT_EQ(op.changedKnobs.back(), Knob::showPanel);
    Node black("Black", "B");
    n.setInput(0, &black);
    EXPECT_EQ(op.changedKnobs.back(), Knob::inputChange);
}

TEST_F(KnobTest, ObsoleteNamesRedirectRunScriptsOrAreIgnored)
{
    Node n("T_KnobGradient", "G");
    std::string err;
    EXPECT_TRUE(n.loadKnob("oldGain", "2.5", &err)) << err;
    EXPECT_DOUBLE_EQ(n.knob("gain")->get_value(), 2.5);
    // The old name leads to the first part of offset only, so the second part must stay 0.
    EXPECT_TRUE(n.loadKnob("oldOffsetX", "7", &err)) << err;
    EXPECT_DOUBLE_EQ(n.knob("offset")->get_value(0), 7);
    EXPECT_DOUBLE_EQ(n.knob("offset")->get_value(1), 0);
    EXPECT_TRUE(n.loadKnob("unused", "anything at all", &err)) << err;
    // The effect of this name is seen in the operator's log, which must then hold exactly one
    // message.
    EXPECT_TRUE(n.loadKnob("oldNote", "1", &err)) << err;
    OpLog log = n.firstOp()->log();
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].type, 'i');
    EXPECT_EQ(log.messages[0].text, "Saved with an older version");
    // A redirected load still fails when the target knob refuses the text.
    EXPECT_FALSE(n.loadKnob("oldOffsetX", "x", &err));
    // Obsolete knobs write nothing back.
    for (auto& kt : n.saveKnobs())
        EXPECT_NE(kt.name.rfind("old", 0), 0u) << kt.name;
}

TEST_F(KnobTest, HashFollowsKnobValues)
{
    Node n("T_KnobGradient", "G");
    Op* op = n.firstOp();
    op->validate(true);
    Hash h1 = op->hash();
    n.knob("gain")->set_value(3);
    op->validate(true);
    EXPECT_NE(op->hash(), h1);
    // Going back to the starting value must bring back the first hash, so the hash may depend on
    // the values but not on how many edits were made.
    n.knob("gain")->set_value(1);
    op->validate(true);
    EXPECT_EQ(op->hash(), h1);
}

TEST_F(KnobTest, ButtonsReportPressesOrRunTheirScriptThroughTheHost)
{
    Node n("T_KnobCustom", "C");
    auto& op = *dynamic_cast<CustomOp*>(n.firstOp());
    EXPECT_TRUE(n.knob("press")->execute());
    ASSERT_FALSE(op.changedKnobs.empty());
    EXPECT_EQ(op.changedKnobs.back(), n.knob("press"));
    EXPECT_FALSE(n.knob("py")->execute()); // no script runner installed
    ScriptRunner runner;
    setHostServices(&runner);
    EXPECT_TRUE(n.knob("py")->execute());
    // The runner is a local variable, so it is uninstalled before it goes out of scope and the
    // shared pointer would dangle.
    setHostServices(nullptr);
    EXPECT_EQ(runner.ran, std::vector<std::string>{"py: print('hi')"});
    EXPECT_EQ(n.knob("py")->kind(), PYSCRIPT_KNOB);
    EXPECT_FALSE(n.knob("wrapped")->execute()); // not a button
}

TEST_F(KnobTest, DisabledButtonFailsSayingItIsDisabled)
{
    Node n("T_KnobCustom", "C");
    auto& op = *dynamic_cast<CustomOp*>(n.firstOp());
    for (const char* name : {"press", "py"}) {
        Knob* k = n.knob(name);
        k->disable();
        // Cleared after disable(), so whatever is in the list later can only come from execute().
        op.changedKnobs.clear();
        EXPECT_FALSE(k->execute()) << name;
        EXPECT_EQ(k->lastError(), std::string(name) + " is disabled");
        EXPECT_TRUE(op.changedKnobs.empty()) << name;
        k->enable();
    }
    // The loop enabled the button again, so a press must work as before.
    EXPECT_TRUE(n.knob("press")->execute());
}

TEST_F(KnobTest, ObsoleteScriptsSetSeveralKnobsAndEvaluateExpressions)
{
    Node n("T_KnobCustom", "C");
    // Set before the load, because the obsolete script reads the knob's current value.
    n.knob("transform")->set_value(1.5);
    std::string err;
    ASSERT_TRUE(n.loadKnob("jitter_range", "4", &err)) << err;
    EXPECT_DOUBLE_EQ(n.knob("jitter_period")->get_value(), 4);
    EXPECT_DOUBLE_EQ(n.knob("transform")->get_value(), 3.5);
    EXPECT_FALSE(n.loadKnob("bad_command", "1", &err));
    EXPECT_NE(err.find("unsupported command: dialog"), std::string::npos) << err;
}

TEST_F(KnobTest, KeysAreDeletedBeforeOrAfterAFrameAndCopiedBetweenKnobs)
{
    Node a("T_KnobGradient", "A");
    Knob* k = a.knob("gain");
    ASSERT_TRUE(k->from_script("{curve 1 1 2 2 3 3 4 4}"));
    // Both bounds keep the key on the named frame: of 1, 2, 3 and 4, the first call drops only 1
    // and the second only 4.
    k->deleteKeysBefore(2);
    EXPECT_EQ(k->getKeyCount(), 3);
    EXPECT_DOUBLE_EQ(k->getKeyTime(0), 2);
    k->deleteKeysAfter(3);
    EXPECT_EQ(k->toScript(), "{curve 2 2 3 3}");
    // Keys are named by index here, not by frame: index 0 is the key at frame 2, and an index past
    // the end gives false.
    EXPECT_TRUE(k->deleteKey(0));
    EXPECT_FALSE(k->deleteKey(5));
    EXPECT_EQ(k->toScript(), "{curve 3 3}");

    Node b("T_KnobGradient", "B");
    ASSERT_TRUE(b.knob("gain")->copyValues(*k));
    EXPECT_EQ(b.knob("gain")->toScript(), "{curve 3 3}");
    EXPECT_FALSE(b.knob("gain")->copyValues(*a.knob("label"))); // another kind

    HostServices::setUIContext(OutputContext(6, 1));
    Knob* c = a.knob("count");
    c->set_value(5);
    // The constant 5 becomes a key at the UI frame, 6, which is why the context is moved first.
    // With 9 added at frame 8, frame 7 lies halfway, at 7.
    c->set_animated();
    EXPECT_TRUE(c->isKeyAt(6));
    c->set_value_at(9, 8);
    EXPECT_DOUBLE_EQ(c->get_value_at(7, 0), 7);
    EXPECT_TRUE(c->isAnimated());
}

namespace {
class FormatsOp : public testops::Gradient {
public:
    // Finds the format by its size and pixel aspect; the knob is then expected to write it by its
    // name, LatLong_2K.
    explicit FormatsOp(Node* n) : Gradient(n) { format.format = Format::findExisting(2048, 1024, 1.0); }
    const char* Class() const override { return "TestFormats"; }
    void knobs(Knob_Callback f) override
    {
        Format_knob(f, &format, "outputFormat", "Output Format");
        ChannelMask_knob(f, &channels, "channels");
        XYZ_knob(f, position, "position");
        Color_knob(f, gains, "gains");
        OneView_knob(f, &view, "leftView");
    }
    FormatPair format;
    ChannelSet channels{Chan_Red, Chan_Alpha};
    double position[3] = {1, 2, 3};
    float gains[3] = {1, 1, 1};
    int view = 1;
};
Op* buildFormats(Node* n) { return new FormatsOp(n); }
const Op::Description formatsDescription("T_KnobFormats", buildFormats, "stamp");
} // namespace

TEST_F(KnobTest, FormatChannelAndVectorKnobs)
{
    Node n("T_KnobFormats", "F");
    auto& op = *dynamic_cast<FormatsOp*>(n.firstOp());
    EXPECT_EQ(n.knob("outputFormat")->toScript(), "LatLong_2K");
    EXPECT_EQ(n.knob("channels")->toScript(), "rgba.red rgba.alpha");
    EXPECT_EQ(n.knob("position")->toScript(), "{1 2 3}");
    // The format set in the constructor counts as the knob's default, so it is not reported as
    // changed.
    EXPECT_FALSE(n.knob("outputFormat")->not_default());

    ASSERT_TRUE(n.knob("outputFormat")->from_script("{300 200 1.5}"));
    ASSERT_TRUE(n.knob("channels")->from_script("rgba.blue stitch_map.u"));
    ASSERT_TRUE(n.knob("position")->from_script("{4 {curve 1 0 3 10} 6}"));
    ASSERT_TRUE(n.knob("gains")->from_script("{0.5 0.25 2}"));
    // Refused texts come after the accepted one, so the 300 by 200 format has to survive both; the
    // checks below confirm it.
    EXPECT_FALSE(n.knob("outputFormat")->from_script("NoSuchFormat"));
    EXPECT_FALSE(n.knob("outputFormat")->from_script("{300 -2 1}"));

    Op* at2 = n.op(OutputContext(2, 1));
    at2->validate(true);
    auto& op2 = *dynamic_cast<FormatsOp*>(at2);
    ASSERT_NE(op2.format.format, nullptr);
    EXPECT_EQ(op2.format.format->width(), 300);
    EXPECT_DOUBLE_EQ(op2.format.format->pixel_aspect(), 1.5);
    // Compares addresses: the format given as numbers must now be the very object that a lookup by
    // those numbers returns.
    EXPECT_EQ(op2.format.format, Format::findExisting(300, 200, 1.5));
    EXPECT_EQ(op2.channels, (ChannelSet{Chan_Blue, getChannel("stitch_map.u")}));
    // Frame 2 is halfway between 0 at frame 1 and 10 at frame 3, while the two constants beside
    // the curve are not animated.
    EXPECT_DOUBLE_EQ(op2.position[1], 5);
    EXPECT_FLOAT_EQ(op2.gains[1], 0.25f);
    EXPECT_EQ(n.knob("outputFormat")->toScript(), "{300 200 1.5}");
    EXPECT_EQ(op.view, 1);
}
