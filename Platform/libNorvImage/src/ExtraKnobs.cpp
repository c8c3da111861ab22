// Key-frame lists, links, axis knobs with their sub-knobs, and view pairs.
#include <Norv/Image/Knobs.h>
#include <Norv/Image/MetaKeyFrameDelegate.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include "KnobInternal.h"
#include "KnobScript.h"
#include "ValueKnob.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <sstream>
#include "Base/qnAngles.h"

namespace Norv {
namespace Image {

namespace {

// Shows the key frames of a delegate and passes key actions on to it. It has no keys of its own,
// so without a delegate the key list is left as it was and actions are refused.
class KeyFrameListKnob : public Knob, public KnobKeyFrames {
public:
    KeyFrameListKnob() : Knob(static_cast<Knob_Closure*>(nullptr), nullptr) {}
    const char* Class() const override { return "MetaKeyFrame_Knob"; }
    KnobKeyFrames* keyFrames() override { return this; }
    bool keyFrameDisplay() const override { return true; }
    // The keys live in the delegate: script text has nothing to set here.
    bool from_script(const char*) override { return true; }

    void setDelegate(MetaKeyFrameDelegate* d) override
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The delegate is borrowed: nothing here deletes it, so it must outlive its use or be
        // replaced with null first.
        delegate_ = d;
    }
    MetaKeyFrameDelegate* delegate() const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        return delegate_;
    }
    bool keyFrameAction(int action) override
    {
        // Fetches the pointer under the lock but calls the delegate after the lock is released, so
        // a delegate that calls setDelegate() or delegate() from inside the action does not
        // deadlock.
        MetaKeyFrameDelegate* d = delegate();
        if (!d)
            return false;
        d->keyFrameAction(op(), action);
        return true;
    }
    void get_key_list(std::set<int>& keys, int) const override
    {
        MetaKeyFrameDelegate* d = delegate();
        if (!d)
            return;
        std::set<float> frames;
        d->getKeyFrames(op(), frames);
        // Keys are whole frames here, so fractional ones are rounded, halves away from zero: 2.5
        // becomes 3. Frames 0.9 and 1.2 both become 1 and merge in the set.
        for (float f : frames)
            keys.insert(static_cast<int>(std::lround(f)));
    }
    using Knob::get_key_list;

private:
    MetaKeyFrameDelegate* delegate_ = nullptr;
    mutable std::mutex mutex_;
};

// Shows another knob of the same node: every value call goes to the target,
// found by name when first used. Without a target it is inert.
class LinkKnob : public Knob {
public:
    LinkKnob() : Knob(static_cast<Knob_Closure*>(nullptr), nullptr) {}
    const char* Class() const override { return "Link_Knob"; }

    Knob* target() const
    {
        // The lookup fills a cached pointer from const calls, which may come from several threads,
        // hence the mutex and the mutable members.
        std::lock_guard<std::mutex> g(mutex_);
        if (!target_ && node()) {
            // The link's extra text is the target's name. A failed lookup is not remembered, so a
            // target added to the node later is found by the next call; once found, it is kept and
            // the name is not read again.
            Knob* k = node()->knob(extraText().c_str());
            // A link that names itself is treated as having no target, as forwarding to itself
            // would recurse without end.
            if (k != this)
                target_ = k;
        }
        return target_;
    }

