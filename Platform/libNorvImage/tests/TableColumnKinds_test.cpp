// The table's keyed check boxes and read-only keyed numbers, its second
// column call, the column list and the query of the passes that make no
// knobs, and edits from outside the operator (cells and selection).
#include <Norv/Image/Description.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/NoIop.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Undo.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Norv::Image;

namespace {

// Columns: 0 keyed check box, 1 read-only keyed number, 2 keyed number added
// by the second call, 3 text.
class KindsOp : public NoIop {
public:
    explicit KindsOp(Node* node) : NoIop(node) {}
    const char* Class() const override { return "T_TableKinds"; }
    int minimum_inputs() const override { return 0; }

    void knobs(Knob_Callback f) override
    {
        // Columns are declared just once, while the knobs are being made. A later pass finds the
        // table already there, opens the store with beginStore, asks storeQuery and then declares
        // the knob again, in that order.
        if (f.makeKnobs()) {
            Knob* k = Table_knob(f, "rows", "");
            if (KnobTable* t = k ? k->table() : nullptr) {
                t->addColumn("on", "e", KnobTable::ANIMATED_CHECKBOX_COLUMN, true, 20, true);
                t->addColumn("error", "error", KnobTable::ANIMATED_READ_ONLY_NUMBER_COLUMN, false, 45, true);
                t->addVisibleColumn("offset", "offset", 1, 63, KnobTable::ANIMATED_NUMBER_COLUMN, true);
                t->addColumn("name", "name", KnobTable::TEXT_COLUMN, true, 75, true);
            }
        } else if (Knob* existing = knob("rows")) {
            if (KnobTable* t = existing->table()) {
                t->beginStore();
                t->storeQuery();
            }
            Table_knob(f, "rows", "");
        }
        // Reached by both kinds of pass, so the list {2, 3} is set again each time. The knob last
        // declared is the table itself, so no lookup by name is needed.
        if (KnobTable* t = f.lastKnob() ? f.lastKnob()->table() : nullptr)
            t->setColumnList({2, 3});
    }
    int knob_changed(Knob* k) override
    {
        // Kind and cells are copied at once, because lastChange and editedCells speak of the
        // latest change and a test may make several before it looks.
        if (k && k->table())
            reports.push_back({k->table()->lastChange().kind, k->table()->editedCells()});
        return 1;
    }

