#pragma once
// Built-in numeric knobs: n components per view, each a constant or a curve
// of keys (linear between keys, held outside them).
#include <Norv/Image/Knob.h>

#include "KnobScript.h"

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Norv {
namespace Image {

struct Curve {
    double value = 0;
    std::map<double, double> keys;
    bool animated() const { return !keys.empty(); }
    double at(double t) const;
    bool operator==(const Curve& o) const { return value == o.value && keys == o.keys; }
};
using CurveSet = std::vector<Curve>; // one per component

class ValueKnob : public Knob {
public:
    ValueKnob(int kind, int components, const std::vector<double>& defaults, std::vector<std::string> items);
    const char* Class() const override { return "ValueKnob"; }

    int num_components() const override { return n_; }
    double get_value_at(double frame, int view, int comp) const override;
    using Knob::get_value_at;
    using Knob::set_value;
    using Knob::set_value_at;
    bool set_value(double v, int comp, int view) override;
    bool set_value_at(double v, double frame, int comp, int view) override;
    std::string get_text() const override;
    bool set_text(const char* text) override;
    std::vector<std::string> menu() const override;
    void setMenu(const std::vector<std::string>& items) override;
    bool copyValues(const Knob& from) override;

    bool is_animated(int comp, int view) const override;
    bool isAnimated() const override;
    void set_animated(int comp, int view) override;
    void clear_animated(int comp, int view) override;
    int getKeyCount(int comp, int view) const override;
    double getKeyTime(int key, int comp, int view) const override;
    double getKeyValue(int key, int comp, int view) const override;
    bool isKeyAt(double frame, int comp, int view) const override;
    bool deleteKeyAt(double frame, int comp, int view) override;
    bool deleteKey(int key, int comp, int view) override;
    int getKeyIndex(double frame, int comp, int view) const override;
    void deleteKeysBefore(double frame, int comp, int view) override;
    void deleteKeysAfter(double frame, int comp, int view) override;
    bool splitView(int view) override;
    bool unsplitView(int view) override;
    bool isSplit(int view) const override;
    std::vector<int> splitViews() const override;

    bool to_script(std::ostream& os, const OutputContext* ctx, bool quote) const override;
    bool from_script(const char* text) override;
    bool not_default() const override;
    void reset() override;
    void append(Hash& hash, const OutputContext* ctx) override;
    void store(void* data, const OutputContext& ctx) override;
    void get_key_list(std::set<int>& keys, int view) const override;
    using Knob::get_key_list;

    // A plain value for one component of every view: keys go, no undo and
    // no knob_changed (Op::set_field). False for a component out of range.
    bool setFieldValue(int comp, double v);

    // One component from text without notifying (host scripts, "knob a.x v").
    bool setComponentText(int comp, const std::string& text);

private:
    const CurveSet& curves(int view) const;
    CurveSet& editCurves(int view);
    std::vector<Curve*> pick(int comp, int view);
    double clampValue(double v) const;
    std::string componentText(const Curve& c) const;
    std::string setText(const CurveSet& s) const;
    bool parseComponent(const ScriptItem& item, Curve& out, std::string& err) const;
    bool parseCurveSet(const ScriptItem& item, const CurveSet& base, CurveSet& out, std::string& err) const;
    bool parseWord(const std::string& w, double& v, std::string& err) const;
    bool isMenu() const
    {
        return kind() == ENUMERATION_KNOB || kind() == PRESETS_KNOB || kind() == TOOLBOX_KNOB || kind() == FILTER_KNOB;
    }
    // Menus: the item whose name or label is w (blanks compared as one).
    bool menuItem(const std::string& w, double& v) const;
    // Menus: a list of plain words that together name an item, "{To Scale}".
    bool menuItemList(const std::vector<ScriptItem>& words, double& v) const;

    int n_;
    std::vector<double> defaults_;
    std::vector<std::string> items_;
    CurveSet base_;
    std::map<int, CurveSet> split_;
    mutable std::shared_mutex mutex_; // operators may read values on render threads
};

} // namespace Image
} // namespace Norv
