// The table knob: columns declared by the operator, rows of cells that are
// static, keyed, text or check boxes, and the column arrays operators bind.
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>
#include <Norv/Image/Undo.h>

#include "KnobInternal.h"
#include "KnobScript.h"
#include "ValueKnob.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <shared_mutex>

namespace Norv {
namespace Image {

namespace {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

struct Column {
    std::string name, title;
    int kind = KnobTable::NUMBER_COLUMN;
    bool editable = true;
    int width = 0;
    bool final = true;
    bool secondCall = false;
    int bindingCode = -1;
};

// A cell has room for both forms, and the column's kind decides whether the text or the curve is
// used. Equality compares both, which is how a write that changed nothing is recognised.
struct CellData {
    Curve curve; // numbers and check boxes (0/1)
    std::string text;
    bool operator==(const CellData& o) const { return curve == o.curve && text == o.text; }
    bool operator!=(const CellData& o) const { return !(*this == o); }
};
using Rows = std::vector<std::vector<CellData>>;

// Each row holds one cell per column; addColumn, addRow and from_script keep it so, and the loops
// index by column relying on it. mutex_ guards the table and its selection, reportMutex_ the
// batch, suspension and last report. Neither lock is recursive, so a method releases its lock
// before calling another that takes the same one. Operator writes end in written() and report
// nothing by themselves; editCell, editSelection and from_script go through report().
class TableKnob : public Knob, public KnobTable {
public:
    TableKnob() : Knob(static_cast<Knob_Closure*>(nullptr), nullptr) {}
    const char* Class() const override { return "Table_Knob"; }
    KnobTable* table() override { return this; }

    // ---- columns ----
    int addColumn(const char* name, const char* title, int kind, bool editable, int width, bool final) override
    {
        WriteLock g(mutex_);
        Column c;
        c.name = name ? name : "";
        c.title = title ? title : c.name;
        c.kind = kind;
        c.editable = editable;
        c.width = width;
        c.final = final;
        columns_.push_back(c);
        // Existing rows get an empty cell for the new column, or their width would fall behind
        // columns_.
        for (auto& row : rows_)
            row.emplace_back();
        return static_cast<int>(columns_.size()) - 1;
    }
    int addVisibleColumn(const char* name, const char* title, int visible, int width, int kind, bool final) override
    {
        const int c = addColumn(name, title, kind, visible != 0, width, final);
        // addColumn() has released the lock by now; holding it across that call would deadlock.
        // The index is still good because columns are never removed.
        WriteLock g(mutex_);
        columns_[c].secondCall = true;
        return c;
    }
    bool addedBySecondCall(int c) const override
    {
        ReadLock g(mutex_);
        return validColumn(c) && columns_[c].secondCall;
    }
    void setColumnList(const std::vector<int>& columns) override
    {
        WriteLock g(mutex_);
        columnList_ = columns;
    }
    std::vector<int> columnList() const override
    {
        ReadLock g(mutex_);
        return columnList_;
    }
    int storeQuery() override
    {
        WriteLock g(mutex_);
        ++storeQueries_;
        return static_cast<int>(rows_.size());
    }
    int storeQueryCount() const override
    {
        ReadLock g(mutex_);
        return storeQueries_;
    }
    int columnCount() const override
    {
        ReadLock g(mutex_);
        return static_cast<int>(columns_.size());
    }
    std::string columnName(int c) const override
    {
        ReadLock g(mutex_);
        return validColumn(c) ? columns_[c].name : std::string();
    }
    std::string columnTitle(int c) const override
    {
        ReadLock g(mutex_);
        return validColumn(c) ? columns_[c].title : std::string();
    }
    int columnKind(int c) const override
    {
        ReadLock g(mutex_);
        return validColumn(c) ? columns_[c].kind : 0;
    }
    bool columnEditable(int c) const override
    {
        ReadLock g(mutex_);
        return validColumn(c) && columns_[c].editable;
    }
    int columnWidth(int c) const override
    {
        ReadLock g(mutex_);
        return validColumn(c) ? columns_[c].width : 0;
    }
    int columnIndex(const char* name) const override
    {
        ReadLock g(mutex_);
        for (size_t i = 0; i < columns_.size(); ++i)
            if (name && columns_[i].name == name)
                return static_cast<int>(i);
        return -1;
    }