    struct Report {
        int kind;
        std::vector<KnobTable::Cell> cells;
    };
    // Grows with each report of the table. Tests clear it right before the action they measure, so
    // that earlier edits do not count.
    std::vector<Report> reports;
};

// A static object, so the class name is registered before a test builds a Node from it.
const Op::Description kindsDescription(
    "T_TableKinds", [](Node* n) -> Op* { return new KindsOp(n); }, "stamp");

struct KindsFixture : ::testing::Test {
    void SetUp() override
    {
        // The UI context is shared by the whole process; setting it here gives each test of this
        // fixture frame 3, whatever an earlier test left.
        HostServices::setUIContext(OutputContext(3, 1));
        node = std::make_unique<Node>("T_TableKinds", "Kinds1");
        // Reports of the table arrive at the node's first operator object, which is why the tests
        // read them there and not on an operator fetched for another frame.
        first = static_cast<KindsOp*>(node->firstOp());
        table = node->knob("rows")->table();
        ASSERT_NE(table, nullptr);
        table->addRow(-1);
        table->addRow(-1);
        // Drops whatever adding the two rows may have reported, so a test starts from an empty
        // list.
        first->reports.clear();
    }
    std::unique_ptr<Node> node;
    // Both pointers are borrowed from the node above and must not be used after it is gone.
    KindsOp* first = nullptr;
    KnobTable* table = nullptr;
};

TEST_F(KindsFixture, SecondCallColumnListAndStoreQueryAreRecorded)
{
    ASSERT_EQ(table->columnCount(), 4);
    EXPECT_FALSE(table->addedBySecondCall(0));
    EXPECT_TRUE(table->addedBySecondCall(2));
    EXPECT_EQ(table->columnKind(2), KnobTable::ANIMATED_NUMBER_COLUMN);
    EXPECT_EQ(table->columnWidth(2), 63);
    EXPECT_TRUE(table->columnEditable(2));
    EXPECT_FALSE(table->columnEditable(1));
    EXPECT_EQ(table->columnList(), (std::vector<int>{2, 3}));
    // The making pass asks nothing; every store pass asks once.
    EXPECT_EQ(table->storeQueryCount(), 0);
    // An operator for a frame other than the UI's: validating it runs knobs() without making
    // knobs, which takes the store branch.
    Op* other = node->op(OutputContext(4, 1));
    other->validate(false);
    EXPECT_EQ(table->storeQueryCount(), 1);
    // storeQuery counts its own call and returns the new total: 1 from the store pass plus this
    // one gives 2. storeQueryCount just reads the total.
    EXPECT_EQ(table->storeQuery(), 2);
}

TEST_F(KindsFixture, KeyedCheckBoxesAndReadOnlyNumbersRoundTrip)
{
    // Arguments are row, column, value, frame. The cell holds 1 at frame 1 and 0 at frame 5, and
    // the script writes frame and value in turn: {curve 1 1 5 0}.
    table->setValueAt(0, 0, 1.0, 1);
    table->setValueAt(0, 0, 0.0, 5);
    table->setBool(1, 0, true);
    // Column 1 is read-only to edits from outside, yet the operator's own setters may write and
    // key it.
    table->setValueAt(0, 1, 0.25, 2);
    table->setValueAt(0, 1, 0.5, 4);
    // 0.75 is exact in single precision, so the text shows it without rounding digits.
    table->setValue(1, 1, 0.75f);
    const std::string text = node->knob("rows")->toScript();
    EXPECT_NE(text.find("{curve 1 1 5 0}"), std::string::npos) << text;
    EXPECT_NE(text.find("{curve 2 0.25 4 0.5}"), std::string::npos) << text;
    EXPECT_NE(text.find("{true 0.75"), std::string::npos) << text;
    Node copy("T_TableKinds", "Kinds2");
    ASSERT_TRUE(copy.loadKnob("rows", text.c_str())) << copy.knob("rows")->lastError();
    EXPECT_EQ(copy.knob("rows")->toScript(), text);
    KnobTable* t = copy.knob("rows")->table();
    EXPECT_EQ(t->keyCount(0, 0), 2);
    EXPECT_EQ(t->getValueAt(0, 0, 5), 0.0);
    EXPECT_TRUE(t->getBool(1, 0));
    EXPECT_EQ(t->keyCount(0, 1), 2);
    // Halfway between the keys at frames 2 and 4: 0.25 + (0.5 - 0.25) * (3 - 2) / (4 - 2) = 0.375.
    EXPECT_DOUBLE_EQ(t->getValueAt(0, 1, 3), 0.375);
    // A check box takes true/false or a curve, nothing else.
    EXPECT_FALSE(copy.knob("rows")->from_script("{{maybe 0 0 \"\"}}"));
    // The refused text must leave the rows loaded before it as they were.
    EXPECT_EQ(copy.knob("rows")->toScript(), text);
}

TEST_F(KindsFixture, OutsideCellEditsAreCheckedKeyedAndReported)
{
    // As a frame, NaN stands for the current UI frame. The infinities are refused, as the last two
    // cases show.
    const double uiFrame = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int row, column;
        const char* text;
        const char* why; // empty: accepted
        double frame;
    };
    // Refusals by kind: a read-only column, text that is no finite number, a word that is no check
    // box state, a row or column outside the table, and a frame that is not finite.
    for (const Case& c :
         {Case{0, 1, "0.5", "column error cannot be edited", uiFrame},
          Case{0, 2, "wide", "column offset takes a number, not 'wide'", uiFrame},
          Case{0, 2, "inf", "column offset takes a number, not 'inf'", uiFrame},
          Case{0, 0, "maybe", "column on is a check box: true or false, not 'maybe'", uiFrame},
          Case{5, 2, "1", "column offset has no row 5", uiFrame}, Case{0, 9, "1", "no column 9", uiFrame},
          Case{0, 2, "1", "column offset: frame inf is not a frame", inf},
          Case{0, 2, "1", "column offset: frame -inf is not a frame", -inf}}) {
        // Fresh for each case, so a message left by the case before cannot pass for this one.
        std::string why;
        EXPECT_FALSE(table->editCell(c.row, c.column, c.text, c.frame, &why)) << c.text;
        EXPECT_EQ(why, c.why);
    }
    EXPECT_TRUE(first->reports.empty());

