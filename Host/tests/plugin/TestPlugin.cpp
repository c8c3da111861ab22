// A plug-in for the host's tests: one planar operator under two names, with
// knobs of several kinds, that renders planes in the layout it is told to
// prefer, adds metadata and, when asked, keeps its planes in the disk cache.
#include <Norv/Image/Channel.h>
#include <Norv/Image/Description.h>
#include <Norv/Image/Hash.h>
#include <Norv/Image/ImageCache.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/PlanarIop.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <string>

using namespace Norv::Image;

namespace {

// Renders input colour times gain plus offset, marks alpha with the layout it was given and fills
// a mask channel with a constant. _validate settles format, channels and mask_ first, and
// renderPlane then relies on mask_ to recognise that channel. With the cache knob on, renderPlane
// looks for the finished floats under cacheKey before rendering and stores them afterwards.
// Metadata takes a separate path, building on the input's bundle under a mutex.
const char* const kLayoutItems[] = {"packed", "planar", nullptr};

class TestPlanarOp : public PlanarIop {
public:
    explicit TestPlanarOp(Node* node) : PlanarIop(node) {}

    const char* Class() const override { return "AmbrelTestOp"; }
    const char* node_help() const override { return "Test operator: input * gain + offset, and a mask channel."; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 1; }

    void knobs(Knob_Callback f) override
    {
        Float_knob(f, &gain_, "gain", "gain");
        SetRange(f, 0.0, 4.0);
        Color_knob(f, offset_, "offset", "offset");
        Int_knob(f, &count_, "count", "count");
        Bool_knob(f, &fail_, "fail", "fail when rendering");
        String_knob(f, &message_, "message", "error message");
        String_knob(f, &label_, "label", "label");
        Enumeration_knob(f, &layout_, kLayoutItems, "layout", "plane layout");
        Tooltip(f, "The plane layout this operator asks the host for.");
        Int_knob(f, &delayMs_, "delay", "render delay (ms)");
        Bool_knob(f, &stripes_, "stripes", "render in stripes");
        Bool_knob(f, &diskCache_, "cache", "keep planes in the disk cache");
        Bool_knob(f, &needSize_, "sized", "fail when the input has no picture size");
    }

    void _validate(bool for_real) override
    {
        mask_ = getChannel("test.mask");
        // With an input, its info is the starting point; without one, an 8 x 4 format is
        // registered and used for both the format and the box, so the operator also works as a
        // source.
        if (iop(0)) {
            copy_info(0);
            // Leaves before the channels are extended, as an input without a picture size is
            // reported as an error when the sized knob is on.
            if (needSize_ && (info_.format().width() <= 0 || info_.format().height() <= 0)) {
                error("%s", "Zero or negative output format size");
                return;
            }
        } else {
            const Format* f = Format::add(Format(8, 4, 1.0));
            info_ = IopInfo();
            info_.format(*f);
            info_.full_size_format(*f);
            info_.set(0, 0, f->width(), f->height());
        }
        // Adds to the input's channels and does not replace them, so extra input channels pass
        // through, and RGBA and the mask exist even when the input lacks them.
        ChannelSet out = info_.channels();
        out += ChannelSet(Mask_RGBA);
        out += mask_;
        info_.channels(out);
        (void)for_real;
    }

    // Index 1 of kLayoutItems is planar, the default of layout_; any other index asks for packed.
    int planeLayoutPreference() const override { return layout_ == 1 ? kPlanarLayout : kPackedLayout; }
    bool rendersInStripes() const override { return stripes_; }
    int stripeRowCount() const override { return 16; }