    // ---- rows ----
    int rowCount() const override
    {
        ReadLock g(mutex_);
        return static_cast<int>(rows_.size());
    }
    int addRow(int index) override
    {
        int at;
        {
            WriteLock g(mutex_);
            // An index outside the table appends: with three rows, -1 and 7 both become 3.
            at = index < 0 || index > static_cast<int>(rows_.size()) ? static_cast<int>(rows_.size()) : index;
            rows_.insert(rows_.begin() + at, std::vector<CellData>(columns_.size()));
            // Selected rows at or after the new one move down with their rows.
            std::set<int> moved;
            for (int r : selection_)
                moved.insert(r >= at ? r + 1 : r);
            selection_ = moved;
            touchRow(at);
        }
        written();
        return at;
    }
    void deleteRows(const std::vector<int>& rows) override
    {
        WriteLock g(mutex_);
        // Only queued here. The rows leave together in deleteRowsDone(), so indices gathered over
        // several calls all refer to the table as it stands before that removal, and duplicates
        // collapse in the set.
        pendingDelete_.insert(rows.begin(), rows.end());
    }
    void deleteRowsDone() override
    {
        std::set<int> rows;
        {
            WriteLock g(mutex_);
            // The swap empties the queue, so a second deleteRowsDone() removes nothing, and the
            // local copy lets removeRows() take the write lock itself.
            rows.swap(pendingDelete_);
        }
        removeRows(rows);
    }
    void selectRows(const std::vector<int>& rows) override
    {
        WriteLock g(mutex_);
        for (int r : rows)
            if (validRow(r))
                selection_.insert(r);
    }
    void clearSelection() override
    {
        WriteLock g(mutex_);
        selection_.clear();
    }
    // Takes an edit as text and checks it against the column's kind. A refusal returns false with
    // the reason in why, and comes before the cell is touched, so the old content stays. An
    // accepted edit is reported, unlike the typed setters, but text that leaves the cell equal
    // returns true without a report.
    bool editCell(int row, int column, const std::string& text, double frame, std::string* why) override
    {
        auto fail = [why](const std::string& reason) {
            if (why)
                *why = reason;
            return false;
        };
        std::vector<Cell> edited;
        {
            WriteLock g(mutex_);
            if (!validColumn(column))
                return fail("no column " + std::to_string(column));
            const Column& col = columns_[column];
            if (!validRow(row))
                return fail("column " + col.name + " has no row " + std::to_string(row));
            if (!col.editable)
                return fail("column " + col.name + " cannot be edited");
            // NaN asks for the UI frame; an infinite key would make the saved text unreadable.
            if (std::isinf(frame))
                return fail("column " + col.name + ": frame " + (frame > 0 ? "inf" : "-inf") + " is not a frame");
            CellData& cell = rows_[row][column];
            const CellData before = cell;
            if (col.kind == TEXT_COLUMN) {
                cell.text = text;
            } else {
                double v = 0;
                if (col.kind == CHECKBOX_COLUMN || col.kind == ANIMATED_CHECKBOX_COLUMN) {
                    if (text == "true" || text == "1")
                        v = 1;
                    else if (text == "false" || text == "0")
                        v = 0;
                    else
                        return fail("column " + col.name + " is a check box: true or false, not '" + text + "'");
                } else if (!parseNumber(text, v) || !std::isfinite(v)) {
                    return fail("column " + col.name + " takes a number, not '" + text + "'");
                }
                const bool keyedKind = col.kind == ANIMATED_NUMBER_COLUMN || col.kind == ANIMATED_CHECKBOX_COLUMN ||
                                       col.kind == ANIMATED_READ_ONLY_NUMBER_COLUMN;
                // A keyed column takes a key when a frame is given or the cell already has keys.
                // Text 5 at frame 10 sets a key at 10; with a NaN frame it sets the plain value of
                // an unkeyed cell, or a key at the UI frame of an animated one.
                if (keyedKind && (!std::isnan(frame) || cell.curve.animated()))
                    cell.curve.keys[std::isnan(frame) ? uiContext().frame() : frame] = v;
                else {
                    cell.curve.keys.clear();
                    cell.curve.value = v;
                }
            }
            if (cell != before)
                edited.push_back({row, column});
        }
        if (edited.empty())
            return true;
        // During undo or redo the same change is labelled UNDO_REDO, so it can be told from a
        // fresh edit. The table lock is already released, because report() takes it again.
        report(Undo::undoing() ? UNDO_REDO : CELLS_EDITED, edited);
        return true;
    }
    void editSelection(const std::vector<int>& rows) override
    {
        {
            WriteLock g(mutex_);
            selection_.clear();
            for (int r : rows)
                if (validRow(r))
                    selection_.insert(r);
        }
        report(SELECTION_CHANGED, {});
    }
    std::vector<int> selectedRows() const override
    {
        ReadLock g(mutex_);
        return std::vector<int>(selection_.begin(), selection_.end());
    }
    void deleteSelectedRows() override
    {
        std::set<int> rows;
        {
            ReadLock g(mutex_);
            // Works on a copy, since removeRows() needs the write lock, which this read lock would
            // block. The selection ends up empty, as each selected row is in the removed set.
            rows = selection_;
        }
        removeRows(rows);
    }

