// The built-in knobs other than numbers: texts, view sets, formats, channel
// sets, labels, buttons and obsolete names.
#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/MetaKeyFrameDelegate.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include "HostScript.h"
#include "KnobInternal.h"
#include "KnobScript.h"
#include "ValueKnob.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <sstream>

namespace Norv {
namespace Image {

namespace {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

// A text with its default, which is the text given at creation. Readers share mutex_ and
// from_script takes it alone, so get_text returns a whole copy and never a half-written text.
class TextValueKnob : public Knob {
public:
    explicit TextValueKnob(std::string initial)
        : Knob(static_cast<Knob_Closure*>(nullptr), nullptr), text_(initial), default_(initial)
    {}
    const char* Class() const override { return "String_Knob"; }
    bool to_script(std::ostream& os, const OutputContext*, bool quote) const override
    {
        ReadLock g(mutex_);
        os << (quote ? quoteText(text_) : text_);
        return true;
    }
    bool from_script(const char* text) override
    {
        {
            // The lock ends with this block, before valueChanged(). A shared_mutex cannot be taken
            // again by the thread that holds it, so a listener reading this knob would otherwise
            // hang.
            WriteLock g(mutex_);
            text_ = text ? text : "";
        }
        valueChanged();
        return true;
    }
    std::string get_text() const override
    {
        ReadLock g(mutex_);
        return text_;
    }
    bool not_default() const override
    {
        ReadLock g(mutex_);
        return text_ != default_;
    }
    void reset() override { from_script(default_.c_str()); }
    // The extra byte is the terminating zero. It marks where the text ends, so "ab" followed by
    // "c" does not feed the hash the same bytes as "a" followed by "bc".
    void append(Hash& h, const OutputContext*) override
    {
        ReadLock g(mutex_);
        h.append(text_.data(), text_.size() + 1);
    }
    // A std::string member gets its own copy. A const char* member gets a pointer into stored_,
    // which stays valid only while this knob lives.
    void store(void* data, const OutputContext&) override
    {
        if (!data)
            return;
        ReadLock g(mutex_);
        if (storage() == STDSTRING_STORE) {
            *static_cast<std::string*>(data) = text_;
        } else {
            // Every operator object of the node holds a pointer into these texts
            // and may read it on a render thread while another object stores, so
            // a text handed out is never moved or freed while the knob lives.
            std::lock_guard<std::mutex> s(storedMutex_);
            // A text equal to the last one stored is reused, so repeated stores of an unchanged
            // knob add nothing. Only the last entry is compared: storing "a", "b" and "a" again
            // keeps three texts.
            if (stored_.empty() || stored_.back() != text_)
                stored_.push_back(text_);
            *static_cast<const char**>(data) = stored_.back().c_str();
        }
    }

private:
    std::string text_, default_;
    std::deque<std::string> stored_; // deque: elements stay in place as it grows
    // Needed besides mutex_: several threads can be in store() at once under the shared lock, and
    // each may append to stored_.
    std::mutex storedMutex_;
    mutable std::shared_mutex mutex_;
};

// A set of view numbers, written to scripts as view names. The numbers are what is hashed and
// stored, the names are looked up at the time of reading or writing.
class ViewSetKnob : public Knob {
public:
    explicit ViewSetKnob(std::set<int> initial)
        : Knob(static_cast<Knob_Closure*>(nullptr), nullptr), views_(initial), default_(initial)
    {}
    const char* Class() const override { return "ViewSet_Knob"; }
    bool to_script(std::ostream& os, const OutputContext*, bool quote) const override
    {
        std::string text;
        {
            ReadLock g(mutex_);
            // Views without a name are left out, so the text can hold fewer views than the set.
            // Names are separated by spaces, and from_script splits at white space again.
            for (int v : views_) {
                std::string name = OutputContext::viewname(v);
                if (!name.empty())
                    text += name + " ";
            }
        }
        // A placeholder word stands for the empty set, and also for a set in which no view has a
        // name.
        if (text.empty())
            text = "__none__";
        os << (quote ? quoteText(text) : text);
        return true;
    }
    bool from_script(const char* text) override
    {
        std::istringstream is(text ? text : "");
        std::set<int> views;
        std::string word;
        // The new set is built before the lock is taken, so readers wait only for the assignment.
        // Repeated names collapse, and an empty or null text gives an empty set, not the default.
        while (is >> word) {
            int v = OutputContext::lookup_view(word);
            if (v > 0)
                views.insert(v); // "__none__" and unknown names add nothing
        }
        {
            WriteLock g(mutex_);
            views_ = views;
        }
        valueChanged();
        return true;
    }
    bool not_default() const override
    {
        ReadLock g(mutex_);
        return views_ != default_;
    }
    // Restores the set itself instead of going through from_script, because the text form loses
    // views that have no name.
    void reset() override
    {
        {
            WriteLock g(mutex_);
            views_ = default_;
        }
        valueChanged();
    }
    void append(Hash& h, const OutputContext*) override
    {
        ReadLock g(mutex_);
        // The count goes in first, so that the hash tells where the views end and the next value
        // begins.
        h.append(static_cast<unsigned>(views_.size()));
        for (int v : views_)
            h.append(v);
    }
    void store(void* data, const OutputContext&) override
    {
        if (!data)
            return;
        ReadLock g(mutex_);
        *static_cast<std::set<int>*>(data) = views_;
    }

private:
    std::set<int> views_, default_;
    mutable std::shared_mutex mutex_;
};

// The script form of a format. A name is used only if looking it up leads back to this very
// object; otherwise the numbers are written in braces, which from_script reads as one list. With
// width 1920, height 1080 and corners 0 0 1920 1080 the corners are dropped and three numbers
// remain; other corners give seven.
std::string formatText(const Format* f)
{
    if (!f)
        return std::string();
    if (*f->name() && Format::findByName(f->name()) == f)
        return f->name();
    std::string s = "{" + std::to_string(f->width()) + " " + std::to_string(f->height());
    if (f->x() != 0 || f->y() != 0 || f->r() != f->width() || f->t() != f->height())
        s += " " + std::to_string(f->x()) + " " + std::to_string(f->y()) + " " + std::to_string(f->r()) + " " +
             std::to_string(f->t());
    return s + " " + formatNumber(f->pixel_aspect()) + "}";
}

// Holds a plain pointer to a format, which it never deletes, so the format has to outlive the
// knob. Null means no format is chosen.
class FormatKnob : public Knob {
public:
    explicit FormatKnob(Format* initial)
        : Knob(static_cast<Knob_Closure*>(nullptr), nullptr), format_(initial), default_(initial)
    {}
    const char* Class() const override { return "Format_Knob"; }
    // With no format nothing is written and the answer is false.
    bool to_script(std::ostream& os, const OutputContext*, bool) const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!format_)
            return false;
        os << formatText(format_);
        return true;
    }
    // Takes a format name, three or seven numbers, or nothing for the default. Every refusal sets
    // lastError_ and returns before format_ is touched, so the old format stays in place.
    bool from_script(const char* text) override
    {
        std::vector<ScriptItem> items;
        std::string err;
        if (!parseScriptText(text ? text : "", items, &err)) {
            lastError_ = err;
            return false;
        }
        Format* f = nullptr;
        if (items.empty()) {
            f = default_;
        } else if (items.size() == 1 && !items[0].list) {
            f = Format::findByName(items[0].word.c_str());
            if (!f) {
                lastError_ = "unknown format " + items[0].word;
                return false;
            }
        } else {
            // The numbers may come as one braced list or as separate words: "{640 480 1}" and "640
            // 480 1" lead to the same three values.
            const std::vector<ScriptItem>& nums = items.size() == 1 ? items[0].items : items;
            std::vector<double> v;
            for (const ScriptItem& i : nums) {
                double d;
                if (i.list || !parseNumber(i.word, d)) {
                    lastError_ = "bad format text";
                    return false;
                }
                v.push_back(d);
            }
            // The count is tested first, so v[0] and v[1] are read only when they exist. An empty
            // list has no values and ends here.
            if ((v.size() != 3 && v.size() != 7) || v[0] <= 0 || v[1] <= 0) {
                lastError_ = "a format is 'w h aspect' or 'w h x y r t aspect'";
                return false;
            }
            // Only what saves as the same text is taken: whole sizes and corners
            // within int, a finite aspect above 0.
            for (size_t i = 0; i + 1 < v.size(); ++i)
                if (v[i] != std::floor(v[i]) || v[i] < std::numeric_limits<int>::min() ||
                    v[i] > std::numeric_limits<int>::max()) {
                    lastError_ = "format sizes and corners must be whole numbers from " +
                                 std::to_string(std::numeric_limits<int>::min()) + " to " +
                                 std::to_string(std::numeric_limits<int>::max());
                    return false;
                }
            if (!(std::isfinite(v.back()) && v.back() > 0)) {
                lastError_ = "the pixel aspect of a format must be a number above 0";
                return false;
            }
            // The range check above has to come before these casts, since converting a double
            // outside int is undefined. It refuses infinities as out of range, and NaN because NaN
            // differs from its own floor.
            int w = static_cast<int>(v[0]), h = static_cast<int>(v[1]);
            Format wanted = v.size() == 3 ? Format(w, h, v[2])
                                          : Format(w, h, static_cast<int>(v[2]), static_cast<int>(v[3]),
                                                   static_cast<int>(v[4]), static_cast<int>(v[5]), v[6]);
            // The knob keeps the pointer that Format::add returns, not the address of the local
            // object, which is gone after this block.
            f = Format::add(wanted);
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            format_ = f;
        }
        valueChanged();
        return true;
    }
    bool not_default() const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        return format_ != default_;
    }
    // Empty text parses to no items, which selects default_ and also reports the change.
    void reset() override { from_script(""); }
    // Hashes the script text, not the pointer, so two format objects that are written alike count
    // as equal. No format adds an empty text.
    void append(Hash& h, const OutputContext*) override
    {
        std::lock_guard<std::mutex> g(mutex_);
        h.append(formatText(format_));
    }
    // With no format both pointers become null, but desired keeps what it held before.
    void store(void* data, const OutputContext&) override
    {
        if (!data)
            return;
        std::lock_guard<std::mutex> g(mutex_);
        FormatPair* p = static_cast<FormatPair*>(data);
        p->format = format_;
        p->fullSizeFormat = format_;
        if (format_)
            p->desired = *format_;
    }

private:
    Format* format_;
    Format* default_;
    mutable std::mutex mutex_;
};

