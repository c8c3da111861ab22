/*
 * Exercises a table knob through small operators built into real nodes: columns and bindings,
 * static and keyed cells, row removal, script text, undo, batches and hashing. TableOp declares
 * its columns while its knobs are made and binds two of them to its own arrays, so a value written
 * to the table reaches an operator object when that object runs a store pass. Edits travel the
 * other way, through knob_changed on the node's first operator, where tests read the recorded
 * reports. PresetOp couples a table with a second knob to show that a batch without changes ends
 * the exchange. The UI frame and undo history are shared between tests.
 */
#include <Norv/Image/Description.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/NoIop.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Undo.h>

#include <gtest/gtest.h>

using namespace Norv::Image;

namespace {

// A table of check box, animated number and text, declared as operators do:
// columns while making, the pre-store call otherwise, then the bindings.
class TableOp : public NoIop {
public:
    explicit TableOp(Node* node) : NoIop(node) {}
    const char* Class() const override { return "T_TableOp"; }
    int minimum_inputs() const override { return 0; }

    void knobs(Knob_Callback f) override
    {
        // The making pass creates the table and its columns. Other passes find the knob by name,
        // call beginStore on its table and then declare it again, without adding the columns a
        // second time.
        if (f.makeKnobs()) {
            Knob* k = Table_knob(f, "cams", "");
            if (KnobTable* t = k ? k->table() : nullptr) {
                t->addColumn("e", "e", KnobTable::CHECKBOX_COLUMN, true, 27, true);
                t->addColumn("focal", "focal", KnobTable::ANIMATED_NUMBER_COLUMN, true, 58, true);
                t->addColumn("name", "name", KnobTable::TEXT_COLUMN, false, 0, true);
            }
        } else {
            if (Knob* existing = knob("cams"))
                if (existing->table())
                    existing->table()->beginStore();
            Table_knob(f, "cams", "");
        }
        // As the operators flag their tables: stored early, not in presets.
        SetFlags(f, Knob::EARLY_STORE | Knob::DO_NOT_SAVE_TO_NODE_PRESET);
        // SetFlags leaves the last knob as it was, so this is still the table. The bindings are
        // given in both kinds of pass, with bindingDone after the last of them.
        if (Knob* k = f.lastKnob() ? f.lastKnob() : nullptr) {
            if (KnobTable* t = k->table()) {
                // The address is that of this object's own vector, so operators for different
                // frames are filled separately. The last argument is the code bindingCode gives
                // back; column 2 is left unbound.
                t->bindColumn(0, &enabled, 0);
                t->bindColumn(1, &focal, 2);
                t->bindingDone();
            }
        }
    }
    int knob_changed(Knob* k) override
    {
        if (k && k->table()) {
            // Copied at the time of the call, since the table keeps the latest change and the next
            // one takes its place.
            reports.push_back({k->table()->lastChange().kind, k->table()->editedCells()});
        }
        return 1;
    }