    // ---- cells ----
    double getValue(int row, int column) const override { return getValueAt(row, column, uiContext().frame()); }
    double getValueAt(int row, int column, double frame) const override
    {
        ReadLock g(mutex_);
        const CellData* c = cell(row, column);
        return c ? c->curve.at(frame) : 0.0;
    }
    double getPlainValue(int row, int column) const override
    {
        ReadLock g(mutex_);
        const CellData* c = cell(row, column);
        if (!c)
            return 0.0;
        // setValueAt() adds keys without touching value, so value may be out of date while keys
        // exist and the curve is sampled instead.
        return c->curve.animated() ? c->curve.at(uiContext().frame()) : c->curve.value;
    }
    bool getBool(int row, int column) const override { return getValue(row, column) != 0; }
    std::string getText(int row, int column) const override
    {
        ReadLock g(mutex_);
        const CellData* c = cell(row, column);
        return c ? c->text : std::string();
    }

    bool setValue(int row, int column, float value) override
    {
        return write(row, column, [value](CellData& c) {
            c.curve.keys.clear();
            c.curve.value = value;
        });
    }
    bool setValueAt(int row, int column, double value, double frame) override
    {
        // NaN cannot be ordered among the keys of a map, so a bad frame is refused before it can
        // become a key.
        if (!std::isfinite(value) || !std::isfinite(frame))
            return false;
        return write(row, column, [value, frame](CellData& c) { c.curve.keys[frame] = value; });
    }
    bool setValueNow(int row, int column, double value) override
    {
        if (!std::isfinite(value))
            return false;
        const double frame = uiContext().frame();
        return write(row, column, [value, frame](CellData& c) {
            if (c.curve.animated())
                c.curve.keys[frame] = value;
            else
                c.curve.value = value;
        });
    }
    bool setBool(int row, int column, bool on) override
    {
        return write(row, column, [on](CellData& c) {
            c.curve.keys.clear();
            c.curve.value = on ? 1 : 0;
        });
    }
    bool setText(int row, int column, const std::string& text) override
    {
        return write(row, column, [&text](CellData& c) { c.text = text; });
    }

    bool isAnimated(int row, int column) const override
    {
        ReadLock g(mutex_);
        const CellData* c = cell(row, column);
        return c && c->curve.animated();
    }
    int keyCount(int row, int column) const override
    {
        ReadLock g(mutex_);
        const CellData* c = cell(row, column);
        return c ? static_cast<int>(c->curve.keys.size()) : 0;
    }
    double keyTime(int row, int column, int key) const override
    {
        ReadLock g(mutex_);
        auto k = keyOf(row, column, key);
        return k ? k->first : 0.0;
    }
    double keyValue(int row, int column, int key) const override
    {
        ReadLock g(mutex_);
        auto k = keyOf(row, column, key);
        return k ? k->second : 0.0;
    }
    int keyIndex(int row, int column, double time) const override
    {
        ReadLock g(mutex_);
        const CellData* c = cell(row, column);
        if (!c)
            return -1;
        // Gives the last key at or before time. With keys at 1, 10 and 20, times 10 and 15 give 1,
        // time 25 gives 2, and time 0 gives -1, as does a missing cell.
        return static_cast<int>(std::distance(c->curve.keys.begin(), c->curve.keys.upper_bound(time))) - 1;
    }
    bool deleteKeyAt(int row, int column, double time) override
    {
        // write() also returns true when the cell did not change, so found tells whether a key was
        // there. The time must equal the key's exactly; a near one is not taken.
        bool found = false;
        bool ok = write(row, column, [&](CellData& c) {
            auto it = c.curve.keys.find(time);
            if (it == c.curve.keys.end())
                return;
            if (c.curve.keys.size() == 1)
                c.curve.value = it->second; // the last key's value stays
            c.curve.keys.erase(it);
            found = true;
        });
        return ok && found;
    }
    void clearAnimation(int row, int column) override { holdValue(row, column); }
    void holdValue(int row, int column) override
    {
        const double frame = uiContext().frame();
        write(row, column, [frame](CellData& c) {
            // The curve is sampled before its keys go; cleared first, it could no longer give the
            // animated value.
            c.curve.value = c.curve.at(frame);
            c.curve.keys.clear();
        });
    }