// A channel set whose text form is a list of channel names. It also offers the channels as
// numbered values, in the order the set is walked.
class ChannelMaskKnob : public Knob {
public:
    explicit ChannelMaskKnob(const ChannelSet& initial)
        : Knob(static_cast<Knob_Closure*>(nullptr), nullptr), set_(initial), default_(initial)
    {}
    const char* Class() const override { return "ChannelMask_Knob"; }
    // Entry i is the set's i-th channel in channel order (0 past its end).
    int num_components() const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        return static_cast<int>(set_.size());
    }
    double get_value_at(double, int, int comp) const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        int i = 0;
        for (Channel c : set_)
            if (i++ == comp)
                return c;
        return 0;
    }
    // The empty set has to be written as "none": from_script takes a text without words as a
    // request for the default, so an empty text would not restore it.
    bool to_script(std::ostream& os, const OutputContext*, bool) const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (set_.empty())
            os << "none";
        else
            os << set_;
        return true;
    }
    bool from_script(const char* text) override
    {
        std::istringstream is(text ? text : "");
        ChannelSet s;
        std::string word;
        // Tells "no words at all" from "words that add no channel". Both leave s empty, but the
        // first restores default_ and the second, as with "none", stores an empty set.
        bool any = false;
        while (is >> word) {
            any = true;
            // "all" replaces what was gathered so far, while later names are added to it. "none"
            // adds nothing and does not clear earlier names.
            if (word == "all")
                s = Mask_All;
            else if (word != "none")
                s += getChannel(word.c_str(), true);
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            set_ = any ? s : default_;
        }
        valueChanged();
        return true;
    }
    bool not_default() const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        return set_ != default_;
    }
    void append(Hash& h, const OutputContext*) override
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (Channel c : set_)
            h.append(c);
    }
    void store(void* data, const OutputContext&) override
    {
        if (!data)
            return;
        std::lock_guard<std::mutex> g(mutex_);
        *static_cast<ChannelSet*>(data) = set_;
    }

