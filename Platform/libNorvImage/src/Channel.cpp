/*
 * Keeps the process-wide table that gives each channel name a number, and implements sets of those
 * numbers. Names are looked up or added through one table behind a shared mutex, and channels are
 * never removed, so a number stays valid for the life of the process. A set is either an explicit
 * bitset or the all-channels marker, which holds no bits and asks the table at each query. The
 * marker therefore takes in channels created after it was made, and set operations treat the two
 * forms separately.
 */
#include <Norv/Image/ChannelSet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <deque>
#include <vector>

namespace Norv {
namespace Image {

namespace {

struct ChannelTable {
    std::shared_mutex mutex;
    std::deque<std::string> names; // by number; deque keeps c_str() stable
    std::unordered_map<std::string, Channel> byName;

    // Sizes the list up front, so the first created channel gets number Chan_First_Created. Slots
    // that no built-in fills stay empty strings, which is how inUse() tells them from real
    // channels.
    ChannelTable() : names(Chan_First_Created)
    {
        const char* builtins[] = {"rgba.red",     "rgba.green",   "rgba.blue",    "rgba.alpha",  "depth.Z",
                                  "disparityL.x", "disparityL.y", "disparityR.x", "disparityR.y"};
        for (int i = 0; i < 9; ++i) {
            names[i + 1] = builtins[i];
            byName[builtins[i]] = i + 1;
        }
        // Aliases share the number of a full name and are not stored in names, so getName()
        // answers "rgba.red" for a channel asked for as "r". The full names must be in byName
        // before this loop reads them.
        const char* aliases[][2] = {{"red", "rgba.red"},     {"r", "rgba.red"},     {"green", "rgba.green"},
                                    {"g", "rgba.green"},     {"blue", "rgba.blue"}, {"b", "rgba.blue"},
                                    {"alpha", "rgba.alpha"}, {"a", "rgba.alpha"},   {"Z", "depth.Z"},
                                    {"depth", "depth.Z"}};
        for (auto& a : aliases)
            byName[a[0]] = byName[a[1]];
    }
};

ChannelTable& table()
{
    static ChannelTable t;
    return t;
}

} // namespace

Channel getChannel(const char* name, bool create)
{
    if (!name || !*name)
        return Chan_Black;
    ChannelTable& t = table();
    {
        // Known names, the common case, need just a shared lock, so lookups can run side by side.
        std::shared_lock<std::shared_mutex> g(t.mutex);
        auto it = t.byName.find(name);
        if (it != t.byName.end())
            return it->second;
    }
    if (!create)
        return Chan_Black;
    std::unique_lock<std::shared_mutex> g(t.mutex);
    // Looked up again because another thread may have added the name between the two locks;
    // without this one name could get two numbers.
    auto it = t.byName.find(name);
    if (it != t.byName.end())
        return it->second;
    // The next number equals names.size(), so a size above Chan_Max means the bitsets have no bit
    // left for it.
    if (t.names.size() > static_cast<size_t>(Chan_Max))
        return Chan_Black;
    Channel c = static_cast<Channel>(t.names.size());
    t.names.emplace_back(name);
    t.byName[name] = c;
    return c;
}

const char* getName(Channel c)
{
    ChannelTable& t = table();
    std::shared_lock<std::shared_mutex> g(t.mutex);
    if (c <= 0 || static_cast<size_t>(c) >= t.names.size())
        return "";
    return t.names[c].c_str(); // strings are never changed once made
}

std::string getLayerName(Channel c)
{
    // Cuts at the last dot: "rgba.red" gives the layer "rgba" and the short name "red". A name
    // without a dot is returned whole by both functions.
    std::string n = getName(c);
    size_t dot = n.rfind('.');
    return dot == std::string::npos ? n : n.substr(0, dot);
}

std::string getChannelShortName(Channel c)
{
    std::string n = getName(c);
    size_t dot = n.rfind('.');
    return dot == std::string::npos ? n : n.substr(dot + 1);
}

Channel lastChannel()
{
    ChannelTable& t = table();
    std::shared_lock<std::shared_mutex> g(t.mutex);
    return static_cast<Channel>(t.names.size() - 1);
}

namespace {

// Numbers 10-19 are kept free between the built-ins and created channels;
// the all-channels marker covers only numbers that name a channel.
bool inUse(Channel c) { return c > 0 && c <= lastChannel() && *getName(c) != '\0'; }

} // namespace

// ChannelSet

ChannelSet::ChannelSet(ChannelSetInit mask)
{
    if (mask == Mask_All) {
        all_ = true;
        return;
    }
    // Bit n stands for channel n + 1: a mask of 5 has bits 0 and 2, so it sets channels 1 and 3.
    for (int bit = 0; bit < 32; ++bit)
        if (mask & (1u << bit))
            bits_.set(bit + 1);
}

ChannelSet::ChannelSet(Channel c) { insert(c); }

ChannelSet::ChannelSet(std::initializer_list<Channel> channels)
{
    for (Channel c : channels)
        insert(c);
}

unsigned ChannelSet::size() const
{
    if (all_)
        return static_cast<unsigned>(toVector().size());
    return static_cast<unsigned>(bits_.count());
}

bool ChannelSet::contains(Channel c) const
{
    if (c <= 0 || c > Chan_Max)
        return false;
    return all_ ? inUse(c) : bits_.test(c);
}

bool ChannelSet::contains(const ChannelSet& o) const
{
    if (all_)
        return true;
    // An explicit set holds the marker if it has every channel now in use; a channel created later
    // can turn the answer to false.
    if (o.all_) {
        for (Channel c : o)
            if (!bits_.test(c))
                return false;
        return true;
    }
    return (o.bits_ & ~bits_).none();
}

bool ChannelSet::intersects(const ChannelSet& o) const
{
    if (all_)
        return !o.empty();
    if (o.all_)
        return !empty();
    return (bits_ & o.bits_).any();
}

void ChannelSet::insert(Channel c)
{
    if (c > 0 && c <= Chan_Max && !all_)
        bits_.set(c);
}

void ChannelSet::erase(Channel c)
{
    if (c <= 0 || c > Chan_Max)
        return;
    // The marker cannot express an exception, so it is expanded first. From then on the set no
    // longer picks up newly created channels.
    if (all_) {
        // Becomes an explicit set of every channel in use but c.
        for (Channel k = 1; k <= lastChannel(); ++k)
            if (inUse(k))
                bits_.set(k);
        all_ = false;
    }
    bits_.reset(c);
}

void ChannelSet::intersect(const ChannelSet& o)
{
    if (o.all_)
        return;
    if (all_) {
        *this = o;
        return;
    }
    bits_ &= o.bits_;
}

ChannelSet& ChannelSet::operator+=(const ChannelSet& o)
{
    if (all_)
        return *this;
    if (o.all_) {
        *this = o;
        return *this;
    }
    bits_ |= o.bits_;
    return *this;
}

ChannelSet& ChannelSet::operator-=(const ChannelSet& o)
{
    // Two explicit sets: a word at a time (channel 0 is never a member).
    if (!all_ && !o.all_) {
        std::bitset<Chan_Max + 1> gone = o.bits_;
        gone.reset(0);
        bits_ &= ~gone;
        return *this;
    }
    for (Channel c : o)
        erase(c);
    return *this;
}

bool ChannelSet::operator==(const ChannelSet& o) const
{
    // The marker equals an explicit set that lists exactly the channels in use, so the members are
    // compared, not the form.
    if (all_ || o.all_)
        return toVector() == o.toVector();
    return bits_ == o.bits_;
}

Channel ChannelSet::first() const { return next(Chan_Black); }

Channel ChannelSet::next(Channel after) const
{
    if (!all_) {
        // Every walk over a set ends with a search past its last channel: a
        // bit-by-bit search of all 1024 made each single-pixel read cost
        // thousands of tests.
#if defined(__GLIBCXX__)
        const std::size_t c = bits_._Find_next(static_cast<std::size_t>(std::max<Channel>(after, 0)));
        // _Find_next returns the bitset's size, Chan_Max + 1, when nothing follows, which becomes
        // Chan_Black.
        return c <= static_cast<std::size_t>(Chan_Max) ? static_cast<Channel>(c) : Chan_Black;
#else
        for (Channel c = after + 1; c <= Chan_Max; ++c)
            if (bits_.test(c))
                return c;
        return Chan_Black;
#endif
    }
    const Channel limit = lastChannel();
    for (Channel c = after + 1; c <= limit; ++c)
        if (inUse(c))
            return c;
    return Chan_Black;
}

Channel ChannelSet::last() const
{
    if (all_)
        return lastChannel();
    for (Channel c = Chan_Max; c > 0; --c)
        if (bits_.test(c))
            return c;
    return Chan_Black;
}

int ChannelSet::chanNo(Channel c) const
{
    if (!contains(c))
        return -1;
    // Counts the members below c: in the set 1, 3, 4 channel 3 has position 1, since of 1 and 2
    // just 1 is a member.
    int n = 0;
    for (Channel k = 1; k < c; ++k)
        n += (all_ ? inUse(k) : bits_.test(k)) ? 1 : 0;
    return n;
}

std::vector<Channel> ChannelSet::toVector() const
{
    std::vector<Channel> v;
    for (Channel c : *this)
        v.push_back(c);
    return v;
}

std::ostream& operator<<(std::ostream& os, const ChannelSet& s)
{
    if (s.all())
        return os << "all";
    bool first = true;
    for (Channel c : s) {
        if (!first)
            os << ' ';
        os << getName(c);
        first = false;
    }
    return os;
}

} // namespace Image
} // namespace Norv