    // ---- binding ----
    void beginStore() override {}
    void bindColumn(int column, std::vector<double>* values, int code) override
    {
        if (!values)
            return;
        // Values are sampled at the frame of the context store() noted on this thread, so the
        // order is store(), bindColumn() for each column, then bindingDone(). The array gets one
        // double per row: three rows give three values.
        OutputContext ctx = passContext();
        ReadLock g(mutex_);
        if (!validColumn(column)) {
            // An unknown column empties the array, so no values of an earlier pass remain in it.
            values->clear();
            return;
        }
        columns_[column].bindingCode = code;
        values->resize(rows_.size());
        for (size_t r = 0; r < rows_.size(); ++r)
            (*values)[r] = rows_[r][column].curve.at(ctx.frame());
    }
    // Forgets this thread's context; a later bindColumn() without a new store() falls back to the
    // operator's own.
    void bindingDone() override { passContexts().erase(this); }
    int bindingCode(int column) const override
    {
        ReadLock g(mutex_);
        return validColumn(column) ? columns_[column].bindingCode : -1;
    }

    // ---- reports ----
    void beginChanges() override
    {
        std::lock_guard<std::mutex> g(reportMutex_);
        // Batches nest, and only the endChanges() that brings the count to zero can report.
        ++batch_;
    }
    void endChanges(bool notify) override
    {
        bool report;
        {
            std::lock_guard<std::mutex> g(reportMutex_);
            if (batch_ == 0)
                return;
            // One request to notify anywhere in the nesting is remembered. With two batches open,
            // endChanges(true) takes the count to 1 and reports nothing; endChanges(false) then
            // takes it to 0 and reports if a write changed something meanwhile.
            batchNotify_ = batchNotify_ || notify;
            // A batch that changed nothing stays quiet: operators that answer a
            // report by writing the same values again would otherwise never stop.
            report = --batch_ == 0 && batchNotify_ && batchChanged_;
            if (batch_ == 0)
                batchNotify_ = batchChanged_ = false;
        }
        if (report)
            this->report(CONTENT_CHANGED, {});
    }
    void suspendNotifications() override
    {
        std::lock_guard<std::mutex> g(reportMutex_);
        ++suspended_;
    }
    void resumeNotifications() override
    {
        std::lock_guard<std::mutex> g(reportMutex_);
        // Suspensions are counted, so each needs its own resume; an extra resume does nothing.
        if (suspended_ > 0)
            --suspended_;
    }
    std::vector<Cell> editedCells() const override
    {
        std::lock_guard<std::mutex> g(reportMutex_);
        return edited_;
    }
    Change lastChange() const override
    {
        std::lock_guard<std::mutex> g(reportMutex_);
        return last_;
    }

    // ---- knob ----
    bool to_script(std::ostream& os, const OutputContext* ctx, bool) const override
    {
        ReadLock g(mutex_);
        // Without a context the keys are written out, so the animation of a keyed column can be
        // read back; with one, each cell becomes its value at that frame. Two rows of two cells
        // take the form {{a b} {c d}}.
        os << '{';
        for (size_t r = 0; r < rows_.size(); ++r) {
            os << (r ? " {" : "{");
            for (size_t c = 0; c < columns_.size(); ++c) {
                if (c)
                    os << ' ';
                os << cellText(rows_[r][c], columns_[c].kind, ctx);
            }
            os << '}';
        }
        os << '}';
        return true;
    }