private:
    ChannelSet set_, default_;
    mutable std::mutex mutex_;
};

// Tabs, groups, labels, spacers, toolbars: layout only.
class LayoutKnob : public Knob {
public:
    LayoutKnob() : Knob(static_cast<Knob_Closure*>(nullptr), nullptr) {}
    const char* Class() const override { return "Layout_Knob"; }
    // Accepts and ignores any text, so a script that sets one of these knobs does not fail.
    bool from_script(const char*) override { return true; }
};

// Serves script, plain and stop buttons; kind() decides how a press is handled. Setting text on a
// button is accepted without effect, the work happens in execute().
class ButtonKnob : public Knob {
public:
    ButtonKnob() : Knob(static_cast<Knob_Closure*>(nullptr), nullptr) {}
    const char* Class() const override { return kind() == PYSCRIPT_KNOB ? "PyScript_Knob" : "Script_Knob"; }
    bool from_script(const char*) override { return true; }
    // Without a node, or while disabled, nothing runs. A Python button runs its script through the
    // host services. Another button runs its host script if it has one and then always reports the
    // press. A script that fails ends the press, so knobChanged is not called.
    bool execute() override
    {
        if (!node())
            return false;
        if (!isEnabled()) {
            lastError_ = name() + " is disabled";
            return false;
        }
        if (kind() == PYSCRIPT_KNOB) {
            if (!hostServices().runPythonScript(*this, extraText()))
                return false;
            // A script button that asks for its change handler hears of the press
            // after its script.
            return !flag(KNOB_CHANGED_ALWAYS) || reportPress();
        }
        if (!extraText().empty()) {
            std::string err;
            if (!runHostScript(*node(), extraText(), std::string(), &err)) {
                lastError_ = err;
                return false;
            }
        }
        return reportPress();
    }

private:
    // knob_changed hears of the press; the operator may fail it with a reason.
    bool reportPress()
    {
        // This object has to exist before knobChanged runs and is asked only afterwards, since it
        // gathers a failure during the call.
        ButtonPress press;
        node()->knobChanged(this);
        if (!press.failed())
            return true;
        lastError_ = press.reason();
        return false;
    }
};

