/*
 * Implements a knob of one or more numeric components, each a constant or a keyed curve, with an
 * optional separate set of curves per view. Readers hold mutex_ shared and writers hold it
 * exclusively. Change notices go out only after the lock is released, because a listener that
 * reads the knob would lock the mutex again, and it is not recursive. Reads find their set through
 * curves and numeric edits mostly through pick; both fall back to the base set when a view is not
 * split. from_script parses the whole text before it replaces any value.
 */
#include "ValueKnob.h"

#include <Norv/Image/Knobs.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <ostream>
#include <utility>

namespace Norv {
namespace Image {

// Linear between keys and constant beyond the first and last one. With keys 10:0 and 20:5, t = 14
// gives f = 0.4 and the result 2. The constant counts only while there are no keys.
double Curve::at(double t) const
{
    if (keys.empty())
        return value;
    auto hi = keys.lower_bound(t);
    if (hi == keys.end())
        return std::prev(hi)->second;
    if (hi->first == t || hi == keys.begin())
        return hi->second;
    auto lo = std::prev(hi);
    double f = (t - lo->first) / (hi->first - lo->first);
    return lo->second + f * (hi->second - lo->second);
}

namespace {

// An item is a name, a tab and a label. Without a tab the whole text serves as both.
std::string itemName(const std::string& item) { return item.substr(0, item.find('\t')); }
std::string itemLabel(const std::string& item)
{
    size_t tab = item.find('\t');
    return tab == std::string::npos ? item : item.substr(tab + 1);
}

// Words of a menu item's text, one blank between them.
std::string normalBlanks(const std::string& text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = text.find_first_not_of(" \t\n", i);
        if (start == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t\n", start);
        if (end == std::string::npos)
            end = text.size();
        if (!out.empty())
            out += ' ';
        out += text.substr(start, end - start);
        i = end;
    }
    return out;
}

// Text a script reads back as it stands (braced when it has blanks).
bool readableWord(const std::string& w)
{
    // The comparison with normalBlanks refuses leading, trailing and doubled blanks as well as
    // tabs, which would be lost when menuItemList joins the words again with single blanks.
    return !w.empty() && w.find_first_of("{}\"\\\n") == std::string::npos && normalBlanks(w) == w;
}

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

// A value as an int field: menus and views truncate, integers round; values
// beyond the int range clamp to its ends (a plain cast is undefined there).
int toIntField(double v, bool round)
{
    // Tested first because NaN fails both range checks below and would reach the cast.
    if (std::isnan(v))
        return 0;
    // For example 2.7 becomes 3 when rounded and 2 when truncated.
    v = round ? std::round(v) : std::trunc(v);
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int>(v);
}

} // namespace

ValueKnob::ValueKnob(int kind, int components, const std::vector<double>& defaults, std::vector<std::string> items)
    : Knob(static_cast<Knob_Closure*>(nullptr), nullptr), n_(std::max(components, 1)), defaults_(defaults),
      items_(std::move(items))
{
    (void)kind;
    // Missing defaults repeat the last one given: 1, 2 for four components becomes 1, 2, 2, 2.
    // Surplus ones are cut off.
    defaults_.resize(n_, defaults_.empty() ? 0.0 : defaults_.back());
    base_.resize(n_);
    for (int i = 0; i < n_; ++i)
        base_[i].value = defaults_[i];
}

// The reference points into the knob's own storage, so the caller must hold mutex_ for as long as
// it uses it.
const CurveSet& ValueKnob::curves(int view) const
{
    auto it = split_.find(view);
    return it == split_.end() ? base_ : it->second;
}

CurveSet& ValueKnob::editCurves(int view)
{
    auto it = split_.find(view);
    return it == split_.end() ? base_ : it->second;
}

// A negative comp selects every component, and one past the end gives an empty list, which the
// setters report as failure. The pointers go into the stored curves and are good only under the
// caller's write lock.
std::vector<Curve*> ValueKnob::pick(int comp, int view)
{
    std::vector<Curve*> out;
    CurveSet& s = editCurves(view);
    if (comp < 0)
        for (Curve& c : s)
            out.push_back(&c);
    else if (comp < n_)
        out.push_back(&s[comp]);
    return out;
}

double ValueKnob::clampValue(double v) const
{
    if (flag(FORCE_RANGE) && hasRange())
        v = std::min(std::max(v, min()), max());
    return v;
}

double ValueKnob::get_value_at(double frame, int view, int comp) const
{
    ReadLock g(mutex_);
    if (comp < 0 || comp >= n_)
        return 0;
    double v = curves(view)[comp].at(frame);
    // Interpolation between keys can give a fraction, which is no index: halfway between items 1
    // and 2 reads as item 1.
    if (isMenu() || kind() == ONEVIEW_KNOB)
        v = std::trunc(v);
    return v;
}

bool ValueKnob::set_value(double v, int comp, int view)
{
    if (!std::isfinite(v)) {
        lastError_ = "not a finite number";
        return false;
    }
    double frame = uiContext().frame();
    {
        WriteLock g(mutex_);
        std::vector<Curve*> cs = pick(comp, view);
        if (cs.empty())
            return false;
        for (Curve* c : cs) {
            // Decided per curve, so with comp -1 one call may add a key to some components and
            // replace the constant of others.
            if (c->animated())
                c->keys[frame] = clampValue(v);
            else
                c->value = clampValue(v);
        }
    }
    changed();
    return true;
}

// Drops the component's animation and gives the base set and every split view the same value, so
// no view goes on showing an older one.
bool ValueKnob::setFieldValue(int comp, double v)
{
    if (comp < 0 || comp >= n_ || !std::isfinite(v))
        return false;
    {
        WriteLock g(mutex_);
        base_[comp].keys.clear();
        base_[comp].value = clampValue(v);
        for (auto& e : split_) {
            e.second[comp].keys.clear();
            e.second[comp].value = base_[comp].value;
        }
    }
    valueChanged();
    return true;
}

bool ValueKnob::set_value_at(double v, double frame, int comp, int view)
{
    if (!std::isfinite(v) || !std::isfinite(frame)) {
        lastError_ = "not a finite number";
        return false;
    }
    {
        WriteLock g(mutex_);
        std::vector<Curve*> cs = pick(comp, view);
        if (cs.empty() || flag(NO_ANIMATION))
            return false;
        // Adds a key even to a component that had none, which makes it animated from here on.
        for (Curve* c : cs)
            c->keys[frame] = clampValue(v);
    }
    changed();
    return true;
}

std::string ValueKnob::get_text() const
{
    if (isMenu()) {
        int i = static_cast<int>(get_value(0));
        ReadLock g(mutex_);
        // An index outside the item list gives empty text.
        return i >= 0 && i < static_cast<int>(items_.size()) ? itemName(items_[i]) : std::string();
    }
    return toScript(false);
}

bool ValueKnob::set_text(const char* text) { return Knob::set_text(text); }

std::vector<std::string> ValueKnob::menu() const
{
    ReadLock g(mutex_);
    return items_;
}

void ValueKnob::setMenu(const std::vector<std::string>& items)
{
    WriteLock g(mutex_);
    items_ = items;
}

bool ValueKnob::copyValues(const Knob& from)
{
    const ValueKnob* o = dynamic_cast<const ValueKnob*>(&from);
    // A copy onto itself must not get past this test, as it would lock the same mutex twice. That
    // case, other knob types and differing component counts go to the base class.
    if (!o || o == this || o->n_ != n_)
        return Knob::copyValues(from);
    {
        ReadLock r(o->mutex_);
        WriteLock w(mutex_);
        base_ = o->base_;
        split_ = o->split_;
    }
    changed();
    return true;
}

// A component out of range counts as not animated.
bool ValueKnob::is_animated(int comp, int view) const
{
    ReadLock g(mutex_);
    return comp >= 0 && comp < n_ && curves(view)[comp].animated();
}

bool ValueKnob::isAnimated() const
{
    ReadLock g(mutex_);
    auto any = [](const CurveSet& s) {
        return std::any_of(s.begin(), s.end(), [](const Curve& c) { return c.animated(); });
    };
    if (any(base_))
        return true;
    for (auto& e : split_)
        if (any(e.second))
            return true;
    return false;
}

// The first key takes the constant's value at the current frame, so turning animation on does not
// change what the knob yields. Components that already have keys are left alone.
void ValueKnob::set_animated(int comp, int view)
{
    double frame = uiContext().frame();
    {
        WriteLock g(mutex_);
        for (Curve* c : pick(comp, view))
            if (!c->animated())
                c->keys[frame] = c->value;
    }
    valueChanged();
}

void ValueKnob::clear_animated(int comp, int view)
{
    double frame = uiContext().frame();
    {
        WriteLock g(mutex_);
        for (Curve* c : pick(comp, view)) {
            // Must come before the keys are cleared, since at would otherwise return the old
            // constant instead of the curve's value at this frame.
            c->value = c->at(frame);
            c->keys.clear();
        }
    }
    valueChanged();
}

int ValueKnob::getKeyCount(int comp, int view) const
{
    ReadLock g(mutex_);
    return comp >= 0 && comp < n_ ? static_cast<int>(curves(view)[comp].keys.size()) : 0;
}

// Key `key` of a component, or null.
static const std::pair<const double, double>* keyOf(const CurveSet& s, int n, int key, int comp)
{
    if (comp < 0 || comp >= n)
        return nullptr;
    const auto& k = s[comp].keys;
    if (key < 0 || key >= static_cast<int>(k.size()))
        return nullptr;
    // A map has no access by index, so this steps from the first key and its cost grows with the
    // index.
    return &*std::next(k.begin(), key);
}

double ValueKnob::getKeyTime(int key, int comp, int view) const
{
    ReadLock g(mutex_);
    auto* k = keyOf(curves(view), n_, key, comp);
    return k ? k->first : 0;
}

double ValueKnob::getKeyValue(int key, int comp, int view) const
{
    ReadLock g(mutex_);
    auto* k = keyOf(curves(view), n_, key, comp);
    return k ? k->second : 0;
}

bool ValueKnob::isKeyAt(double frame, int comp, int view) const
{
    ReadLock g(mutex_);
    return comp >= 0 && comp < n_ && curves(view)[comp].keys.count(frame) > 0;
}

// The frame must match a key exactly. Listeners are told only if at least one key went.
bool ValueKnob::deleteKeyAt(double frame, int comp, int view)
{
    bool any = false;
    {
        WriteLock g(mutex_);
        for (Curve* c : pick(comp, view)) {
            auto it = c->keys.find(frame);
            if (it == c->keys.end())
                continue;
            if (c->keys.size() == 1)
                c->value = it->second; // the last key's value stays
            c->keys.erase(it);
            any = true;
        }
    }
    if (any)
        valueChanged();
    return any;
}

// Unlike deleteKeyAt this refuses a negative comp, because a key index has a meaning only within
// one curve. It is turned into the key's time, which deleteKeyAt then looks up.
bool ValueKnob::deleteKey(int key, int comp, int view)
{
    if (comp < 0 || comp >= n_ || key < 0 || key >= getKeyCount(comp, view))
        return false;
    return deleteKeyAt(getKeyTime(key, comp, view), comp, view);
}

// Index of the last key at or before the frame, or -1 if there is none. With keys at 10 and 20,
// frame 5 gives -1, 15 gives 0 and 20 gives 1.
int ValueKnob::getKeyIndex(double frame, int comp, int view) const
{
    ReadLock g(mutex_);
    if (comp < 0 || comp >= n_)
        return -1;
    const auto& k = curves(view)[comp].keys;
    auto it = k.upper_bound(frame);
    return static_cast<int>(std::distance(k.begin(), it)) - 1;
}

void ValueKnob::deleteKeysBefore(double frame, int comp, int view)
{
    {
        WriteLock g(mutex_);
        for (Curve* c : pick(comp, view)) {
            // lower_bound leaves a key exactly at the frame in place.
            auto end = c->keys.lower_bound(frame);
            // Every key is about to go, so the last one's value becomes the constant; otherwise
            // the knob would jump to an old one.
            if (end == c->keys.end() && !c->keys.empty())
                c->value = c->keys.rbegin()->second;
            c->keys.erase(c->keys.begin(), end);
        }
    }
    valueChanged();
}

void ValueKnob::deleteKeysAfter(double frame, int comp, int view)
{
    {
        WriteLock g(mutex_);
        for (Curve* c : pick(comp, view)) {
            // upper_bound leaves a key exactly at the frame in place.
            auto begin = c->keys.upper_bound(frame);
            // Every key lies after the frame, so the first one's value is kept as the constant:
            // keys at 10 and 20 with frame 5 leave the value from 10.
            if (begin == c->keys.begin() && !c->keys.empty())
                c->value = c->keys.begin()->second;
            c->keys.erase(begin, c->keys.end());
        }
    }
    valueChanged();
}

// The view starts with a copy of the base curves, so its values stay the same until one side is
// edited. Views at 0 or below and views already split are refused.
bool ValueKnob::splitView(int view)
{
    {
        WriteLock g(mutex_);
        if (view <= 0 || split_.count(view))
            return false;
        split_[view] = base_;
    }
    valueChanged();
    return true;
}

// Discards the view's own curves, after which it reads the base set again.
bool ValueKnob::unsplitView(int view)
{
    bool erased;
    {
        WriteLock g(mutex_);
        erased = split_.erase(view) > 0;
    }
    if (erased)
        valueChanged();
    return erased;
}

bool ValueKnob::isSplit(int view) const
{
    ReadLock g(mutex_);
    return split_.count(view) > 0;
}

std::vector<int> ValueKnob::splitViews() const
{
    ReadLock g(mutex_);
    std::vector<int> out;
    for (auto& e : split_)
        out.push_back(e.first);
    return out;
}

// Script text

std::string ValueKnob::componentText(const Curve& c) const
{
    // Written as frame and value pairs: keys 1:0 and 10:5 give "{curve 1 0 10 5}".
    if (c.animated()) {
        std::string s = "{curve";
        for (auto& k : c.keys)
            s += " " + formatNumber(k.first) + " " + formatNumber(k.second);
        return s + "}";
    }
    if (kind() == BOOL_KNOB)
        return c.value != 0 ? "true" : "false";
    if (isMenu()) {
        int i = static_cast<int>(c.value);
        // The comparison with i lets only whole values be written as an item; a fraction is
        // written as a number.
        if (i >= 0 && i < static_cast<int>(items_.size()) && c.value == i) {
            std::string name = itemName(items_[i]);
            const bool readable = readableWord(name);
            double dummy;
            // Names with blanks go in braces so they read back as one value.
            if (readable && name.find(' ') != std::string::npos)
                return "{" + name + "}";
            // A name that itself looks like a number is not written as is; the lines below check
            // how the number would read back.
            if (readable && !parseNumber(name, dummy))
                return name;
            // A number reads back as the item of that name when there is
            // one ("3\tx2" at position 4 beside "4\tx4"): then the label
            // names the item.
            double back = 0;
            const std::string number = formatNumber(c.value);
            if (menuItem(number, back) && back != c.value) {
                const std::string label = itemLabel(items_[i]);
                // The label is looked up the same way a script would be read, and is used only if
                // it leads back to this position. A label that an earlier item also answers to
                // falls through to the number.
                if (readableWord(label) && menuItem(label, back) && back == c.value)
                    return label.find(' ') != std::string::npos ? "{" + label + "}" : label;
            }
        }
    }
    return formatNumber(c.value);
}

// One component stands bare as "5", while several share braces as in "{1 2 3}".
std::string ValueKnob::setText(const CurveSet& s) const
{
    if (n_ == 1)
        return componentText(s[0]);
    std::string out = "{";
    for (int i = 0; i < n_; ++i)
        out += (i ? " " : "") + componentText(s[i]);
    return out + "}";
}

bool ValueKnob::to_script(std::ostream& os, const OutputContext* ctx, bool) const
{
    ReadLock g(mutex_);
    if (ctx) { // the values at that context only
        // Holds the evaluated values without any keys, so setText writes plain values where the
        // knob itself may have curves.
        CurveSet at(n_);
        const CurveSet& s = curves(ctx->view());
        for (int i = 0; i < n_; ++i)
            at[i].value = s[i].at(ctx->frame());
        os << setText(at);
        return true;
    }
    if (split_.empty()) {
        os << setText(base_);
        return true;
    }
    // The base set comes first under the word "default", followed by name and value pairs, as in
    // "{default 1 left 2}". from_script recognises split values by that first word.
    os << "{default " << setText(base_);
    for (auto& e : split_) {
        std::string name = OutputContext::viewname(e.first);
        if (name.empty())
            name = formatNumber(e.first);
        os << ' ' << name << ' ' << setText(e.second);
    }
    os << '}';
    return true;
}

bool ValueKnob::parseWord(const std::string& w, double& v, std::string& err) const
{
    // Other words fall through to the number test at the end, so 0 and 1 also read.
    if (kind() == BOOL_KNOB) {
        if (w == "true" || w == "on" || w == "yes") {
            v = 1;
            return true;
        }
        if (w == "false" || w == "off" || w == "no") {
            v = 0;
            return true;
        }
    }
    if (kind() == ONEVIEW_KNOB) {
        // A view by its name, as a view pair takes it; an index still reads.
        const int view = OutputContext::lookup_view(w);
        if (view >= 0) {
            v = view;
            return true;
        }
        if (!parseNumber(w, v)) {
            err = "no view named '" + w + "'";
            return false;
        }
        return true;
    }
    if (isMenu()) {
        // Names and labels are tried before numbers, so an item called "3" wins over the item at
        // index 3.
        if (menuItem(w, v))
            return true;
        if (parseNumber(w, v)) {
            // A menu without items takes any number, since there is no list to check it against.
            if (!items_.empty() && (v < 0 || v >= static_cast<double>(items_.size()))) {
                err = "menu item " + w + " out of range";
                return false;
            }
            return true;
        }
        err = "no menu item '" + w + "'";
        // The items a user may write, so the fix needs no look-up.
        std::string names;
        for (const std::string& item : items_)
            if (!itemName(item).empty())
                names += (names.empty() ? "" : ", ") + itemName(item);
        if (!names.empty())
            err += " (items: " + names + ")";
        return false;
    }
    if (!parseNumber(w, v)) {
        err = "cannot read '" + w + "' as a number";
        return false;
    }
    return true;
}

// Exact matches are tried over the whole list before blanks are evened out, so an exact match
// further down beats a loose one higher up. Among equals the first item wins.
bool ValueKnob::menuItem(const std::string& w, double& v) const
{
    for (size_t i = 0; i < items_.size(); ++i)
        if (itemName(items_[i]) == w || itemLabel(items_[i]) == w) {
            v = static_cast<double>(i);
            return true;
        }
    const std::string words = normalBlanks(w);
    // Text of blanks only would otherwise match an item whose name or label is blank.
    if (words.empty())
        return false;
    for (size_t i = 0; i < items_.size(); ++i)
        if (normalBlanks(itemName(items_[i])) == words || normalBlanks(itemLabel(items_[i])) == words) {
            v = static_cast<double>(i);
            return true;
        }
    return false;
}

// Lets a braced item name with blanks, such as "{Two Words}", read as one value: its words are
// joined by single blanks and looked up. A nested list is refused.
bool ValueKnob::menuItemList(const std::vector<ScriptItem>& words, double& v) const
{
    if (!isMenu() || words.empty())
        return false;
    std::string text;
    for (const ScriptItem& w : words) {
        if (w.list)
            return false;
        text += (text.empty() ? "" : " ") + w.word;
    }
    return menuItem(text, v);
}

bool ValueKnob::parseComponent(const ScriptItem& item, Curve& out, std::string& err) const
{
    double v;
    // v is filled either by menuItemList for a braced item name or by parseWord for a single word;
    // lists that name no item go on to the curve form.
    if (!item.list || menuItemList(item.items, v)) {
        if (!item.list && !parseWord(item.word, v, err))
            return false;
        out = Curve();
        out.value = v;
        return true;
    }
    if (item.items.empty() || item.items[0].list || item.items[0].word != "curve") {
        err = "expected a number or {curve ...}";
        return false;
    }
    // Without the word "curve" the count must be even: "{curve 1 0 10}" leaves three and is
    // refused.
    if ((item.items.size() - 1) % 2 != 0) {
        err = "curve needs frame value pairs";
        return false;
    }
    Curve c;
    for (size_t i = 1; i + 1 < item.items.size(); i += 2) {
        double t, v;
        if (item.items[i].list || !parseNumber(item.items[i].word, t)) {
            err = "bad key frame in curve";
            return false;
        }
        // Read like a constant, so a key's value may also be an item name or a word such as "on".
        if (item.items[i + 1].list || !parseWord(item.items[i + 1].word, v, err))
            return false;
        // A frame given twice keeps the later value.
        c.keys[t] = v;
    }
    if (!c.keys.empty())
        c.value = c.keys.begin()->second;
    out = c;
    return true;
}

bool ValueKnob::parseCurveSet(const ScriptItem& item, const CurveSet& base, CurveSet& out, std::string& err) const
{
    // Starting from base lets a short list leave the remaining components alone: "{5 6}" over 1 2
    // 3 gives 5 6 3. A lone "7" sets all three.
    out = base;
    bool isCurve = item.list && !item.items.empty() && !item.items[0].list && item.items[0].word == "curve";
    double menuValue;
    if (!item.list || isCurve || menuItemList(item.items, menuValue)) { // one value for every component
        Curve c;
        if (!parseComponent(item, c, err))
            return false;
        for (Curve& o : out)
            o = c;
        return true;
    }
    if (static_cast<int>(item.items.size()) > n_) {
        err = "too many values for " + std::to_string(n_) + " components";
        return false;
    }
    for (size_t i = 0; i < item.items.size(); ++i)
        if (!parseComponent(item.items[i], out[i], err))
            return false;
    return true;
}

// Refused text leaves the values untouched and its reason in lastError_. Empty or null text puts
// the defaults back and counts as success.
bool ValueKnob::from_script(const char* text)
{
    std::vector<ScriptItem> items;
    std::string err;
    if (!parseScriptText(text ? text : "", items, &err)) {
        lastError_ = err;
        return false;
    }
    if (items.empty()) {
        reset();
        return true;
    }
    ScriptItem top;
    if (items.size() == 1) {
        top = items[0];
    } else { // bare list "1 2 3"
        top.list = true;
        top.items = items;
    }
    CurveSet base;
    std::map<int, CurveSet> split;
    std::vector<std::pair<std::string, CurveSet>> named; // split values by view name
    bool isSplit = top.list && !top.items.empty() && !top.items[0].list && top.items[0].word == "default";
    {
        // Held while parsing because base_ supplies the components the text omits and the menu
        // look-ups read items_.
        ReadLock g(mutex_);
        if (isSplit) {
            // The count includes "default" and its value, so it must be even: "{default 1 left 2}"
            // has four items.
            if (top.items.size() < 2 || top.items.size() % 2 != 0) {
                lastError_ = "split views need view value pairs";
                return false;
            }
            if (!parseCurveSet(top.items[1], base_, base, err)) {
                lastError_ = err;
                return false;
            }
            for (size_t i = 2; i + 1 < top.items.size(); i += 2) {
                const std::string& name = top.items[i].word;
                if (top.items[i].list || name.empty()) {
                    lastError_ = "bad view name in split values";
                    return false;
                }
                CurveSet values;
                // Components missing from a view's list come from the base just read, not from
                // what the view held before.
                if (!parseCurveSet(top.items[i + 1], base, values, err)) {
                    lastError_ = err;
                    return false;
                }
                named.emplace_back(name, std::move(values));
            }
        } else if (!parseCurveSet(top, base_, base, err)) {
            lastError_ = err;
            return false;
        }
    }
    // Views the script does not list yet are made only once the whole text
    // was read, so refused text leaves the view list as it was.
    for (auto& nv : named) {
        int view = OutputContext::lookup_view(nv.first);
        if (view < 0)
            view = OutputContext::create_view(nv.first.c_str());
        // Two entries that resolve to the same view leave the later one in force.
        split[view] = std::move(nv.second);
    }
    {
        // Both sets change under one lock, so a reader sees either the old state or the new one.
        // Text without views leaves split empty and so ends any existing splits.
        WriteLock g(mutex_);
        base_ = std::move(base);
        split_ = std::move(split);
        lastError_.clear();
    }
    valueChanged();
    return true;
}

bool ValueKnob::setComponentText(int comp, const std::string& text)
{
    std::vector<ScriptItem> items;
    std::string err;
    Curve c;
    // The text must hold exactly one item, so an item name with blanks needs braces here. Only the
    // base set is changed; split views keep their own curves.
    if (comp < 0 || comp >= n_ || !parseScriptText(text, items, &err) || items.size() != 1 ||
        !parseComponent(items[0], c, err)) {
        lastError_ = err.empty() ? "bad component value '" + text + "'" : err;
        return false;
    }
    {
        WriteLock g(mutex_);
        base_[comp] = c;
    }
    valueChanged();
    return true;
}

// A split view counts as a change even if its values equal the defaults, and so does a curve whose
// keys do.
bool ValueKnob::not_default() const
{
    ReadLock g(mutex_);
    if (!split_.empty())
        return true;
    for (int i = 0; i < n_; ++i)
        if (base_[i].animated() || base_[i].value != defaults_[i])
            return true;
    return false;
}

void ValueKnob::reset()
{
    {
        WriteLock g(mutex_);
        split_.clear();
        for (int i = 0; i < n_; ++i)
            base_[i] = Curve{defaults_[i], {}};
    }
    valueChanged();
}

// Without a context the whole script text goes in, with keys and split views. With one, only the
// values at that frame and view count, so edits that do not alter them leave the hash alone.
void ValueKnob::append(Hash& hash, const OutputContext* ctx)
{
    if (!ctx) {
        hash.append(toScript(false));
        return;
    }
    for (int i = 0; i < n_; ++i)
        hash.append(get_value_at(ctx->frame(), ctx->view(), i));
}

// data must point to an array of at least n_ elements of the type that storage() names. With other
// storage kinds nothing is written.
void ValueKnob::store(void* data, const OutputContext& ctx)
{
    if (!data)
        return;
    for (int i = 0; i < n_; ++i) {
        double v = get_value_at(ctx.frame(), ctx.view(), i);
        switch (storage()) {
        case FLOAT_STORE:
            static_cast<float*>(data)[i] = static_cast<float>(v);
            break;
        case DOUBLE_STORE:
            static_cast<double*>(data)[i] = v;
            break;
        case BOOL_STORE:
            static_cast<bool*>(data)[i] = v != 0;
            break;
        case INT_STORE:
            // Only INT_KNOB rounds; other kinds with int storage truncate, so 2.7 is stored as 3
            // or 2.
            static_cast<int*>(data)[i] = toIntField(v, kind() == INT_KNOB);
            break;
        default:
            return;
        }
    }
}

// Key times are rounded to whole frames and the set merges equal ones: 9.8 and 10.2 both give 10.
// A view above 0 lists only the set it uses, while other values gather the base set and every
// split view. Frames already in keys stay.
void ValueKnob::get_key_list(std::set<int>& keys, int view) const
{
    ReadLock g(mutex_);
    auto add = [&keys](const CurveSet& s) {
        for (const Curve& c : s)
            for (auto& k : c.keys)
                keys.insert(static_cast<int>(std::lround(k.first)));
    };
    if (view > 0) {
        add(curves(view));
        return;
    }
    add(base_);
    for (auto& e : split_)
        add(e.second);
}

} // namespace Image
} // namespace Norv
