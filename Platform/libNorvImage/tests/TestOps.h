/*
 * Supplies operators whose results can be worked out by hand and whose fields let a test steer
 * them and look inside afterwards. Gradient goes through the usual path: knobs binds its fields,
 * _validate announces format, box and channels, and renderPlane fills the plane with a ramp while
 * noting what it was given. MetaAdd leaves the image alone and changes the metadata. The two
 * inline builders have the signature a node description asks for.
 */
#pragma once
// Small operators the tests build nodes of.
#include <Norv/Image/Description.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/NoIop.h>
#include <Norv/Image/PlanarIop.h>

#include <atomic>
#include <set>
#include <string>

namespace testops {

using namespace Norv::Image;

// Pixel (x, y) of channel c holds gain * (x + 100 * y) + c.
class Gradient : public PlanarIop {
public:
    explicit Gradient(Node* node) : PlanarIop(node) {}
    const char* Class() const override { return "TestGradient"; }
    int minimum_inputs() const override { return 0; }

    void knobs(Knob_Callback f) override
    {
        static const char* const modes[] = {"first", "second\tSecond Mode", "third", nullptr};
        Float_knob(f, &gain, "gain", "Gain");
        SetRange(f, 0, 4);
        Tooltip(f, "Scales the ramp");
        Int_knob(f, &count, "count");
        Enumeration_knob(f, &mode, modes, "mode", "Mode");
        Bool_knob(f, &flag, "flag");
        XY_knob(f, offset, "offset");
        String_knob(f, &label, "label");
        Tab_knob(f, "Extra");
        ViewSet_knob(f, &views, "views", "Views");
        // Four forms of the last argument: the name of another knob, a command that uses $value, a
        // message, and null.
        Obsolete_knob(f, "oldGain", "gain");
        Obsolete_knob(f, "oldOffsetX", "knob offset.x $value");
        Obsolete_knob(f, "oldNote", "message \"Saved with an older version\"");
        Obsolete_knob(f, "unused", nullptr);
    }

    int knob_changed(Knob* k) override
    {
        // Keeps bare pointers in order of arrival, repeats included; the knobs are not owned here.
        changedKnobs.push_back(k);
        return 1;
    }

    void _validate(bool) override
    {
        // An existing 8 by 4 format is looked up first, so validating again does not add a second
        // one.
        const Format* fmt = Format::findExisting(8, 4, 1.0);
        if (!fmt)
            fmt = Format::add(Format(8, 4, 1.0));
        info_ = IopInfo();
        info_.format(*fmt);
        // The box follows the two fields, so a test can make it differ from the fixed 8 by 4
        // format.
        info_.set(0, 0, width, height);
        info_.channels(Mask_RGBA);
    }

    int planeLayoutPreference() const override { return layout; }
    bool rendersInStripes() const override { return stripes; }
    // 3 does not divide the default height of 4, so the stripes cannot all be full.
    int stripeRowCount() const override { return 3; }

    void renderPlane(ImagePlane& plane) override
    {
        ++renders;
        seenPacked = plane.packed();
        // Looks at the plane before anything is written, since the fill below would hide whether
        // it arrived zeroed.
        bool zero = true;
        for (int z = 0; z < plane.nComps(); ++z)
            for (int y = plane.bounds().y(); y < plane.bounds().t(); ++y)
                for (int x = plane.bounds().x(); x < plane.bounds().r(); ++x)
                    if (plane.at(x, y, z) != 0.f)
                        zero = false;
        seenZero = zero;
        for (Channel c : plane.channels()) {
            int z = plane.chanNo(c);
            // With gain 1, pixel (2, 3) holds 302 + c. The channel's own number is added, not its
            // position z in the plane, so a mix-up of the two shows in the values.
            for (int y = plane.bounds().y(); y < plane.bounds().t(); ++y)
                for (int x = plane.bounds().x(); x < plane.bounds().r(); ++x)
                    plane.writableAt(x, y, z) = gain * (x + 100.f * y) + c;
        }
    }

    float gain = 1.f;
    int count = 3;
    int mode = 0;
    bool flag = false;
    float offset[2] = {0.f, 0.f};
    std::string label = "none";
    std::set<int> views{1};
    std::vector<Knob*> changedKnobs;

    int layout = kPackedLayout;
    bool stripes = false;
    int width = 8, height = 4;
    std::atomic<int> renders{0};
    // Stripes render on several threads at once.
    std::atomic<bool> seenPacked{false}, seenZero{false};
};

// Passes input 0 through and adds one metadata key.
class MetaAdd : public NoIop {
public:
    explicit MetaAdd(Node* node) : NoIop(node) {}
    const char* Class() const override { return "TestMetaAdd"; }
    void knobs(Knob_Callback f) override { Int_knob(f, &cameras, "cameras"); }
    const MetaData::Bundle& _fetchMetaData(const char* key) override
    {
        // Copies the input's bundle before adding the key, which leaves the original as it was.
        // The copy has to be a member because a reference to it is returned; the next call
        // overwrites it.
        bundle_ = NoIop::_fetchMetaData(key);
        bundle_.setData("vr/rig/numberOfCameras", cameras);
        return bundle_;
    }
    int cameras = 6;

private:
    MetaData::Bundle bundle_;
};

inline Op* buildGradient(Node* node) { return new Gradient(node); }
inline Op* buildMetaAdd(Node* node) { return new MetaAdd(node); }

} // namespace testops
