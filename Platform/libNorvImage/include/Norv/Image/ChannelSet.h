#pragma once
// Set of channels, iterated in ascending channel number: the k-th channel is
// component k of a plane over that set.
//
// Construction from a mask value uses bit n-1 for channel n (Mask_RGB = 7 is
// red, green, blue; 2^n - 1 is the first n channels). Mask_All is a marker
// set meaning "every channel"; it iterates over every channel in use.
#include <Norv/Image/Channel.h>

#include <bitset>
#include <initializer_list>
#include <ostream>
#include <vector>

namespace Norv {
namespace Image {

enum ChannelSetInit : unsigned {
    Mask_None = 0,
    Mask_Red = 1u << 0,
    Mask_Green = 1u << 1,
    Mask_Blue = 1u << 2,
    Mask_Alpha = 1u << 3,
    Mask_Z = 1u << 4,
    Mask_RGB = 0x7,
    Mask_RGBA = 0xf,
    Mask_All = 0xffffffffu
};

class ChannelSet {
public:
    ChannelSet() = default;
    ChannelSet(ChannelSetInit mask); // NOLINT: implicit, masks read like sets
    explicit ChannelSet(Channel c);
    ChannelSet(std::initializer_list<Channel> channels);

    bool empty() const { return !all_ && bits_.none(); }
    bool all() const { return all_; }
    unsigned size() const;
    bool contains(Channel c) const;
    bool contains(const ChannelSet& other) const; // every channel of other
    bool intersects(const ChannelSet& other) const;
    bool shares(const ChannelSet& other) const { return intersects(other); }

    void insert(Channel c);
    void add(Channel c) { insert(c); }
    void erase(Channel c);
    void remove(Channel c) { erase(c); }
    void clear()
    {
        bits_.reset();
        all_ = false;
    }
    void intersect(const ChannelSet& other); // in place

    ChannelSet& operator+=(Channel c)
    {
        insert(c);
        return *this;
    }
    ChannelSet& operator-=(Channel c)
    {
        erase(c);
        return *this;
    }
    ChannelSet& operator+=(const ChannelSet& o);
    ChannelSet& operator-=(const ChannelSet& o);
    // A mask is a set, not the channel of its numeric value (Channel is an int).
    ChannelSet& operator+=(ChannelSetInit m) { return *this += ChannelSet(m); }
    ChannelSet& operator-=(ChannelSetInit m) { return *this -= ChannelSet(m); }
    ChannelSet& operator&=(const ChannelSet& o)
    {
        intersect(o);
        return *this;
    }
    ChannelSet& operator|=(const ChannelSet& o) { return *this += o; }
    friend ChannelSet operator|(ChannelSet a, const ChannelSet& b) { return a += b; }
    friend ChannelSet operator+(ChannelSet a, const ChannelSet& b) { return a += b; }
    friend ChannelSet operator&(ChannelSet a, const ChannelSet& b)
    {
        a.intersect(b);
        return a;
    }
    friend ChannelSet operator-(ChannelSet a, const ChannelSet& b) { return a -= b; }

    bool operator==(const ChannelSet& o) const;
    bool operator!=(const ChannelSet& o) const { return !(*this == o); }

    // Ascending order; Chan_Black when none.
    Channel first() const;
    Channel next(Channel after) const;
    Channel last() const;
    // Position of c in ascending order (its plane component), -1 if absent.
    int chanNo(Channel c) const;
    std::vector<Channel> toVector() const;

    class const_iterator {
    public:
        const_iterator(const ChannelSet* s, Channel c) : set_(s), c_(c) {}
        Channel operator*() const { return c_; }
        const_iterator& operator++()
        {
            c_ = set_->next(c_);
            return *this;
        }
        bool operator!=(const const_iterator& o) const { return c_ != o.c_; }
        bool operator==(const const_iterator& o) const { return c_ == o.c_; }

    private:
        const ChannelSet* set_;
        Channel c_;
    };
    const_iterator begin() const { return const_iterator(this, first()); }
    const_iterator end() const { return const_iterator(this, Chan_Black); }

private:
    std::bitset<Chan_Max + 1> bits_;
    bool all_ = false;
};

// Full names, e.g. "layer_rgba_3.g"; a set prints its names separated by one
// blank (empty set: nothing; Mask_All: "all").
std::ostream& operator<<(std::ostream& os, const ChannelSet& s);
struct ChannelName {
    Channel c;
};
inline std::ostream& operator<<(std::ostream& os, ChannelName n) { return os << getName(n.c); }

} // namespace Image
} // namespace Norv