    struct Report {
        int kind;
        std::vector<KnobTable::Cell> cells;
    };
    // Written by the store pass, one entry per row. They keep their values until the object stores
    // again, even if the table has changed since.
    std::vector<double> enabled, focal;
    std::vector<Report> reports;
};

const Op::Description tableDescription(
    "T_TableOp", [](Node* n) -> Op* { return new TableOp(n); }, "stamp");

struct TableFixture : ::testing::Test {
    void SetUp() override
    {
        // Some tests move the UI frame, so it is set anew for each one.
        HostServices::setUIContext(OutputContext(1, 1));
        node = std::make_unique<Node>("T_TableOp", "Table1");
        first = static_cast<TableOp*>(node->firstOp());
        table = node->knob("cams")->table();
        ASSERT_NE(table, nullptr);
        // -1 adds the row after the last one; the two-call removal test relies on that order.
        for (int i = 0; i < 3; ++i)
            table->addRow(-1);
    }
    // Gives the node's operator for a frame with its bound arrays filled from the table as it is
    // now. The node keeps ownership of the result.
    TableOp* storedAt(double frame)
    {
        auto* op = static_cast<TableOp*>(node->op(OutputContext(frame, 1)));
        op->validate(false); // runs the store pass
        return op;
    }
    std::unique_ptr<Node> node;
    TableOp* first = nullptr;
    KnobTable* table = nullptr;
};

TEST_F(TableFixture, ColumnsAndBindingCodesAreRecorded)
{
    ASSERT_EQ(table->columnCount(), 3);
    EXPECT_EQ(table->columnName(2), "name");
    EXPECT_EQ(table->columnKind(0), KnobTable::CHECKBOX_COLUMN);
    EXPECT_EQ(table->columnWidth(1), 58);
    EXPECT_FALSE(table->columnEditable(2));
    EXPECT_EQ(table->columnIndex("focal"), 1);
    EXPECT_EQ(table->columnIndex("nope"), -1);
    storedAt(1);
    EXPECT_EQ(table->bindingCode(0), 0);
    EXPECT_EQ(table->bindingCode(1), 2);
    // The text column was never passed to bindColumn, which reads back as -1.
    EXPECT_EQ(table->bindingCode(2), -1);
}

TEST_F(TableFixture, KeyedCellIsInterpolatedIntoEachObjectsBoundArray)
{
    ASSERT_TRUE(table->setValueAt(1, 1, 10.0, 1));
    ASSERT_TRUE(table->setValueAt(1, 1, 20.0, 9));
    table->setBool(2, 0, true);
    TableOp* at5 = storedAt(5);
    TableOp* at9 = storedAt(9);
    // One entry per row, including the rows nothing was written to.
    ASSERT_EQ(at5->focal.size(), 3u);
    // Frame 5 lies midway between the keys at 1 and 9: 10 + (20 - 10) * (5 - 1) / (9 - 1) = 15.
    // Frame 9 hits the second key itself.
    EXPECT_DOUBLE_EQ(at5->focal[1], 15.0);
    EXPECT_DOUBLE_EQ(at9->focal[1], 20.0);
    // Check boxes arrive in the array as 0 and 1, since the bound vector holds doubles.
    EXPECT_EQ(at5->enabled, (std::vector<double>{0, 0, 1}));
    // A later edit reaches the arrays at the next store.
    table->setValueAt(1, 1, 30.0, 9);
    // Writing at a frame that has a key replaces its value: with 30 at frame 9, frame 5 gives 10 +
    // 20 * 4 / 8 = 20.
    EXPECT_DOUBLE_EQ(storedAt(5)->focal[1], 20.0);
}

TEST_F(TableFixture, StaticValueIsSinglePrecision)
{
    table->setValue(0, 1, 0.1f);
    // 0.1 has no exact binary form, so the float widened to double differs from the double 0.1.
    // The comparison must use the widened float.
    EXPECT_EQ(table->getValue(0, 1), static_cast<double>(0.1f));
    EXPECT_FALSE(table->isAnimated(0, 1));
}

TEST_F(TableFixture, CellOutsideTheTableGivesDefaultAndFalse)
{
    // The table has rows 0 to 2 and columns 0 to 2. Setters answer false for a cell outside, and
    // getters give 0, an empty text or false, for negative indices as well.
    EXPECT_FALSE(table->setValue(3, 1, 1.f));
    EXPECT_FALSE(table->setText(0, 7, "x"));
    EXPECT_FALSE(table->setValueAt(-1, 1, 1.0, 1));
    EXPECT_EQ(table->getValue(5, 1), 0.0);
    EXPECT_EQ(table->getText(0, -1), "");
    EXPECT_FALSE(table->getBool(9, 0));
    EXPECT_EQ(table->keyCount(9, 1), 0);
}

TEST_F(TableFixture, DeletingSelectedRowsKeepsTheOthers)
{
    for (int r = 0; r < 3; ++r)
        table->setText(r, 2, "row" + std::to_string(r));
    table->selectRows({0, 2});
    EXPECT_EQ(table->selectedRows(), (std::vector<int>{0, 2}));
    // The selected numbers 0 and 2 are positions from before the removal. The middle row survives,
    // moves up to position 0, and the selection ends up empty.
    table->deleteSelectedRows();
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->getText(0, 2), "row1");
    EXPECT_TRUE(table->selectedRows().empty());
    // The two-call removal.
    table->addRow(-1);
    table->deleteRows({0});
    // deleteRows alone leaves the count at 2; the row goes when deleteRowsDone is called.
    EXPECT_EQ(table->rowCount(), 2);
    table->deleteRowsDone();
    ASSERT_EQ(table->rowCount(), 1);
    // The row left is the one just added, which never had a text, so "row1" was the one removed.
    EXPECT_EQ(table->getText(0, 2), "");
}

