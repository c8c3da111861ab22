// A table knob whose columns are bound to vectors of the manager.

#include <Stitcher/TableKnobManager.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Op.h>

namespace Quennel {
namespace Research {

// Keeps a table knob and the value vectors behind its columns in step. setColumns comes first,
// because knobs() takes both the column definitions and the storage from it. When knobs are being
// made the columns are added to the table; on other passes the existing table is told that a store
// begins. Both routes then bind each column to its entry in values_.
TableKnobManager::TableKnobManager(Norv::Image::Op* owner, const std::string& knobName)
    : owner_(owner), knobName_(knobName)
{}

void TableKnobManager::setColumns(const std::vector<TableColumn>& columns)
{
    columns_ = columns;
    // knobs() hands out the addresses of these entries, and a later resize can move them.
    values_.resize(columns_.size());
}

Norv::Image::KnobTable* TableKnobManager::table() const
{
    if (!owner_)
        return nullptr;
    Norv::Image::Knob* k = owner_->knob(knobName_.c_str());
    return k ? k->table() : nullptr;
}

void TableKnobManager::knobs(Norv::Image::Knob_Callback f)
{
    Norv::Image::Knob* k = nullptr;
    if (f.makeKnobs()) {
        k = Norv::Image::Table_knob(f, knobName_.c_str(), "");
        if (k && k->table())
            for (const TableColumn& c : columns_)
                k->table()->addColumn(c.name.c_str(), c.name.c_str(), c.type, c.editable, c.width, true);
    } else {
        if (Norv::Image::KnobTable* existing = table())
            existing->beginStore();
        k = Norv::Image::Table_knob(f, knobName_.c_str(), "");
    }
    // Table_knob may return null, so the callback's last knob is tried before binding.
    if (!k)
        k = f.lastKnob();
    if (k && k->table()) {
        for (std::size_t c = 0; c < values_.size(); ++c)
            k->table()->bindColumn(static_cast<int>(c), &values_[c], 0);
        k->table()->bindingDone();
    }
    Norv::Image::SetFlags(f, Norv::Image::Knob::EARLY_STORE | Norv::Image::Knob::DO_NOT_SAVE_TO_NODE_PRESET);
}

void TableKnobManager::clearRows()
{
    Norv::Image::KnobTable* t = table();
    if (!t || t->rowCount() == 0)
        return;
    // Row numbers are gathered first and deleted in one call, because deleting singly would shift
    // the rows that remain.
    std::vector<int> rows;
    for (int r = 0; r < t->rowCount(); ++r)
        rows.push_back(r);
    t->deleteRows(rows);
    t->deleteRowsDone();
}

} // namespace Research
} // namespace Quennel
