#pragma once
// One host table knob with its column definitions and, after every store
// pass, its stored values: one vector per column, one entry per row.

#include <string>
#include <vector>

#include <Norv/Image/Knobs.h>

namespace Norv {
namespace Image {
class KnobTable;
class Op;
} // namespace Image
} // namespace Norv

namespace Quennel {
namespace Research {

struct TableColumn {
    std::string name;
    int type = 1; // host column kind: 4 check box, 1 number, 3 text
    bool editable = false;
    int width = 0; // 0: the host chooses
};

class TableKnobManager {
public:
    using Values = std::vector<std::vector<double>>;

    TableKnobManager(Norv::Image::Op* owner, const std::string& knobName);

    void setColumns(const std::vector<TableColumn>& columns);
    void knobs(Norv::Image::Knob_Callback f);
    // The table behind the owner's knob; null without owner or knob.
    Norv::Image::KnobTable* table() const;
    const Values& values() const { return values_; }
    void clearRows();

private:
    Norv::Image::Op* owner_;
    std::string knobName_;
    std::vector<TableColumn> columns_;
    Values values_;
};

} // namespace Research
} // namespace Quennel