    int num_components() const override { return target() ? target()->num_components() : 0; }
    double get_value_at(double frame, int view, int comp) const override
    {
        Knob* t = target();
        return t ? t->get_value_at(frame, view, comp) : 0.0;
    }
    using Knob::get_value_at;
    using Knob::set_value;
    using Knob::set_value_at;
    bool set_value(double v, int comp, int view) override
    {
        Knob* t = target();
        return t && t->set_value(v, comp, view);
    }
    bool set_value_at(double v, double frame, int comp, int view) override
    {
        Knob* t = target();
        return t && t->set_value_at(v, frame, comp, view);
    }
    std::string get_text() const override { return target() ? target()->get_text() : std::string(); }
    bool set_text(const char* text) override { return target() && target()->set_text(text); }
    std::vector<std::string> menu() const override { return target() ? target()->menu() : std::vector<std::string>(); }
    bool is_animated(int comp, int view) const override { return target() && target()->is_animated(comp, view); }
    bool isAnimated() const override { return target() && target()->isAnimated(); }
    void set_animated(int comp, int view) override
    {
        if (Knob* t = target())
            t->set_animated(comp, view);
    }
    void clear_animated(int comp, int view) override
    {
        if (Knob* t = target())
            t->clear_animated(comp, view);
    }
    int getKeyCount(int comp, int view) const override { return target() ? target()->getKeyCount(comp, view) : 0; }
    double getKeyTime(int key, int comp, int view) const override
    {
        return target() ? target()->getKeyTime(key, comp, view) : 0.0;
    }
    double getKeyValue(int key, int comp, int view) const override
    {
        return target() ? target()->getKeyValue(key, comp, view) : 0.0;
    }
    bool isKeyAt(double frame, int comp, int view) const override
    {
        return target() && target()->isKeyAt(frame, comp, view);
    }
    bool deleteKeyAt(double frame, int comp, int view) override
    {
        return target() && target()->deleteKeyAt(frame, comp, view);
    }
    bool deleteKey(int key, int comp, int view) override { return target() && target()->deleteKey(key, comp, view); }
    int getKeyIndex(double frame, int comp, int view) const override
    {
        // -1 means no key, since 0 is a valid index.
        return target() ? target()->getKeyIndex(frame, comp, view) : -1;
    }
    void get_key_list(std::set<int>& keys, int view) const override
    {
        if (Knob* t = target())
            t->get_key_list(keys, view);
    }
    using Knob::get_key_list;
    bool execute() override
    {
        Knob* t = target();
        return t && t->execute();
    }
    void enable(bool on) override
    {
        if (Knob* t = target())
            t->enable(on);
    }
    bool isEnabled() const override { return target() ? target()->isEnabled() : Knob::isEnabled(); }
    void visible(bool on) override
    {
        if (Knob* t = target())
            t->visible(on);
        else
            Knob::visible(on);
    }
    // Visibility falls back to the link's own state, so a link without a target can still be shown
    // or hidden.
    bool isVisible() const override { return target() ? target()->isVisible() : Knob::isVisible(); }
    // The state is the target's: nothing of its own to write, hash or store;
    // text a script lists for it is left to the target's own entry.
    bool from_script(const char*) override { return true; }

private:
    mutable Knob* target_ = nullptr;
    mutable std::mutex mutex_;
};

// The order is shared: the position here is the index into values_, the number value() takes, and
// the position of the label in addAxisSubKnobs(). The words are both the sub-knobs' names and the
// keys in script text, so changing one breaks reading of saved text.
const char* const kAxisValues[] = {"translate", "rotate", "scaling", "skew", "pivot"};

// Combines five three-component knobs into one transform. The sub-knobs belong to the node's knob
// list, and this class holds plain pointers to them, handed over by adopt(). It holds no values
// itself: reading, scripting, hashing and resetting all go through the sub-knobs, and the matrix
// is computed on each request.
class AxisKnob : public Knob, public KnobAxis {
public:
    AxisKnob() : Knob(static_cast<Knob_Closure*>(nullptr), nullptr) {}
    const char* Class() const override { return "Axis_Knob"; }
    KnobAxis* axis() override { return this; }

    void adopt(Knob* menu1, Knob* menu2, ValueKnob* const values[5])
    {
        menus_[0] = menu1;
        menus_[1] = menu2;
        for (int i = 0; i < 5; ++i)
            values_[i] = values[i];
    }
    // Two menus and five values; must match what addAxisSubKnobs() adds to the node.
    int subKnobCount() const { return 7; }

    Vector3 value(int which, const OutputContext& ctx) const
    {
        const ValueKnob* k = values_[which];
        // Before adopt() has run each value reads as its identity: 1 for scaling at index 2, 0 for
        // the others, so matrix() yields no transform.
        if (!k)
            return Vector3(which == 2 ? 1.f : 0.f, which == 2 ? 1.f : 0.f, which == 2 ? 1.f : 0.f);
        return Vector3(static_cast<float>(k->get_value_at(ctx, 0)), static_cast<float>(k->get_value_at(ctx, 1)),
                       static_cast<float>(k->get_value_at(ctx, 2)));
    }
    Vector3 translate(const OutputContext& ctx) const override { return value(0, ctx); }
    Vector3 rotate(const OutputContext& ctx) const override { return value(1, ctx); }
    Vector3 scaling(const OutputContext& ctx) const override { return value(2, ctx); }
    Vector3 skew(const OutputContext& ctx) const override { return value(3, ctx); }
    Vector3 pivot(const OutputContext& ctx) const override { return value(4, ctx); }

    bool setRotate(double rx, double ry, double rz) override
    {
        ValueKnob* k = values_[1];
        if (!k)
            return false;
        KnobChangeGroup group; // one report for the three values
        return k->set_value(rx, 0) && k->set_value(ry, 1) && k->set_value(rz, 2);
    }

