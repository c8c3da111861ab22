/*
 * Feeds script text to enumeration knobs and checks which item position they store, then writes
 * knobs as text and reads that text into a second node. One operator with two menus, registered
 * under a class name so that nodes can be built from it, serves all the tests. The mode menu
 * covers blanks, labels, braces and number-like names, and the size menu covers names that repeat.
 */
#include <Norv/Image/Description.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>
#include <Norv/Image/OutputContext.h>

#include <gtest/gtest.h>

#include <string>

using namespace Norv::Image;

namespace {

// Item names with blanks, a labelled item, and names that look like numbers
// or hold braces.
class MenuOp : public Op {
public:
    explicit MenuOp(Node* n) : Op(n) {}
    const char* Class() const override { return "T_MenuOp"; }
    void knobs(Knob_Callback f) override
    {
        // A tab splits an item into its script name and its label, and a null pointer ends the
        // list. Positions count from 0, so the item named 12 stands at position 5.
        static const char* const items[] = {"Euler", "Rotation Angles", "To Scale", "pick\tPick By Hand", "7 up",
                                            "12",    "odd {x}",         nullptr};
        Enumeration_knob(f, &mode, items, "mode", "Mode");
        // Names that repeat a number and so stop matching their positions.
        static const char* const sizes[] = {"0\t50px", "1\tx1", "1\tx2", "2\tx4", "3\tfree size", nullptr};
        Enumeration_knob(f, &size, sizes, "size", "Size");
    }
    int mode = 0;
    int size = 0;
};

Op* buildMenuOp(Node* n) { return new MenuOp(n); }
const Op::Description menuDescription("T_MenuOp", buildMenuOp, "stamp");

// The knob's value reaches the operator's own member during validate, so the member is read only
// after it. The context is frame 1, which decides what an animated knob yields.
int storedMode(Node& n)
{
    auto* op = dynamic_cast<MenuOp*>(n.op(OutputContext(1, 1)));
    op->validate(true);
    return op->mode;
}

} // namespace

TEST(MenuKnobScript, ItemsAreReadByTheirWholeNameOrLabel)
{
    OutputContext::setViews({"main", "left"});
    struct Case {
        const char* text;
        int expected;
    };
    // Braces, quotes and runs of blanks all lead to the same item. Text that is an item's name
    // wins over its reading as a number: "12" gives position 5, while "2" names no item and is
    // taken as a position. The curve is worth 1 at frame 1, hence item 1.
    const Case cases[] = {
        {"Rotation Angles", 1},
        {"To Scale", 2},
        {"{Rotation Angles}", 1},
        {"\"To Scale\"", 2},
        {"  To   Scale ", 2},
        {"{To Scale}", 2},
        {"Pick By Hand", 3},
        {"{Pick By Hand}", 3},
        {"pick", 3},
        {"7 up", 4},
        {"{7 up}", 4},
        {"2", 2},
        {"{curve 1 1 10 2}", 1},
        {"12", 5},
        {"Euler", 0},
    };
    for (const Case& c : cases) {
        Node n("T_MenuOp", "M");
        ASSERT_TRUE(n.knob("mode")->from_script(c.text)) << c.text << ": " << n.knob("mode")->lastError();
        EXPECT_EQ(storedMode(n), c.expected) << c.text;
    }
}

TEST(MenuKnobScript, UnknownItemsAndExtraWordsAreRefused)
{
    // These are the start of a name, a full name with words after it, and a number past the last
    // position, which is 6.
    const char* const texts[] = {"Rotation", "Rotation Angles Now", "{To Scale} Euler", "To Scale x", "9"};
    for (const char* text : texts) {
        Node n("T_MenuOp", "M");
        // Stores item 2 first, so a refused text can be seen to leave the earlier choice alone.
        ASSERT_TRUE(n.knob("mode")->from_script("To Scale"));
        EXPECT_FALSE(n.knob("mode")->from_script(text)) << text;
        EXPECT_FALSE(n.knob("mode")->lastError().empty()) << text;
        EXPECT_EQ(storedMode(n), 2) << text;
    }
}