    std::string why;
    // A static cell stays static at the UI frame; a given frame keys it.
    ASSERT_TRUE(table->editCell(1, 2, "7", uiFrame, &why)) << why;
    EXPECT_EQ(table->keyCount(1, 2), 0);
    EXPECT_EQ(table->getValue(1, 2), 7.0);
    ASSERT_TRUE(table->editCell(0, 2, "4", 10, &why)) << why;
    // The cell had no keys, so the edit at frame 10 gives it its first one.
    EXPECT_EQ(table->keyCount(0, 2), 1);
    EXPECT_EQ(table->keyTime(0, 2, 0), 10.0);
    ASSERT_TRUE(table->editCell(0, 0, "true", uiFrame, &why)) << why;
    EXPECT_TRUE(table->getBool(0, 0));
    ASSERT_TRUE(table->editCell(1, 3, "left corner", uiFrame, &why)) << why;
    // Four accepted edits make four reports, one per call, and none of the refused ones added to
    // them.
    ASSERT_EQ(first->reports.size(), 4u);
    for (const KindsOp::Report& r : first->reports)
        EXPECT_EQ(r.kind, KnobTable::CELLS_EDITED);
    EXPECT_EQ(first->reports[0].cells, (std::vector<KnobTable::Cell>{{1, 2}}));
    EXPECT_EQ(first->reports[3].cells, (std::vector<KnobTable::Cell>{{1, 3}}));
    // The same value again is no edit.
    ASSERT_TRUE(table->editCell(1, 2, "7", uiFrame, &why));
    EXPECT_EQ(first->reports.size(), 4u);
}

TEST_F(KindsFixture, OutsideSelectionReplacesTheTablesAndIsReported)
{
    table->selectRows({0});
    first->reports.clear();
    // The table has rows 0 and 1, so 7 is dropped and row 1 takes the place of the selected row 0.
    table->editSelection({1, 7});
    EXPECT_EQ(table->selectedRows(), (std::vector<int>{1}));
    ASSERT_EQ(first->reports.size(), 1u);
    EXPECT_EQ(first->reports[0].kind, KnobTable::SELECTION_CHANGED);
}

TEST_F(KindsFixture, CellEditUndoneIsReportedAsUndo)
{
    // The undo history is shared by the process, so it is emptied before and after to keep other
    // tests' steps out.
    Undo::clear();
    Undo::begin("edit");
    std::string why;
    ASSERT_TRUE(table->editCell(0, 2, "3", std::numeric_limits<double>::quiet_NaN(), &why)) << why;
    Undo::end();
    // The edit itself was reported too; clearing here leaves just what the undo brings.
    first->reports.clear();
    ASSERT_TRUE(Undo::undo());
    EXPECT_EQ(table->getValue(0, 2), 0.0);
    ASSERT_FALSE(first->reports.empty());
    // Only the last report is checked, so the number of reports an undo makes is left open here.
    EXPECT_EQ(first->reports.back().kind, KnobTable::UNDO_REDO);
    Undo::clear();
}

} // namespace