    Matrix4 matrix(const OutputContext& ctx) const override
    {
        // Rotations are held in degrees, while the matrix takes radians.
        const float d2r = Quennel::Base::kDegToRadF;
        const Vector3 t = translate(ctx), r = rotate(ctx), s = scaling(ctx), k = skew(ctx), p = pivot(ctx);
        Matrix4 m;
        // The pivot is added here and taken off again in the last translate, so rotation, skew and
        // scaling happen around it. When those three are at their defaults the two cancel and just
        // the translation is left. The order of the calls is part of the result: swapping any two
        // changes existing transforms.
        m.translate(t.x + p.x, t.y + p.y, t.z + p.z);
        m.rotateY(r.y * d2r);
        m.rotateX(r.x * d2r);
        m.rotateZ(r.z * d2r);
        // The skew components are not in x, y, z order of their cells: k.x couples x with y, k.y
        // couples y with z, and k.z couples x with z.
        Matrix4 shear(1, k.x, k.z, 0, //
                      0, 1, k.y, 0,   //
                      0, 0, 1, 0,     //
                      0, 0, 0, 1);
        m *= shear;
        m.scale(s.x, s.y, s.z);
        m.translate(-p.x, -p.y, -p.z);
        return m;
    }

    Knob* subKnob(const char* name) const override
    {
        // Comparing a std::string with a null pointer is undefined, so null is turned away first.
        if (!name)
            return nullptr;
        for (Knob* k : menus_)
            if (k && k->name() == name)
                return k;
        for (Knob* k : values_)
            if (k && k->name() == name)
                return k;
        return nullptr;
    }

    bool to_script(std::ostream& os, const OutputContext* ctx, bool) const override
    {
        os << '{';
        bool first = true;
        for (const ValueKnob* k : values_) {
            // Without a context just the changed values are written: if scaling alone was set and
            // its text is 2, the result is {scaling 2}. With a context every value is written,
            // defaults included.
            if (!k || (!ctx && !k->not_default()))
                continue;
            os << (first ? "" : " ") << k->name() << ' ';
            std::string text = k->toScript(false, ctx);
            // A one-number text (all components equal) stays one item.
            os << text;
            first = false;
        }
        os << '}';
        return true;
    }