// A refused item names the items the menu has, by the names scripts use.
TEST(MenuKnobScript, UnknownItemListsTheItems)
{
    Node n("T_MenuOp", "M");
    EXPECT_FALSE(n.knob("mode")->from_script("Quaternion"));
    EXPECT_EQ(n.knob("mode")->lastError(),
              "no menu item 'Quaternion' (items: Euler, Rotation Angles, To Scale, pick, 7 up, 12, odd {x})");
}

TEST(MenuKnobScript, WrittenTextReadsBackToTheSameItem)
{
    OutputContext::setViews({"main", "left"});
    struct Case {
        int item;
        const char* written;
    };
    // Names with blanks are written in braces. Items 5 and 6, named "12" and "odd {x}", are
    // written by position; neither 5 nor 6 is an item's name in this menu, so both read back as
    // positions.
    const Case cases[] = {
        {0, "Euler"}, {1, "{Rotation Angles}"}, {2, "{To Scale}"}, {3, "pick"}, {4, "{7 up}"}, {5, "5"}, {6, "6"},
    };
    for (const Case& c : cases) {
        Node n("T_MenuOp", "M");
        Knob* k = n.knob("mode");
        ASSERT_TRUE(k->set_value(c.item));
        const std::string text = k->toScript();
        EXPECT_EQ(text, c.written);
        // A fresh node starts at item 0, so the item found there must come from the text, apart
        // from item 0 itself.
        Node back("T_MenuOp", "B");
        ASSERT_TRUE(back.knob("mode")->from_script(text.c_str())) << text;
        EXPECT_EQ(storedMode(back), c.item) << text;
    }
}

TEST(MenuKnobScript, SplitViewsKeepNamesWithBlanks)
{
    OutputContext::setViews({"main", "left"});
    Node n("T_MenuOp", "M");
    Knob* k = n.knob("mode");
    ASSERT_TRUE(k->set_value(2));
    // The value set before the split remains as the default for the views without their own. Only
    // view 2, which is "left", is changed afterwards.
    ASSERT_TRUE(k->splitView(2));
    ASSERT_TRUE(k->set_value(1, 0, 2));
    const std::string text = k->toScript();
    EXPECT_EQ(text, "{default {To Scale} left {Rotation Angles}}");
    Node back("T_MenuOp", "B");
    ASSERT_TRUE(back.knob("mode")->from_script(text.c_str())) << back.knob("mode")->lastError();
    // The middle argument is the view: left has its own item, while main takes the default.
    EXPECT_EQ(back.knob("mode")->get_value_at(1, 2, 0), 1);
    EXPECT_EQ(back.knob("mode")->get_value_at(1, 1, 0), 2);
}

TEST(MenuKnobScript, PositionsBehindRepeatedNumbersReadBackByLabel)
{
    struct Case {
        int item;
        const char* written;
    };
    // "2" would read back as item 3 (named "2"), so item 2 is written by its
    // label, and likewise item 3; "4" names no item and stays a position.
    const Case cases[] = {{0, "0"}, {1, "1"}, {2, "x2"}, {3, "x4"}, {4, "4"}};
    // Items 0 and 1 can keep their numbers, since those names lead back to the same positions; of
    // the two items named "1", the first stands at position 1.
    for (const Case& c : cases) {
        Node n("T_MenuOp", "M");
        Knob* k = n.knob("size");
        ASSERT_TRUE(k->set_value(c.item));
        const std::string text = k->toScript();
        Node back("T_MenuOp", "B");
        ASSERT_TRUE(back.knob("size")->from_script(text.c_str())) << text;
        EXPECT_EQ(text, c.written);
        EXPECT_EQ(back.knob("size")->get_value(), c.item) << text;
    }
}