TEST_F(TableFixture, AnimationCalls)
{
    table->setValueAt(0, 1, 10.0, 1);
    table->setValueAt(0, 1, 20.0, 9);
    EXPECT_TRUE(table->isAnimated(0, 1));
    EXPECT_EQ(table->keyCount(0, 1), 2);
    EXPECT_EQ(table->keyTime(0, 1, 1), 9.0);
    EXPECT_EQ(table->keyValue(0, 1, 0), 10.0);
    // The index is that of the last key at or before the frame: 5 falls between keys 1 and 9 and
    // gives 0, while 0 comes before the first key and gives -1.
    EXPECT_EQ(table->keyIndex(0, 1, 5), 0);
    EXPECT_EQ(table->keyIndex(0, 1, 0), -1);
    EXPECT_DOUBLE_EQ(table->getValueAt(0, 1, 5), 15.0);
    HostServices::setUIContext(OutputContext(9, 1));
    EXPECT_TRUE(table->setValueNow(0, 1, 40.0)); // keys the UI frame of an animated cell
    // The UI frame 9 already had a key, so its value is replaced and no third key appears.
    EXPECT_EQ(table->keyValue(0, 1, 1), 40.0);
    EXPECT_TRUE(table->deleteKeyAt(0, 1, 9));
    // The key went with the call before, so there is nothing left to delete and the answer is
    // false.
    EXPECT_FALSE(table->deleteKeyAt(0, 1, 9));
    // Held: one value at every frame, the one at the UI frame.
    table->setValueAt(0, 1, 30.0, 5);
    HostServices::setUIContext(OutputContext(3, 1));
    // Keys are now 10 at frame 1 and 30 at frame 5. At UI frame 3 that is 10 + 20 * 2 / 4 = 20,
    // which becomes the static value for frame 100 too.
    table->holdValue(0, 1);
    EXPECT_FALSE(table->isAnimated(0, 1));
    EXPECT_DOUBLE_EQ(table->getValueAt(0, 1, 100), 20.0);
    HostServices::setUIContext(OutputContext(1, 1));
}

TEST_F(TableFixture, ScriptTextRoundTripsRowsTextsChecksAndKeys)
{
    table->setBool(0, 0, true);
    // Quotes and braces both mean something in the script form, so this text shows whether they
    // are escaped where needed.
    table->setText(0, 2, "cam \"one\" {x}");
    table->setValueAt(1, 1, 10.0, 1);
    table->setValueAt(1, 1, 20.0, 9);
    table->setValue(2, 1, 0.1f);
    const std::string text = node->knob("cams")->toScript();
    // rfind with position 0 asks whether the text starts this way. Inside quotes the quote marks
    // are escaped and the braces are not. The third row, holding 0.1f, is left out of the literal
    // and checked by value below.
    EXPECT_EQ(text.rfind("{{true 0 \"cam \\\"one\\\" {x}\"} {false {curve 1 10 9 20} \"\"}", 0), 0u) << text;
    Node other("T_TableOp", "Table2");
    KnobTable* copy = other.knob("cams")->table();
    ASSERT_TRUE(other.loadKnob("cams", text.c_str()));
    EXPECT_EQ(other.knob("cams")->toScript(), text);
    // The new node started without rows, so all three come from the text.
    ASSERT_EQ(copy->rowCount(), 3);
    EXPECT_TRUE(copy->getBool(0, 0));
    EXPECT_EQ(copy->getText(0, 2), "cam \"one\" {x}");
    EXPECT_EQ(copy->keyCount(1, 1), 2);
    EXPECT_EQ(copy->getValue(2, 1), static_cast<double>(0.1f));
    // Loading is no edit.
    EXPECT_TRUE(static_cast<TableOp*>(other.firstOp())->reports.empty());
}