    bool from_script(const char* text) override
    {
        // Everything is parsed into a separate table first, so text with one bad cell leaves the
        // old rows in place and only sets lastError_.
        std::vector<ScriptItem> items;
        std::string err;
        if (!parseScriptText(text ? text : "", items, &err)) {
            lastError_ = err;
            return false;
        }
        // "{{row} {row}}", or the rows without the outer braces.
        const std::vector<ScriptItem>* rowItems = &items;
        // A single list counts as the outer braces only when it is empty or begins with a list.
        // {{1 2} {3 4}} is unwrapped, {1 2} alone is one row of two cells, and {} is a table
        // without rows.
        if (items.size() == 1 && items[0].list && (items[0].items.empty() || items[0].items[0].list))
            rowItems = &items[0].items;
        Rows rows;
        {
            ReadLock g(mutex_);
            for (size_t r = 0; r < rowItems->size(); ++r) {
                const ScriptItem& row = (*rowItems)[r];
                if (!row.list || row.items.size() != columns_.size()) {
                    lastError_ = "row " + std::to_string(r) + " needs one value for each of the " +
                                 std::to_string(columns_.size()) + " columns";
                    return false;
                }
                std::vector<CellData> cells(columns_.size());
                for (size_t c = 0; c < columns_.size(); ++c)
                    if (!parseCell(row.items[c], columns_[c].kind, cells[c], err)) {
                        lastError_ = "row " + std::to_string(r) + ", column " + columns_[c].name + ": " + err;
                        return false;
                    }
                rows.push_back(std::move(cells));
            }
        }
        std::vector<Cell> edited;
        {
            WriteLock g(mutex_);
            // The differences must be taken before the new rows replace the old ones.
            edited = differences(rows_, rows);
            rows_ = std::move(rows);
            // The selection goes by index: it stays where a row still exists at that position,
            // even if the content there changed.
            std::set<int> kept;
            for (int s : selection_)
                if (validRow(s))
                    kept.insert(s);
            selection_ = kept;
            lastError_.clear();
        }
        // Loading a script, or text equal to the present rows, is not an edit to report, so only
        // valueChanged() is called.
        if (scriptLoading() || edited.empty()) {
            valueChanged();
            return true;
        }
        report(Undo::undoing() ? UNDO_REDO : CELLS_EDITED, edited);
        return true;
    }

    // Text from a script reports its edits itself.
    bool set_text(const char* text) override { return from_script(text); }
    bool not_default() const override
    {
        // Columns do not count, only rows; reset() likewise clears the rows and keeps the columns.
        ReadLock g(mutex_);
        return !rows_.empty();
    }
    void reset() override
    {
        {
            WriteLock g(mutex_);
            rows_.clear();
            selection_.clear();
        }
        valueChanged();
    }
    void append(Hash& h, const OutputContext* ctx) override
    {
        // Without a context the script text is hashed. With one, only the cells' values at its
        // frame count, so two frames at which the table samples alike add the same to the hash.
        if (!ctx) {
            h.append(toScript(false));
            return;
        }
        ReadLock g(mutex_);
        h.append(static_cast<unsigned>(rows_.size()));
        for (auto& row : rows_)
            for (size_t c = 0; c < columns_.size(); ++c) {
                if (columns_[c].kind == TEXT_COLUMN)
                    h.append(row[c].text);
                else
                    h.append(row[c].curve.at(ctx->frame()));
            }
    }
    // The store pass only notes its context: the bindings that follow use it.
    void store(void*, const OutputContext& ctx) override { passContexts()[this] = ctx; }
    void get_key_list(std::set<int>& keys, int) const override
    {
        // Keys are rounded to whole frames and the set merges them, so keys at 9.8 and 10.2 are
        // both listed as 10.
        ReadLock g(mutex_);
        for (auto& row : rows_)
            for (auto& c : row)
                for (auto& k : c.curve.keys)
                    keys.insert(static_cast<int>(std::lround(k.first)));
    }
    using Knob::get_key_list;

private:
    static std::map<const TableKnob*, OutputContext>& passContexts()
    {
        // One map per thread, so threads that store and bind the same knob at different frames do
        // not overwrite each other's context. The knob is the key, as one thread may have several
        // tables in hand.
        thread_local std::map<const TableKnob*, OutputContext> contexts;
        return contexts;
    }
    OutputContext passContext() const
    {
        auto& m = passContexts();
        auto it = m.find(this);
        if (it != m.end())
            return it->second;
        // The making pass: the first operator object's context.
        if (Op* first = op())
            return first->outputContext();
        return OutputContext();
    }