// A name old scripts may set: ignored, redirected to another knob, or
// running a host script with $value.
class ObsoleteKnob : public Knob {
    // The limit of nested calls on one thread: sixteen may be open at once, and the seventeenth is
    // refused with an error.
    static constexpr int kMaxRedirects = 16;

public:
    ObsoleteKnob() : Knob(static_cast<Knob_Closure*>(nullptr), nullptr) {}
    const char* Class() const override { return "Obsolete_Knob"; }
    bool from_script(const char* text) override
    {
        const std::string& extra = extraText();
        // With nothing to redirect to, the old name is simply ignored and setting it counts as
        // success.
        if (extra.empty() || !node())
            return true;
        // Old names redirecting to each other (directly or through a script)
        // would recurse until the stack runs out.
        static thread_local int depth = 0;
        if (depth >= kMaxRedirects) {
            lastError_ = "old knob " + name() + " redirects in a loop";
            return false;
        }
        // Counts this call for as long as it runs, on each way out, including an exception. The
        // counter is shared by all obsolete knobs of the thread, which is how a loop through
        // several of them is noticed.
        struct Depth {
            Depth() { ++depth; }
            ~Depth() { --depth; }
        } nested;
        std::string err;
        bool ok;
        // White space decides the meaning: a single word is the name of another knob on the same
        // node, anything longer is a host script.
        if (extra.find_first_of(" \t\n") == std::string::npos) {
            Knob* target = node()->knob(extra.c_str());
            // A knob that names itself is stopped here at once and does not use up the redirect
            // limit.
            ok = target && target != this && target->from_script(text);
            if (!ok)
                err = target ? target->lastError() : "no knob named " + extra;
        } else {
            ok = runHostScript(*node(), extra, text ? text : "", &err);
        }
        // Success clears the message left by an earlier failure.
        lastError_ = ok ? std::string() : err;
        return ok;
    }
};

} // namespace