TEST_F(TableFixture, MalformedTextIsRefusedAndChangesNothing)
{
    table->setText(1, 2, "kept");
    const std::string before = node->knob("cams")->toScript();
    // In turn: a missing cell, a word that is no check box state, a curve with a frame but no
    // value, a number that is none, a missing closing brace, and a text cell in braces.
    for (const char* bad :
         {"{{true 1}}", "{{maybe 1 x}}", "{{true {curve 1} x}}", "{{true abc x}}", "{{true 1 x}", "{{true 1 {x}}}"}) {
        EXPECT_FALSE(node->knob("cams")->from_script(bad)) << bad;
        EXPECT_FALSE(node->knob("cams")->lastError().empty()) << bad;
        // Compared after each refusal, so a text taken in halfway would show up at once.
        EXPECT_EQ(node->knob("cams")->toScript(), before) << bad;
    }
    // The list was not cleared since set-up, so this also shows that addRow and setText called by
    // the operator's side report nothing.
    EXPECT_TRUE(first->reports.empty());
}

TEST_F(TableFixture, OutsideEditIsReportedWithItsCells)
{
    const std::string text = node->knob("cams")->toScript();
    first->reports.clear();
    // The operator's own writes are not edits.
    table->setValue(0, 1, 2.f);
    EXPECT_TRUE(first->reports.empty());
    std::string edited = "{{false 2 \"\"} {false 7 \"\"} {false 0 \"\"}}";
    // from_script on a live knob counts as an edit from outside, unlike loadKnob in the round trip
    // test, which reports nothing.
    ASSERT_TRUE(node->knob("cams")->from_script(edited.c_str()));
    ASSERT_EQ(first->reports.size(), 1u);
    EXPECT_EQ(first->reports[0].kind, KnobTable::CELLS_EDITED);
    // Row 0 already holds the 2 written above and row 2 is unchanged, so the 7 in row 1 is the one
    // cell that differs and the one listed.
    EXPECT_EQ(first->reports[0].cells, (std::vector<KnobTable::Cell>{{1, 1}}));
    (void)text;
}

TEST_F(TableFixture, UndoIsReportedAsKindFour)
{
    Undo::clear();
    Undo::begin("edit");
    node->knob("cams")->from_script("{{true 0 \"\"} {false 0 \"\"} {false 0 \"\"}}");
    Undo::end();
    // Drops the report of the edit itself, so the single one below is that of the undo.
    first->reports.clear();
    ASSERT_TRUE(Undo::undo());
    ASSERT_EQ(first->reports.size(), 1u);
    EXPECT_EQ(first->reports[0].kind, KnobTable::UNDO_REDO);
    // An undo names the cells it put back, here the check box that from_script had turned on.
    EXPECT_EQ(first->reports[0].cells, (std::vector<KnobTable::Cell>{{0, 0}}));
    EXPECT_FALSE(table->getBool(0, 0));
    Undo::clear();
}