    // This and the lookups below take no lock: the caller holds mutex_ already, and the pointers
    // they return are good only until it is released.
    bool validColumn(int c) const { return c >= 0 && c < static_cast<int>(columns_.size()); }
    bool validRow(int r) const { return r >= 0 && r < static_cast<int>(rows_.size()); }
    const CellData* cell(int r, int c) const { return validRow(r) && validColumn(c) ? &rows_[r][c] : nullptr; }
    const std::pair<const double, double>* keyOf(int r, int c, int key) const
    {
        const CellData* d = cell(r, c);
        if (!d || key < 0 || key >= static_cast<int>(d->curve.keys.size()))
            return nullptr;
        return &*std::next(d->curve.keys.begin(), key);
    }

    // The typed setters come through here. change runs under the write lock, so it must not call a
    // method that locks the table. False means there is no such cell; true includes a write that
    // changed nothing, which skips written() and so does not mark a batch as changed.
    template <class F> bool write(int row, int column, F&& change)
    {
        {
            WriteLock g(mutex_);
            if (!validRow(row) || !validColumn(column))
                return false;
            CellData& cell = rows_[row][column];
            const CellData before = cell;
            change(cell);
            if (cell == before)
                return true; // nothing moved: nothing to report
            // Touched rows and columns pile up over quiet writes until report() moves them into
            // last_.
            touchRow(row);
            touchedColumns_.insert(column);
        }
        written();
        return true;
    }
    void touchRow(int row) { touchedRows_.insert(row); }

    // The operator's own write: the values move, nothing is reported (a batch
    // ended with true reports that it changed something).
    void written()
    {
        {
            std::lock_guard<std::mutex> g(reportMutex_);
            if (batch_ > 0)
                batchChanged_ = true;
        }
        valueChanged();
    }

    void removeRows(const std::set<int>& rows)
    {
        bool removed = false;
        {
            WriteLock g(mutex_);
            // Going from the highest index down keeps the remaining ones right: with 1 and 3 to
            // remove, taking 1 first would move row 3 to 2.
            for (auto it = rows.rbegin(); it != rows.rend(); ++it)
                if (validRow(*it)) {
                    rows_.erase(rows_.begin() + *it);
                    touchRow(*it);
                    removed = true;
                }
            std::set<int> kept;
            for (int s : selection_) {
                if (rows.count(s))
                    continue;
                // A kept row moves up by the number of removed rows above it. Removing 1 and 3
                // turns a selection of 0, 2 and 4 into 0, 1 and 2.
                int below = static_cast<int>(std::distance(rows.begin(), rows.lower_bound(s)));
                kept.insert(s - below);
            }
            selection_ = kept;
        }
        if (removed)
            written();
    }

    void report(int kind, std::vector<Cell> edited)
    {
        bool quiet;
        {
            // The one place that holds both locks, reportMutex_ first; new code must keep this
            // order or risk a deadlock.
            std::lock_guard<std::mutex> g(reportMutex_);
            WriteLock w(mutex_);
            for (const Cell& c : edited) {
                touchedRows_.insert(c.row);
                touchedColumns_.insert(c.column);
            }
            last_.kind = kind;
            // last_ merges the edited cells with what earlier quiet writes touched, whereas
            // edited_ holds only this report's cells. Clearing the sets lets the next report start
            // afresh.
            last_.rows.assign(touchedRows_.begin(), touchedRows_.end());
            last_.columns.assign(touchedColumns_.begin(), touchedColumns_.end());
            touchedRows_.clear();
            touchedColumns_.clear();
            edited_ = std::move(edited);
            quiet = suspended_ > 0;
        }
        // A suspended report is not queued: last_ and edited_ are updated, but changed() is not
        // called, and resuming does not make up for it.
        if (quiet)
            valueChanged();
        else
            changed();
    }

    static std::vector<Cell> differences(const Rows& before, const Rows& after)
    {
        std::vector<Cell> out;
        // Rows are compared by position, not matched up. A row on one side only has all its cells
        // listed: going from two rows to three, with two columns, adds (2,0) and (2,1). A row
        // inserted at the top shifts the others, so they are listed wherever their cells now
        // differ.
        const size_t n = std::max(before.size(), after.size());
        for (size_t r = 0; r < n; ++r) {
            const size_t cols = r < after.size() ? after[r].size() : before[r].size();
            for (size_t c = 0; c < cols; ++c) {
                const bool same = r < before.size() && r < after.size() && before[r][c] == after[r][c];
                if (!same)
                    out.push_back({static_cast<int>(r), static_cast<int>(c)});
            }
        }
        return out;
    }