    // Reads name and value pairs, all or nothing: either the whole text is applied or the values
    // go back to what they were. A name given twice takes its last value.
    bool from_script(const char* text) override
    {
        std::vector<ScriptItem> items;
        std::string err;
        if (!parseScriptText(text ? text : "", items, &err)) {
            lastError_ = err;
            return false;
        }
        // Accepts the pairs with or without the outer braces, so {scaling 2} and scaling 2 read
        // the same. This is a reference into items, which must stay unchanged while the pairs are
        // used.
        const std::vector<ScriptItem>& pairs = items.size() == 1 && items[0].list ? items[0].items : items;
        if (pairs.size() % 2 != 0) {
            lastError_ = "axis values are name value pairs";
            return false;
        }
        std::string before[5];
        // Remembers every value as script text before the first change, because pairs are applied
        // one by one and a later one may fail.
        for (int i = 0; i < 5; ++i)
            if (values_[i])
                before[i] = values_[i]->toScript(false);
        bool set[5] = {false, false, false, false, false};
        for (size_t i = 0; i < pairs.size(); i += 2) {
            // Stays -1 for an unknown word or for a list where a name belongs, and the check below
            // then rejects the text.
            int which = -1;
            for (int w = 0; w < 5; ++w)
                if (!pairs[i].list && pairs[i].word == kAxisValues[w])
                    which = w;
            std::string value = scriptItemText(pairs[i + 1]);
            if (which < 0 || !values_[which] || !values_[which]->from_script(value.c_str())) {
                lastError_ = which < 0 || !values_[which] ? "no axis value named '" + pairs[i].word + "'"
                                                          : pairs[i].word + ": " + values_[which]->lastError();
                // Puts back all five values, not just the failed one, since earlier pairs have
                // already been applied. The error text was built before this, as these calls may
                // change the sub-knob's own error.
                for (int w = 0; w < 5; ++w)
                    if (values_[w])
                        values_[w]->from_script(before[w].c_str());
                return false;
            }
            set[which] = true;
        }
        for (int w = 0; w < 5; ++w)
            if (values_[w] && !set[w])
                values_[w]->reset(); // what the text leaves out is default
        lastError_.clear();
        valueChanged();
        return true;
    }
    void reset() override
    {
        for (ValueKnob* k : values_)
            if (k)
                k->reset();
    }
    void append(Hash& h, const OutputContext* ctx) override
    {
        // The hash covers the five values and leaves out the menus, which do not affect the
        // matrix.
        for (ValueKnob* k : values_)
            if (k)
                k->append(h, ctx);
    }
    void store(void* data, const OutputContext& ctx) override
    {
        // The target must be a Matrix4; it receives the finished transform for this context, not
        // the separate values.
        if (data)
            *static_cast<Matrix4*>(data) = matrix(ctx);
    }
    bool isAnimated() const override
    {
        for (const ValueKnob* k : values_)
            if (k && k->isAnimated())
                return true;
        return false;
    }
    void get_key_list(std::set<int>& keys, int view) const override
    {
        // Adds the keys of all five values to one set, so a frame keyed on several of them is
        // listed once.
        for (const ValueKnob* k : values_)
            if (k)
                k->get_key_list(keys, view);
    }
    using Knob::get_key_list;

private:
    Knob* menus_[2] = {nullptr, nullptr};
    ValueKnob* values_[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
};

// Holds two view indices, left and right, that do not vary with frame or view. They are written as
// view names where a name exists, so that text stays readable, and kept as integers everywhere
// else.
class ViewPairKnob : public Knob {
public:
    ViewPairKnob(int left, int right) : Knob(static_cast<Knob_Closure*>(nullptr), nullptr)
    {
        views_[0] = default_[0] = left;
        views_[1] = default_[1] = right;
    }
    const char* Class() const override { return "ViewPair_Knob"; }
    int num_components() const override { return 2; }
    double get_value_at(double, int, int comp) const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        return comp == 0 || comp == 1 ? views_[comp] : 0;
    }
    using Knob::get_value_at;
    using Knob::set_value;
    bool set_value(double v, int comp, int) override
    {
        // A view index is an int; anything else would not convert.
        if (!std::isfinite(v) || v < INT_MIN || v > INT_MAX || comp > 1) {
            lastError_ = "not a view index";
            return false;
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            for (int c = 0; c < 2; ++c)
                if (comp < 0 || comp == c)
                    views_[c] = static_cast<int>(v);
        }
        // Called after the lock's block has ended: std::mutex is not recursive, so a reaction to
        // the change that reads this knob would otherwise deadlock.
        changed();
        return true;
    }
    bool to_script(std::ostream& os, const OutputContext*, bool) const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        os << viewText(views_[0]) << ' ' << viewText(views_[1]);
        return true;
    }
    bool from_script(const char* text) override
    {
        std::istringstream is(text ? text : "");
        std::vector<std::string> words;
        for (std::string w; is >> w;)
            words.push_back(w);
        // Empty or null text leaves these defaults in place and so resets the pair.
        int v[2] = {default_[0], default_[1]};
        if (!words.empty()) {
            if (words.size() != 2) {
                lastError_ = "a view pair is two view names";
                return false;
            }
            for (int i = 0; i < 2; ++i) {
                // A name is tried first, so a view whose name is a number wins over the index of
                // that number.
                v[i] = OutputContext::lookup_view(words[i]);
                // An index is written for a view the script does not have: it reads
                // back as that index (the operator judges it).
                double n;
                // Takes whole numbers from 0 to INT_MAX: 7 becomes index 7, while 2.5 and -1 are
                // refused. The range is tested before the cast.
                if (v[i] < 0 && parseNumber(words[i], n) && n >= 0 && n <= INT_MAX && n == std::floor(n))
                    v[i] = static_cast<int>(n);
                if (v[i] < 0) {
                    lastError_ = "no view named '" + words[i] + "'";
                    return false;
                }
            }
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            // Both words have been checked by now, so a bad second name leaves the old pair whole.
            // One lock covers both writes, so store() and append() do not see half a change.
            views_[0] = v[0];
            views_[1] = v[1];
        }
        lastError_.clear();
        valueChanged();
        return true;
    }
    bool not_default() const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        return views_[0] != default_[0] || views_[1] != default_[1];
    }
    void append(Hash& h, const OutputContext*) override
    {
        std::lock_guard<std::mutex> g(mutex_);
        h.append(views_[0]);
        h.append(views_[1]);
    }
    void store(void* data, const OutputContext&) override
    {
        if (!data)
            return;
        std::lock_guard<std::mutex> g(mutex_);
        // The target must have room for two ints, left first.
        static_cast<int*>(data)[0] = views_[0];
        static_cast<int*>(data)[1] = views_[1];
    }

