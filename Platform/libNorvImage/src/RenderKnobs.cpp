// The knobs of the 3-D render base: arrays (kind 9), channel selectors
// (kind 11) and the filter menu (kind 15).
#include "KnobInternal.h"
#include "KnobScript.h"
#include "ValueKnob.h"

#include <Norv/Image/Channel.h>
#include <Norv/Image/Filter.h>
#include <Norv/Image/Knobs.h>

#include <mutex>
#include <sstream>

namespace Norv {
namespace Image {

namespace {

// One default per cell, from values if given, else from store, else zeros; the source must hold
// width * height floats. A side below 1 counts as 1, so 0 by 3 gives 3 cells, and a null d gives a
// single zero.
std::vector<double> arrayDefaults(const ArrayKnobData* d)
{
    int n = d ? std::max(d->width, 1) * std::max(d->height, 1) : 1;
    std::vector<double> v(n, 0.0);
    const float* src = d ? (d->values ? d->values : d->store) : nullptr;
    if (src)
        for (int i = 0; i < n; ++i)
            v[i] = src[i];
    return v;
}

// Values shown from outside storage are never written back.
class ArrayKnob : public ValueKnob {
public:
    explicit ArrayKnob(const ArrayKnobData* d)
        : ValueKnob(ARRAY_KNOB, static_cast<int>(arrayDefaults(d).size()), arrayDefaults(d), {})
    {}
    const char* Class() const override { return "Array_Knob"; }
    void store(void* data, const OutputContext& ctx) override
    {
        auto* d = static_cast<ArrayKnobData*>(data);
        if (!d || d->values || !d->store)
            return;
        // The component count was fixed at construction, while d may now describe another size, so
        // the smaller of the two bounds the write.
        int n = std::min(num_components(), std::max(d->width, 1) * std::max(d->height, 1));
        for (int i = 0; i < n; ++i)
            d->store[i] = static_cast<float>(get_value_at(ctx.frame(), ctx.view(), i));
    }
};

// The menu index is the filter type: the constructor takes type() as the default and store hands
// the index to setType, so Filter::names must list the types in order. Without a filter the
// default is Cubic.
class FilterKnob : public ValueKnob {
public:
    explicit FilterKnob(const Filter* f)
        : ValueKnob(FILTER_KNOB, 1, {static_cast<double>(f ? f->type() : Filter::Cubic)}, items())
    {}
    const char* Class() const override { return "Filter_Knob"; }
    void store(void* data, const OutputContext& ctx) override
    {
        if (data)
            static_cast<Filter*>(data)->setType(static_cast<int>(get_value_at(ctx.frame(), ctx.view(), 0)));
    }

private:
    static std::vector<std::string> items()
    {
        std::vector<std::string> v;
        for (const char* const* p = Filter::names(); *p; ++p)
            v.emplace_back(*p);
        return v;
    }
};

// Channel numbers, not animated; the script names them.
class ChannelKnob : public Knob {
public:
    // A count below 1 becomes 1, and initial, when given, must hold that many ints. The size stays
    // as set here: shorter scripts are padded, longer ones refused, and so are copies from a knob
    // of another size.
    ChannelKnob(const int* initial, int count)
        : Knob(static_cast<Knob_Closure*>(nullptr), nullptr), channels_(count > 0 ? count : 1, 0)
    {
        if (initial)
            for (std::size_t i = 0; i < channels_.size(); ++i)
                channels_[i] = initial[i];
        default_ = channels_;
    }
    const char* Class() const override { return "Channel_Knob"; }
    int num_components() const override { return static_cast<int>(channels_.size()); }
    double get_value_at(double, int, int comp) const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        return comp >= 0 && comp < static_cast<int>(channels_.size()) ? channels_[comp] : 0.0;
    }
    double get_value(int comp) const override { return get_value_at(0.0, 0, comp); }
    bool set_value(double v, int comp, int) override
    {
        {
            std::lock_guard<std::mutex> g(mutex_);
            // The value is truncated, so 3.9 selects channel 3, and numbers outside 0 to Chan_Max
            // are refused before anything is written. A negative comp sets each component.
            int c = static_cast<int>(v);
            if (c < 0 || c > Chan_Max)
                return false;
            for (int i = 0; i < static_cast<int>(channels_.size()); ++i)
                if (comp < 0 || comp == i)
                    channels_[i] = c;
        }
        // Called with the lock released: mutex_ is not recursive, so a reaction to the change that
        // reads this knob would otherwise block.
        valueChanged();
        return true;
    }
    bool set_value(double v, int comp) override { return set_value(v, comp, 0); }
    bool to_script(std::ostream& os, const OutputContext*, bool) const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        bool any = false;
        for (int c : channels_)
            any = any || c != 0;
        // With no channel set, one none stands for the whole knob, whatever its size; from_script
        // pads it back to zeros.
        if (!any) {
            os << "none";
            return true;
        }
        if (channels_.size() > 1)
            os << '{';
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            const char* name = getName(channels_[i]);
            // Unset or nameless channels keep a none in their place so that later names stay in
            // position: a named channel followed by 0 gives {name none}.
            os << (i ? " " : "") << (channels_[i] && *name ? name : "none");
        }
        if (channels_.size() > 1)
            os << '}';
        return true;
    }
    bool from_script(const char* text) override
    {
        std::vector<ScriptItem> items;
        std::string err;
        if (!parseScriptText(text ? text : "", items, &err)) {
            lastError_ = err;
            return false;
        }
        if (items.size() == 1 && items[0].list) {
            // Copied out first, since the inner list lives inside items and would be destroyed by
            // assigning over it.
            std::vector<ScriptItem> inner = items[0].items;
            items = inner;
        }
        // Filled separately so that a bad name leaves the current channels unchanged. Missing
        // trailing names stay 0, while empty text restores the defaults.
        std::vector<int> next(channels_.size(), 0);
        if (!items.empty()) {
            if (items.size() > next.size()) {
                lastError_ = "expected at most " + std::to_string(next.size()) + " channel names";
                return false;
            }
            for (std::size_t i = 0; i < items.size(); ++i) {
                const std::string& w = items[i].word;
                // Tested before the lookup, as a Chan_Black answer below counts as an unknown
                // name.
                if (w == "none" || w == "0")
                    continue;
                Channel c = getChannel(w.c_str(), true);
                if (c == Chan_Black) {
                    lastError_ = "no channel '" + w + "'";
                    return false;
                }
                next[i] = c;
            }
        } else {
            next = default_;
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            channels_ = next;
        }
        lastError_.clear();
        valueChanged();
        return true;
    }
    bool not_default() const override
    {
        std::lock_guard<std::mutex> g(mutex_);
        return channels_ != default_;
    }
    void append(Hash& hash, const OutputContext*) override
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (int c : channels_)
            hash.append(c);
    }
    void store(void* data, const OutputContext&) override
    {
        if (!data)
            return;
        // data must have room for num_components() ints.
        std::lock_guard<std::mutex> g(mutex_);
        for (std::size_t i = 0; i < channels_.size(); ++i)
            static_cast<int*>(data)[i] = channels_[i];
    }
    bool copyValues(const Knob& from) override
    {
        const auto* o = dynamic_cast<const ChannelKnob*>(&from);
        if (!o || o->channels_.size() != channels_.size())
            return false;
        std::vector<int> v;
        {
            // The two locks are taken in turn, not together, so knobs copying from each other
            // cannot deadlock, nor can a knob copying itself. The defaults are not copied.
            std::lock_guard<std::mutex> g(o->mutex_);
            v = o->channels_;
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            channels_ = v;
        }
        valueChanged();
        return true;
    }