namespace {

// The shortest decimal that stores back into the same float: a float member
// of 0.3 reads 0.30000001192092896 as a double, which info and save would show.
double shortestFloatDecimal(float f)
{
    if (!std::isfinite(f))
        return f;
    char text[32];
    // Six digits suffice for 0.3, which reads back as the same float. One third needs eight:
    // 0.333333 and 0.3333333 give other floats, 0.33333334 gives the right one. If eight fail too,
    // the float is returned as it is, which also converts back exactly.
    for (int digits = 6; digits < 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(f));
        if (std::strtof(text, nullptr) == f)
            return std::strtod(text, nullptr);
    }
    return f;
}

} // namespace

// Creates the knob for a kind. The value found at data is the starting value; for texts, view
// sets, formats and channel sets it is also the default. Null data gives a fallback for the kind.
// An unknown kind or a bad array count returns null, with the reason in error if the caller passed
// one.
std::unique_ptr<Knob> makeBuiltinKnob(int kind, int storage, void* data, const void* extra, std::string* error)
{
    // Reads n values lying side by side at data, so the member must hold that many of the storage
    // type. Null data or another storage gives zeros.
    auto numbers = [&](int n) {
        std::vector<double> v(n, 0.0);
        if (data)
            for (int i = 0; i < n; ++i)
                switch (storage) {
                case FLOAT_STORE:
                    v[i] = shortestFloatDecimal(static_cast<const float*>(data)[i]);
                    break;
                case DOUBLE_STORE:
                    v[i] = static_cast<const double*>(data)[i];
                    break;
                case INT_STORE:
                    v[i] = static_cast<const int*>(data)[i];
                    break;
                case BOOL_STORE:
                    v[i] = static_cast<const bool*>(data)[i] ? 1 : 0;
                    break;
                default:
                    break;
                }
        return v;
    };
    // The list at extra must end with a null pointer; without a list the menu is empty.
    auto menuItems = [&] {
        std::vector<std::string> items;
        if (extra)
            for (const char* const* p = static_cast<const char* const*>(extra); *p; ++p)
                items.emplace_back(*p);
        return items;
    };
    switch (kind) {
    case INT_KNOB:
    case BOOL_KNOB:
    case FLOAT_KNOB:
    case ONEVIEW_KNOB:
        return std::make_unique<ValueKnob>(kind, 1, numbers(1), std::vector<std::string>());
    case ENUMERATION_KNOB:
    case PRESETS_KNOB:
        return std::make_unique<ValueKnob>(kind, 1, numbers(1), menuItems());
    case XY_KNOB:
        return std::make_unique<ValueKnob>(kind, 2, numbers(2), std::vector<std::string>());
    case XYZ_KNOB:
        return std::make_unique<ValueKnob>(kind, 3, numbers(3), std::vector<std::string>());
    case COLOR_KNOB: {
        // Extra 4: red, green, blue and alpha.
        int n = knobExtraInt(extra) == 4 ? 4 : 3;
        return std::make_unique<ValueKnob>(kind, n, numbers(n), std::vector<std::string>());
    }
    case BOX_KNOB:
        return std::make_unique<ValueKnob>(kind, 4, numbers(4), std::vector<std::string>());
    case ARRAY_KNOB: {
        if (storage == ARRAY_STORE)
            return makeRenderKnob(kind, data, extra);
        // Kept in the knob: extra is the count.
        const int n = static_cast<int>(knobExtraInt(extra));
        // The count is checked before the vector is made, as a negative one would turn into a huge
        // size. Allowed are 1 to 64.
        if (n < 1 || n > 64) {
            if (error)
                *error = "array of " + std::to_string(n) + " numbers";
            return nullptr;
        }
        return std::make_unique<ValueKnob>(kind, n, std::vector<double>(n, 0.0), std::vector<std::string>());
    }
    case FILTER_KNOB:
    case CHANNEL_SELECTOR_KNOB:
        return makeRenderKnob(kind, data, extra);
    case STRING_KNOB: {
        std::string initial;
        // The storage tells whether data points to a std::string or to a const char*. The
        // characters are copied either way, and a null text pointer starts as the empty text.
        if (data && storage == STDSTRING_STORE)
            initial = *static_cast<const std::string*>(data);
        if (data && storage == STRING_STORE && *static_cast<const char* const*>(data))
            initial = *static_cast<const char* const*>(data);
        return std::make_unique<TextValueKnob>(initial);
    }
    case VIEWSET_KNOB:
        // Without data the set starts with view 1 alone.
        return std::make_unique<ViewSetKnob>(data ? *static_cast<const std::set<int>*>(data) : std::set<int>{1});
    case FORMAT_KNOB:
        return std::make_unique<FormatKnob>(data ? static_cast<FormatPair*>(data)->format : nullptr);
    case CHANNEL_MASK_KNOB:
        return std::make_unique<ChannelMaskKnob>(data ? *static_cast<const ChannelSet*>(data) : ChannelSet(Mask_RGBA));
    case TOOLBOX_KNOB: {
        // Items "N\ticon\tlabel": the label names the item in scripts and menus.
        std::vector<std::string> labels;
        const ToolboxDefinition* d = static_cast<const ToolboxDefinition*>(extra);
        if (d && d->items)
            for (const char* const* p = d->items; *p; ++p) {
                std::string item = *p;
                // Keeps what follows the last tab: "2\tmove\tMove" becomes "Move". An item without
                // a tab is used whole.
                labels.push_back(item.substr(item.rfind('\t') == std::string::npos ? 0 : item.rfind('\t') + 1));
            }
        return std::make_unique<ValueKnob>(kind, 1, numbers(1), labels);
    }
    case TABLE_KNOB:
        return makeTableKnob();
    case KEYFRAME_LIST_KNOB:
        return makeKeyFrameListKnob();
    case LINK_KNOB:
        return makeLinkKnob();
    case AXIS_KNOB:
        return makeAxisKnob();
    case VIEWPAIR_KNOB:
        return makeViewPairKnob(static_cast<const int*>(data));
    // These kinds carry no value, so one class serves them all.
    case TAB_KNOB:
    case TEXT_KNOB:
    case SPACER_KNOB:
    case TOOLBAR_KNOB:
    case TABGROUP_KNOB:
        return std::make_unique<LayoutKnob>();
    case BUTTON_KNOB:
    case PYSCRIPT_KNOB:
    case STOP_BUTTON_KNOB:
        return std::make_unique<ButtonKnob>();
    case OBSOLETE_KNOB:
        return std::make_unique<ObsoleteKnob>();
    default:
        if (error)
            *error = "knob kind " + std::to_string(kind) + " is not provided by this host";
        return nullptr;
    }
}

} // namespace Image
} // namespace Norv