private:
    static std::string viewText(int v)
    {
        std::string name = OutputContext::viewname(v);
        // An index without a name is written as its number, which from_script() accepts again.
        return name.empty() ? std::to_string(v) : name;
    }
    int views_[2], default_[2];
    mutable std::mutex mutex_;
};

} // namespace

// Turns a parsed item back into text that can be parsed again, recursing into lists: a list of a
// and a list of b and c gives {a {b c}}. Words that were quoted are quoted again, so that they
// stay one word.
std::string scriptItemText(const ScriptItem& item)
{
    if (!item.list)
        return item.quoted ? quoteText(item.word) : item.word;
    std::string s = "{";
    for (size_t i = 0; i < item.items.size(); ++i)
        s += (i ? " " : "") + scriptItemText(item.items[i]);
    return s + "}";
}

std::unique_ptr<Knob> makeKeyFrameListKnob() { return std::make_unique<KeyFrameListKnob>(); }
std::unique_ptr<Knob> makeLinkKnob() { return std::make_unique<LinkKnob>(); }
std::unique_ptr<Knob> makeAxisKnob() { return std::make_unique<AxisKnob>(); }
std::unique_ptr<Knob> makeViewPairKnob(const int* initial)
{
    // Without initial values both sides start at view 1, which also becomes the default that
    // not_default() compares with. Otherwise initial must point to two ints.
    return std::make_unique<ViewPairKnob>(initial ? initial[0] : 1, initial ? initial[1] : 1);
}

int subKnobCount(const Knob& k)
{
    const AxisKnob* a = dynamic_cast<const AxisKnob*>(&k);
    return a ? a->subKnobCount() : 0;
}

// Creates the sub-knobs of an axis knob and appends them to the node's list, menus first and then
// the values in the order of kAxisValues. Does nothing for other kinds of knob. Calling it twice
// for one axis would add a second set with the same names.
void addAxisSubKnobs(Node& node, Knob& axisKnob)
{
    AxisKnob* axis = dynamic_cast<AxisKnob*>(&axisKnob);
    if (!axis)
        return;
    auto& list = KnobAccess::knobs(node);
    auto add = [&](std::unique_ptr<Knob> k, int kind, const char* name, const char* label) {
        // The list's size before the push is the index the new knob will have, so attaching must
        // come before push_back. NO_STORE and the null pointer mean that a sub-knob has no
        // operator data of its own to fill; the axis knob stores the matrix.
        KnobAccess::attach(*k, &node, static_cast<int>(list.size()), kind, NO_STORE, nullptr, name, label);
        k->set_flag(Knob::DO_NOT_WRITE); // written by the axis knob
        list.push_back(std::move(k));
        // The plain pointer stays valid when the list grows, because the list moves the owning
        // pointers and not the knobs.
        return list.back().get();
    };
    // The file and snap menus are commands of an interactive panel: layout here.
    Knob* file = add(makeBuiltinKnob(TEXT_KNOB, NO_STORE, nullptr, nullptr, nullptr), TEXT_KNOB, "file_menu", "file");
    Knob* snap = add(makeBuiltinKnob(TEXT_KNOB, NO_STORE, nullptr, nullptr, nullptr), TEXT_KNOB, "snap_menu", "snap");
    // Labels are for display and may differ from the script names: index 2 is labelled scale but
    // named scaling.
    static const char* const labels[] = {"translate", "rotate", "scale", "skew", "pivot"};
    ValueKnob* values[5];
    for (int i = 0; i < 5; ++i) {
        // Scaling starts at 1 and the rest at 0, matching the fallback in AxisKnob::value().
        const double d = i == 2 ? 1.0 : 0.0;
        values[i] = static_cast<ValueKnob*>(
            add(std::make_unique<ValueKnob>(XYZ_KNOB, 3, std::vector<double>{d, d, d}, std::vector<std::string>()),
                XYZ_KNOB, kAxisValues[i], labels[i]));
    }
    axis->adopt(file, snap, values);
}

// Reports links whose target name matches no knob, or just the link itself, the same cases in
// which LinkKnob::target() finds nothing. It changes nothing and such links stay inert. Run it
// once the node has all its knobs, or a link to a later knob is reported as missing.
void warnMissingLinkTargets(Node& node, const Op& op)
{
    for (Knob* k : node.knobs()) {
        if (k->kind() != LINK_KNOB)
            continue;
        Knob* target = node.knob(k->extraText().c_str());
        if (!target || target == k)
            std::fprintf(stderr, "Warning: %s: link %s: no knob named '%s'\n", op.Class(), k->name().c_str(),
                         k->extraText().c_str());
    }
}

} // namespace Image
} // namespace Norv