    void renderPlane(ImagePlane& plane) override
    {
        if (fail_) {
            // The message goes through "%s" because it is user text and may hold a percent sign,
            // as the default "failed at 100%" does.
            error("%s", message_.c_str());
            return;
        }
        progressMessage("%s", "Rendering test plane");
        if (delayMs_ > 0) {
            message_f('i', "%s", "waiting");
            // A slow render that stops as soon as the host aborts it.
            for (int waited = 0; waited < delayMs_ && !aborted(); waited += 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (aborted())
                return;
        }
        const Box& b = plane.bounds();
        float* data = plane.writableData();
        // Strides count floats, not bytes. For a tight 8 x 4 plane of four channels, packed
        // strides are 4, 32 and 1, and the size below is 3*32 + 7*4 + 3*1 + 1 = 128; planar
        // strides 1, 8 and 32 give 128 as well.
        const size_t cs = plane.colStride(), rs = plane.rowStride(), zs = plane.chanStride();
        // The last float of the buffer, whichever the layout.
        const size_t floats =
            size_t(b.h() - 1) * rs + size_t(b.w() - 1) * cs + size_t(plane.channels().size() - 1) * zs + 1;
        Image_Cache& cache = Image_Cache::mainCache();
        const Hash key = cacheKey(plane);
        if (diskCache_) {
            if (auto entry = cache.open(key)) {
                // A short read does not count as a hit: the code falls through and renders over
                // whatever was read.
                if (entry->read(data, floats * sizeof(float)) == floats * sizeof(float))
                    return;
            }
        }
        ImagePlane in(b, true, plane.channels());
        if (iop(0))
            iop(0)->fetchPlane(in);
        int z = 0;
        for (Channel c : plane.channels()) {
            for (int y = b.y(); y < b.t(); ++y)
                for (int x = b.x(); x < b.r(); ++x) {
                    // Without readable input the value starts at 0, so the colour channels come
                    // out as the bare offset.
                    float v = in.readable() ? in.at(x, y, z) : 0.0f;
                    // With gain 2 and offset 0.1, an input of 0.5 becomes 1.1. The subtraction
                    // turns the channel into an index 0 to 2 for offset_.
                    if (c >= Chan_Red && c <= Chan_Blue)
                        v = v * gain_ + offset_[c - Chan_Red];
                    // Alpha tells the tests which layout the plane came in.
                    else if (c == Chan_Alpha)
                        v = plane.packed() ? 1.0f : 2.0f;
                    else if (c == mask_)
                        v = 0.5f;
                    // Positions are taken relative to the box, so row 18 of a stripe starting at
                    // 16 lands in row 2 of the buffer.
                    data[size_t(y - b.y()) * rs + size_t(x - b.x()) * cs + size_t(z) * zs] = v;
                }
            ++z;
        }
        // Reached only after the whole plane is filled; the failure and abort paths return earlier
        // and store nothing.
        if (diskCache_) {
            if (auto entry = cache.create(key))
                entry->write(data, floats * sizeof(float));
        }
        progressFraction(1.0);
    }

    const MetaData::Bundle& _fetchMetaData(const char* key) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Starts afresh from the input on each call, then sets its own keys, so these win over
        // equal keys from upstream.
        bundle_ = input(0) ? input(0)->fetchMetaData(key) : MetaData::Bundle();
        bundle_.setData("test/label", label_);
        bundle_.setData("test/count", count_);
        bundle_.setData("test/gain", double(gain_));
        bundle_.setData("test/maskChannel", int(getChannel("test.mask")));
        return bundle_;
    }

private:
    Hash cacheKey(const ImagePlane& plane) const
    {
        Hash h;
        h.append("AmbrelTestOp");
        h.append(double(gain_));
        for (float o : offset_)
            h.append(o);
        // The same picture is stored in a different float order per layout, and alpha differs too,
        // so the layout has to be part of the key.
        h.append(plane.packed());
        // With the box in the key, each stripe of a picture gets its own entry.
        for (int v : {plane.bounds().x(), plane.bounds().y(), plane.bounds().r(), plane.bounds().t()})
            h.append(v);
        for (Channel c : plane.channels())
            h.append(int(c));
        return h;
    }

    float gain_ = 1.0f;
    float offset_[3] = {0.0f, 0.0f, 0.0f};
    int count_ = 3;
    bool fail_ = false;
    std::string message_ = "failed at 100%";
    std::string label_ = "test";
    int layout_ = 1;
    int delayMs_ = 0;
    bool stripes_ = false;
    bool diskCache_ = false;
    bool needSize_ = false;
    Channel mask_ = Chan_Black;
    std::mutex mutex_;
    MetaData::Bundle bundle_;
};

Op* build(Node* node) { return new TestPlanarOp(node); }

const char* const kStamp = "Sep  7 2016 for 9.0v6";
const Description first("AmbrelTestOp", build, kStamp);
// Both names build the same class, so a node made under the alias still reports AmbrelTestOp from
// Class().
const Description second("AmbrelTestOpAlias", build, kStamp);

} // namespace