    static std::string cellText(const CellData& c, int kind, const OutputContext* ctx)
    {
        switch (kind) {
        case TEXT_COLUMN:
            return quoteText(c.text);
        case CHECKBOX_COLUMN:
            return c.curve.at(ctx ? ctx->frame() : 0) != 0 ? "true" : "false";
        case ANIMATED_CHECKBOX_COLUMN:
            // One word is enough when there are no keys or a single frame is wanted; otherwise the
            // cell goes on to the curve text below.
            if (ctx || !c.curve.animated())
                return c.curve.at(ctx ? ctx->frame() : 0) != 0 ? "true" : "false";
            break;
        default:
            break;
        }
        if (ctx || !c.curve.animated())
            return formatNumber(ctx ? c.curve.at(ctx->frame()) : c.curve.value);
        // Builds the form parseCell() reads: a key of 0 at frame 1 and one of 5 at frame 10 become
        // {curve 1 0 10 5}.
        std::string s = "{curve";
        for (auto& k : c.curve.keys)
            s += " " + formatNumber(k.first) + " " + formatNumber(k.second);
        return s + "}";
    }

    static bool parseCell(const ScriptItem& item, int kind, CellData& out, std::string& err)
    {
        if (kind == TEXT_COLUMN) {
            if (item.list) {
                err = "a text cell takes one word or a quoted text";
                return false;
            }
            out.text = item.word;
            return true;
        }
        // An animated check box given as a list passes this by and is read as a curve below.
        if (kind == CHECKBOX_COLUMN || (kind == ANIMATED_CHECKBOX_COLUMN && !item.list)) {
            const std::string& w = item.word;
            if (!item.list && (w == "true" || w == "1"))
                out.curve.value = 1;
            else if (!item.list && (w == "false" || w == "0"))
                out.curve.value = 0;
            else {
                err = "a check box is true or false";
                return false;
            }
            return true;
        }
        if (!item.list) {
            double v;
            if (!parseNumber(item.word, v)) {
                err = "cannot read '" + item.word + "' as a number";
                return false;
            }
            out.curve.value = v;
            return true;
        }
        const bool keyed = kind == ANIMATED_NUMBER_COLUMN || kind == ANIMATED_CHECKBOX_COLUMN ||
                           kind == ANIMATED_READ_ONLY_NUMBER_COLUMN;
        // The word curve must be followed by whole pairs of frame and value. {curve 1 0 10 5} has
        // four items after the word and passes; {curve 1 0 10} has three and is refused.
        if (!keyed || item.items.empty() || item.items[0].list || item.items[0].word != "curve" ||
            (item.items.size() - 1) % 2 != 0) {
            err = keyed ? "expected a number or {curve frame value ...}" : "expected a number";
            return false;
        }
        for (size_t i = 1; i + 1 < item.items.size(); i += 2) {
            double t, v;
            if (item.items[i].list || item.items[i + 1].list || !parseNumber(item.items[i].word, t) ||
                !parseNumber(item.items[i + 1].word, v)) {
                err = "bad key in curve";
                return false;
            }
            out.curve.keys[t] = v;
        }
        // The plain value becomes that of the earliest frame, not of the first pair written,
        // because the map sorts by frame.
        if (!out.curve.keys.empty())
            out.curve.value = out.curve.keys.begin()->second;
        return true;
    }

    std::vector<Column> columns_;
    std::vector<int> columnList_;
    int storeQueries_ = 0;
    Rows rows_;
    std::set<int> selection_, pendingDelete_;
    std::set<int> touchedRows_, touchedColumns_;
    mutable std::shared_mutex mutex_;

    mutable std::mutex reportMutex_;
    int batch_ = 0, suspended_ = 0;
    bool batchNotify_ = false, batchChanged_ = false;
    std::vector<Cell> edited_;
    Change last_;
};

} // namespace

// The class has no name outside this source file, so other code makes the knob here and reaches
// its table side through table().
std::unique_ptr<Knob> makeTableKnob() { return std::make_unique<TableKnob>(); }

} // namespace Image
} // namespace Norv
