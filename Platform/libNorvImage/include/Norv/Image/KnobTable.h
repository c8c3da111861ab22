#pragma once
// The table behind a table knob (kind 63), reached as knob->table().
//
// Cells are authoritative. Operators read them directly or bind a column to
// a std::vector<double> of their own: after every store pass (and right
// after a binding) each bound array holds that column's value for every row
// at the pass's context. Each operator object binds its own arrays.
//
// The operator's own writes through this interface are not edits. Changes
// from outside (script text set from Python, undo and redo) are: the knob
// reports them to knob_changed with the edited cells and the change kind.
// A batch of writes ended with endChanges(true) reports once, when it
// changed something, as CONTENT_CHANGED: the operator's own writes are no
// edits, so an operator that commits edited cells does not commit (and
// rewrite) its own refresh.
//
// Cells outside the table read as the column kind's default (0, false, "")
// and writes to them answer false.
#include <Norv/Image/OutputContext.h>

#include <string>
#include <utility>
#include <vector>

namespace Norv {
namespace Image {

class KnobTable {
public:
    enum ColumnKind : int {
        NUMBER_COLUMN = 1,          // one static value
        ANIMATED_NUMBER_COLUMN = 2, // static or keyed
        TEXT_COLUMN = 3,
        CHECKBOX_COLUMN = 4,
        ANIMATED_CHECKBOX_COLUMN = 5,        // static or keyed 0/1
        ANIMATED_READ_ONLY_NUMBER_COLUMN = 6 // keyed by the operator, never edited from outside
    };
    enum ChangeKind : int {
        NO_CHANGE = 0,
        CONTENT_CHANGED = 1, // the operator's own batch, ended with true
        CELLS_EDITED = 2,
        UNDO_REDO = 4,
        SELECTION_CHANGED = 5
    };
    struct Cell {
        int row, column;
        bool operator==(const Cell& o) const { return row == o.row && column == o.column; }
        bool operator<(const Cell& o) const { return row != o.row ? row < o.row : column < o.column; }
    };
    struct Change {
        int kind = NO_CHANGE;
        std::vector<int> rows, columns; // touched, ascending
    };

    virtual ~KnobTable() = default;

    // Columns. width 0 leaves it to the host; `final` marks the last column
    // of a declaration (recorded only). Returns the new column's index.
    virtual int addColumn(const char* name, const char* title, int kind, bool editable, int width = 0,
                          bool final = true) = 0;
    // The second column call: visible flag, width and kind in the host's
    // order (recorded: addedBySecondCall).
    virtual int addVisibleColumn(const char* name, const char* title, int visible, int width, int kind,
                                 bool final = true) = 0;
    virtual bool addedBySecondCall(int column) const = 0;
    // The column list an operator hands the table on every knobs pass
    // (recorded only).
    virtual void setColumnList(const std::vector<int>& columns) = 0;
    virtual std::vector<int> columnList() const = 0;
    // The query of the passes that make no knobs: the row count; counted.
    virtual int storeQuery() = 0;
    virtual int storeQueryCount() const = 0;
    virtual int columnCount() const = 0;
    virtual std::string columnName(int column) const = 0;
    virtual std::string columnTitle(int column) const = 0;
    virtual int columnKind(int column) const = 0; // 0 outside the table
    virtual bool columnEditable(int column) const = 0;
    virtual int columnWidth(int column) const = 0;
    virtual int columnIndex(const char* name) const = 0; // -1 when missing

    // Rows. addRow(-1) appends; returns the new row's index.
    virtual int rowCount() const = 0;
    virtual int addRow(int index = -1) = 0;
    // Row deletion in two calls: the rows, then the call that completes it.
    virtual void deleteRows(const std::vector<int>& rows) = 0;
    virtual void deleteRowsDone() = 0;
    virtual void selectRows(const std::vector<int>& rows) = 0; // adds to the selection
    virtual void clearSelection() = 0;
    virtual std::vector<int> selectedRows() const = 0; // ascending
    virtual void deleteSelectedRows() = 0;

    // Reading: at the UI frame, at a frame, or plain (the static value; an
    // animated cell at the UI frame). Check boxes read as 0/1, text as 0.
    virtual double getValue(int row, int column) const = 0;
    virtual double getValueAt(int row, int column, double frame) const = 0;
    virtual double getPlainValue(int row, int column) const = 0;
    float getFloat(int row, int column) const { return static_cast<float>(getValue(row, column)); }
    float getFloatAt(int row, int column, double frame) const
    {
        return static_cast<float>(getValueAt(row, column, frame));
    }
    virtual bool getBool(int row, int column) const = 0;
    virtual std::string getText(int row, int column) const = 0;

    // Writing. setValue stores a static single-precision value (the cell's
    // keys go); setValueAt sets a key; setValueNow keys the UI frame when the
    // cell is animated, else sets the static value.
    virtual bool setValue(int row, int column, float value) = 0;
    virtual bool setValueAt(int row, int column, double value, double frame) = 0;
    virtual bool setValueNow(int row, int column, double value) = 0;
    virtual bool setBool(int row, int column, bool on) = 0;
    virtual bool setText(int row, int column, const std::string& text) = 0;

    // Animation of one cell.
    virtual bool isAnimated(int row, int column) const = 0;
    virtual int keyCount(int row, int column) const = 0;
    virtual double keyTime(int row, int column, int key) const = 0;
    virtual double keyValue(int row, int column, int key) const = 0;
    virtual int keyIndex(int row, int column, double time) const = 0; // at or before, -1 none
    virtual bool deleteKeyAt(int row, int column, double time) = 0;
    virtual void clearAnimation(int row, int column) = 0; // keeps the value at the UI frame
    // The cell holds one value at every frame: its value at the UI frame.
    virtual void holdValue(int row, int column) = 0;

    // Binding, in each pass of the operator's knobs(): beginStore() before
    // declaring the knob again, bindColumn per column, then bindingDone().
    // The codes are recorded (bindingCode).
    virtual void beginStore() = 0;
    virtual void bindColumn(int column, std::vector<double>* values, int code = 0) = 0;
    virtual void bindingDone() = 0;
    virtual int bindingCode(int column) const = 0; // -1 when never bound

    // Edits from outside the operator (the user, Python): a cell from text
    // (a number; true/false/1/0 for check boxes; any text for text cells),
    // keyed at frame when the cell is animated or frame is given (NaN: the UI
    // frame), reported as CELLS_EDITED (UNDO_REDO while undoing). False with
    // the reason when the cell is outside, its column is read-only or the text
    // does not fit.
    virtual bool editCell(int row, int column, const std::string& text, double frame, std::string* why) = 0;
    // The user's selection replaces the table's, reported as SELECTION_CHANGED.
    virtual void editSelection(const std::vector<int>& rows) = 0;

    // Reports.
    virtual void beginChanges() = 0;
    virtual void endChanges(bool notify) = 0; // the outermost end(true) reports once
    virtual void suspendNotifications() = 0;
    virtual void resumeNotifications() = 0;
    // Cells of the last reported edit (outside changes only), ascending.
    virtual std::vector<Cell> editedCells() const = 0;
    virtual Change lastChange() const = 0;
};

} // namespace Image
} // namespace Norv