private:
    // Guards channels_; default_ is set in the constructor and afterwards only read.
    mutable std::mutex mutex_;
    std::vector<int> channels_, default_;
};

} // namespace

// Maps a kind to its knob and returns null for kinds not made here. data is cast unchecked, so it
// must match the kind: ArrayKnobData, Filter or an int array. Null is accepted and gives built-in
// defaults.
std::unique_ptr<Knob> makeRenderKnob(int kind, void* data, const void* extra)
{
    switch (kind) {
    case ARRAY_KNOB:
        return std::make_unique<ArrayKnob>(static_cast<const ArrayKnobData*>(data));
    case FILTER_KNOB:
        return std::make_unique<FilterKnob>(static_cast<const Filter*>(data));
    case CHANNEL_SELECTOR_KNOB:
        return std::make_unique<ChannelKnob>(static_cast<const int*>(data), static_cast<int>(knobExtraInt(extra)));
    default:
        return nullptr;
    }
}

Knob* Array_knob(Knob_Callback f, ArrayKnobData* p, const char* name, const char* label)
{
    return f(ARRAY_KNOB, ARRAY_STORE, p, name, label, nullptr);
}

Knob* Channel_knob(Knob_Callback f, int* p, int count, const char* name, const char* label)
{
    // count travels in the extra argument, from which makeRenderKnob unpacks it with knobExtraInt;
    // p must hold that many ints.
    return f(CHANNEL_SELECTOR_KNOB, CHANNEL_ARRAY_STORE, p, name, label, knobExtra(count));
}

Knob* Filter_knob(Knob_Callback f, Filter* p, const char* name, const char* label)
{
    return f(FILTER_KNOB, FILTER_STORE, p, name, label, nullptr);
}

} // namespace Image
} // namespace Norv