TEST_F(TableFixture, BatchEndedWithTrueReportsOnce)
{
    first->reports.clear();
    // Batches nest. The report waits for the outermost endChanges, so a helper may open its own
    // batch inside a caller's.
    table->beginChanges();
    table->beginChanges();
    table->setBool(0, 0, true);
    table->setBool(1, 0, true);
    table->endChanges(true); // inner: nothing yet
    EXPECT_TRUE(first->reports.empty());
    table->setText(2, 2, "x");
    table->endChanges(true);
    ASSERT_EQ(first->reports.size(), 1u);
    // Not an edit: an operator committing edited cells would otherwise commit
    // the rows it just wrote, and its refresh would report again.
    EXPECT_EQ(first->reports[0].kind, KnobTable::CONTENT_CHANGED);
    EXPECT_TRUE(first->reports[0].cells.empty());
    const KnobTable::Change c = table->lastChange();
    // Rows and columns are listed separately: the cells written were (0,0), (1,0) and (2,2). Rows
    // {0,1,2} with columns {0,2} therefore do not mean that each of those pairs changed.
    EXPECT_EQ(c.rows, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(c.columns, (std::vector<int>{0, 2}));
    // Ended with false, or while notifications are suspended: no report.
    table->beginChanges();
    table->setBool(0, 0, false);
    table->endChanges(false);
    table->suspendNotifications();
    table->beginChanges();
    table->setBool(0, 0, true);
    table->endChanges(true);
    table->resumeNotifications();
    // The batch that ended during the suspension is not made up for when notifications resume.
    EXPECT_EQ(first->reports.size(), 1u);
}

// A preset knob kept in step with a table's check boxes both ways, as
// selection tables do: each side answers the other's report.
class PresetOp : public NoIop {
public:
    explicit PresetOp(Node* node) : NoIop(node) {}
    const char* Class() const override { return "T_PresetOp"; }
    int minimum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override
    {
        if (Knob* k = Table_knob(f, "links", ""))
            if (f.makeKnobs() && k->table())
                k->table()->addColumn("e", "e", KnobTable::CHECKBOX_COLUMN, true, 27, true);
        Enumeration_knob(f, &preset, kPresets, "preset", "Preset");
    }
    int knob_changed(Knob* k) override
    {
        // Stops the recursion at 20 nested calls, so an endless exchange fails the test through
        // the runaway flag and does not use up the stack.
        if (depth >= 20) { // the two knobs keep answering each other
            runaway = true;
            return 1;
        }
        ++depth;
        KnobTable* t = knob("links")->table();
        if (k == knob("links")) {
            // Starts true, so a table without rows counts as "All".
            bool all = true;
            for (int r = 0; r < t->rowCount(); ++r)
                all = all && t->getBool(r, 0);
            // set_value calls back into knob_changed before it returns, and does so even if the
            // preset already has this value. The exchange can thus end only on the table's side.
            knob("preset")->set_value(all ? 0 : 1);
        } else if (k == knob("preset") && knob("preset")->get_value() == 0) {
            // One batch for all rows, so the table answers with a single report and not with one
            // per row.
            t->beginChanges();
            for (int r = 0; r < t->rowCount(); ++r)
                t->setBool(r, 0, true);
            t->endChanges(true);
        }
        --depth;
        // Counted on the way out; a call cut off by the depth limit is not included.
        ++calls;
        return 1;
    }
    static constexpr const char* kPresets[] = {"All", "Custom", nullptr};
    int preset = 0, depth = 0, calls = 0;
    bool runaway = false;
};

const Op::Description presetDescription(
    "T_PresetOp", [](Node* n) -> Op* { return new PresetOp(n); }, "stamp");

TEST(TableBatch, ABatchThatChangesNothingStaysQuiet)
{
    Node node("T_PresetOp", "Preset1");
    auto* op = static_cast<PresetOp*>(node.firstOp());
    KnobTable* t = node.knob("links")->table();
    for (int i = 0; i < 3; ++i)
        t->addRow(-1);
    // Moves the preset to "Custom" first, so that the change to "All" below is a real one.
    // "Custom" itself leaves the rows alone.
    node.knob("preset")->set_value(1);
    op->calls = 0;
    // "All" turns the rows on; the table's report sets the preset to "All"
    // again, whose report turns on rows that are on already: that ends it.
    node.knob("preset")->set_value(0);
    EXPECT_FALSE(op->runaway);
    // The three calls are the preset's report, the table's report for the rows turned on, and the
    // preset's second report, whose batch changes nothing.
    EXPECT_EQ(op->calls, 3);
    for (int r = 0; r < 3; ++r)
        EXPECT_TRUE(t->getBool(r, 0));
    // Writes that leave a cell as it was touch nothing either.
    t->beginChanges();
    t->setBool(0, 0, true);
    // There are just three rows, so row 7 does not exist and the removal does nothing.
    t->deleteRows({7});
    t->deleteRowsDone();
    op->calls = 0;
    t->endChanges(true);
    EXPECT_EQ(op->calls, 0);
}

TEST_F(TableFixture, HashFollowsCellsAtTheContext)
{
    table->setValueAt(0, 1, 10.0, 1);
    table->setValueAt(0, 1, 20.0, 9);
    Knob* k = node->knob("cams");
    // Hashes the knob as seen at one frame, each time from a fresh Hash, so that results can be
    // compared directly.
    auto at = [&](double frame) {
        Hash h;
        OutputContext ctx(frame, 1);
        k->append(h, &ctx);
        return h;
    };
    EXPECT_NE(at(1), at(9));
    EXPECT_EQ(at(9), at(12)); // held after the last key
    Hash before = at(12);
    // A text has no keys, yet it is part of the hash, so renaming changes the result at a frame
    // where the numbers stayed the same.
    table->setText(2, 2, "renamed");
    EXPECT_NE(at(12), before);
}

} // namespace
