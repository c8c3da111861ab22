#pragma once
// Image operators. After validation info_ holds the op's box (pixels outside
// it are zero), channels and formats. Pixels come as rows (engine / get) or
// planes (fetchPlane); the default fetchPlane assembles rows. Rows count
// upward from the bottom (row y = 0 is the bottom of the picture).
//
// engine may run on several render threads at once; everything it touches of
// the op must be read-only or guarded.
#include <Norv/Image/Box.h>
#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/Op.h>

#include <memory>
#include <vector>

namespace Norv {
namespace Image {

class Row;
class ImagePlane;
class Filter;
struct SampleSnapshot;

class IopInfo : public Box {
public:
    const ChannelSet& channels() const { return channels_; }
    void channels(const ChannelSet& c) { channels_ = c; }
    void turn_on(const ChannelSet& c) { channels_ += c; }
    void turn_off(const ChannelSet& c) { channels_ -= c; }
    const Format& format() const { return format_ ? *format_ : Format::None; }
    const Format& full_size_format() const { return fullFormat_ ? *fullFormat_ : format(); }
    void format(const Format& f) { format_ = &f; }
    void full_size_format(const Format& f) { fullFormat_ = &f; }
    int first_frame() const { return firstFrame_; }
    int last_frame() const { return lastFrame_; }
    void first_frame(int f) { firstFrame_ = f; }
    void last_frame(int f) { lastFrame_ = f; }
    void set(const Box& b) { Box::set(b); }
    void set(int x, int y, int r, int t) { Box::set(x, y, r, t); }
    const Box& box() const { return *this; }

private:
    ChannelSet channels_;
    const Format* format_ = nullptr;
    const Format* fullFormat_ = nullptr;
    int firstFrame_ = 1, lastFrame_ = 1;
};

// One input request of a planar op: pixels of box and channels of input.
struct RequestData {
    RequestData(Iop* input, const Box& box, const ChannelSet& channels, int count = 1)
        : input(input), box(box), channels(channels), count(count)
    {}
    Iop* input;
    Box box;
    ChannelSet channels;
    int count;
};
using RequestList = std::vector<RequestData>;

class InterestRatchet {}; // per engine call; nothing to hold in this host

struct Pixel {
    InterestRatchet* interestRatchet = nullptr;
    ChannelSet channels;
    float chan[Chan_Max + 1] = {};
    float& operator[](Channel c) { return chan[c]; }
    float operator[](Channel c) const { return chan[c]; }
};

class Iop : public Op {
public:
    explicit Iop(Node* node);
    ~Iop() override;

    const IopInfo& info() const { return info_; }
    const Format& format() const { return info_.format(); }
    const Format& full_size_format() const { return info_.full_size_format(); }
    const ChannelSet& channels() const { return info_.channels(); }
    int x() const { return info_.x(); }
    int y() const { return info_.y(); }
    int r() const { return info_.r(); }
    int t() const { return info_.t(); }
    int first_frame() const { return info_.first_frame(); }
    int last_frame() const { return info_.last_frame(); }
    // Format of input 0 after validating it (Format::None without one).
    const Format& input_format() const;
    Iop* iop(int flatInput) const; // input(i) as an image op, or null

    // Default: copy_info() (the input's info, or nothing without an input).
    void _validate(bool for_real) override;
    // Validates input n (flat) and copies its info; no input: empty info.
    void copy_info(int input = 0);
    // Validates input n and merges its box and channels into info_.
    void merge_info(int input = 0);
    // The channels this op writes; others pass through from input 0.
    void set_out_channels(const ChannelSet& c);
    const ChannelSet& out_channels() const { return outChannels_; }

    // Requests (validate first). Default _request asks input 0 for the same.
    void request(int x, int y, int r, int t, const ChannelSet& channels, int count = 1);
    void request(const Box& b, const ChannelSet& channels, int count = 1)
    {
        request(b.x(), b.y(), b.r(), b.t(), channels, count);
    }
    virtual void _request(int x, int y, int r, int t, ChannelSet channels, int count);
    void forget_request();
    const Box& requestedBox() const { return requested_; }
    const ChannelSet& requestedChannels() const { return requestedChannels_; }
    int requestCount() const { return requestCount_; }

    // Rows: fill row for x..r-1 of line y with the channels asked. Default:
    // zeros. get() validates, then calls engine; pixels outside the box or of
    // channels the op lacks are zero.
    virtual void engine(int y, int x, int r, ChannelSet channels, Row& row);
    void get(int y, int x, int r, const ChannelSet& channels, Row& row);

    // Fills the plane's box and channels (validates first, which also picks up
    // upstream changes; zeros outside the box).
    virtual void fetchPlane(ImagePlane& plane);

    // Pixel at (x, y) clamped into the box; thread-safe.
    void at(int x, int y, Pixel& out);
    float at(int x, int y, Channel c);

    virtual void in_channels(int input, ChannelSet& channels) const;

    // Filtered value at (cx, cy), pixel i covering [i, i + 1), over a w x h
    // footprint (at least one pixel), for the channels out.channels (all of
    // the op's when empty). Thread-safe; the op's pixels are read once, on
    // the first call after a change. Taps clamp into the box and the weights
    // are normalised; a NaN centre gives the box's corner pixel; a null
    // filter is the default one (Cubic).
    void sample(float cx, float cy, float w, float h, Filter* filter, Pixel& out);
    // Reads the pixels sample() uses now, so that the first rows of a render
    // do not wait for them (a renderer calls it on its textures while it
    // builds its scene).
    void prepareSampling();

protected:
    IopInfo info_;

    // fetchPlane's filling, once the plane is zeroed: `inside` (never empty) is the plane's
    // box within the op's and `have` the plane's channels the op has. Default: rows from
    // engine on the render threads. An op that holds its pixels whole may put them in place
    // at once.
    virtual void fetchRows(ImagePlane& plane, const Box& inside, const ChannelSet& have);

private:
    struct SampleCache;
    std::shared_ptr<const SampleSnapshot> samplePixels();
    // samplePixels through the calling thread's few remembered snapshots; valid until that
    // thread's next call.
    const SampleSnapshot& threadSnapshot();
    std::unique_ptr<SampleCache> sampleCache_;
    ChannelSet outChannels_;
    Box requested_;
    ChannelSet requestedChannels_;
    int requestCount_ = 0;
};

// Host input of unconnected image inputs: a 1x1 zero box in the default
// format. Class "Black".
class Black : public Iop {
public:
    explicit Black(Node* node);
    const char* Class() const override { return "Black"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void _validate(bool for_real) override;
};

} // namespace Image
} // namespace Norv
