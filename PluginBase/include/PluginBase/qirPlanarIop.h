#pragma once

// Planar operator bases of the suite's image operators.
//
// QirPlanarIop joins the host's whole-plane operator with the compute-device
// settings: whole planes, one request on input 0, packed planes.
//
// ResearchQirPlanarIop, the direct base of every operator, renders planes
// through the host's disk cache: a plane whose channels the cache holds is
// read back, a freshly rendered one is written. Operators override
// doRenderPlane (and diskCacheHash when their planes depend on more than the
// host hash). Exceptions escaping a render become the operator's error; an
// abort (Op::aborted, or Quennel::Base::InterruptedException from the
// render) ends it quietly.

#include <initializer_list>

#include <Norv/Image/Hash.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/PlanarIop.h>

#include "PluginBase/qirSettings.h"

namespace Quennel {
namespace AmbrelPlugins {

class QirPlanarIop : public Norv::Image::PlanarIop, public QirSettings {
public:
    explicit QirPlanarIop(Norv::Image::Node* node) : Norv::Image::PlanarIop(node) {}
    ~QirPlanarIop() override;

    // Appends exactly one request: input 0 (null when unconnected), the same
    // box, channels and count.
    void planInputRequests(const Norv::Image::Box& box, const Norv::Image::ChannelSet& channels, int count,
                           Norv::Image::RequestList& requests) override;
    void renderPlane(Norv::Image::ImagePlane&) override {}
    bool rendersInStripes() const override { return false; }
    int stripeRowCount() const override { return 256; }
    int planeLayoutPreference() const override { return Norv::Image::kPackedLayout; }
};

} // namespace AmbrelPlugins

namespace Research {

class ResearchQirPlanarIop : public AmbrelPlugins::QirPlanarIop {
public:
    explicit ResearchQirPlanarIop(Norv::Image::Node* node) : QirPlanarIop(node) {}
    ~ResearchQirPlanarIop() override;

    void renderPlane(Norv::Image::ImagePlane& plane) override;
    bool rendersInStripes() const override { return false; }
    // Planar planes: the disk cache reads only those.
    int planeLayoutPreference() const override { return Norv::Image::kPlanarLayout; }

    virtual int spanLength(int a, int b, int c, int d) const;
    // Key of the operator's cached planes; default the host hash.
    virtual Norv::Image::Hash diskCacheHash();
    // Renders a plane the cache does not hold; true when the result may be
    // cached. Default: leaves the plane as it is.
    virtual bool doRenderPlane(Norv::Image::ImagePlane& plane);

protected:
    // Fails the operator naming the first of the knobs whose value lies outside
    // its forced range: a script can carry any number, and one far beyond the
    // range makes the render run for hours or fail inside a kernel. True when
    // one was out of range.
    bool refuseKnobsOutOfRange(std::initializer_list<const char*> names);
};

} // namespace Research
} // namespace Quennel
