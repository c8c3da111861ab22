#pragma once
// Whole-plane operators. For each (op hash, channels, output context) the host
// renders one plane over the op's whole info box (or in stripes of
// stripeRowCount() rows when rendersInStripes()), caches it, and serves rows
// (engine) and fetchPlane (copying out sub-boxes) from it. Before rendering,
// planInputRequests lists the inputs' boxes and channels; the host requests
// them.
//
// Cached planes of every PlanarIop share one memory budget (default 2 GiB,
// environment AMBREL_PLANE_CACHE_MB, or setPlaneCacheLimit): past it the
// least recently used planes are dropped and rendered again when asked for.
//
// renderPlane gets a zero-filled plane whose layout follows
// planeLayoutPreference(): 0 packed (pixel after pixel), 1 planar (channel
// after channel). Stripes of one plane may render concurrently; two threads
// asking for the same plane wait for one render.
#include <Norv/Image/Iop.h>

#include <cstddef>
#include <memory>

namespace Norv {
namespace Image {

enum PlaneLayout : int { kPackedLayout = 0, kPlanarLayout = 1 };

void setPlaneCacheLimit(std::size_t bytes);
std::size_t planeCacheLimit();
std::size_t planeCacheBytes(); // held now by all cached planes

class PlanarI {
public:
    virtual ~PlanarI() = default;
};

class PlanarIop : public Iop, public PlanarI {
public:
    explicit PlanarIop(Node* node);
    ~PlanarIop() override;

    // Default: one request on input 0 for the same box and channels.
    virtual void planInputRequests(const Box& box, const ChannelSet& channels, int count, RequestList& requests);
    virtual void renderPlane(ImagePlane& plane) = 0;
    virtual bool rendersInStripes() const { return false; }
    virtual int stripeRowCount() const { return 256; }
    virtual int planeLayoutPreference() const { return kPackedLayout; }
    virtual PlanarI* planarInterface() { return this; }

    void _request(int x, int y, int r, int t, ChannelSet channels, int count) override;
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override;
    void fetchPlane(ImagePlane& plane) override;

    // The cached plane of these channels over the info box, rendered once as rows and
    // fetchPlane render it: a consumer that takes the whole picture reads it where it lies
    // instead of copying it out. Null when the render failed or was aborted.
    std::shared_ptr<const ImagePlane> renderedPlane(const ChannelSet& channels);

    // Number of renderPlane calls so far (tests check caching).
    int renderCount() const;
    // Drops every cached plane.
    void clearPlaneCache();

    struct Cache; // rendered planes (library detail)

protected:
    void hashChanged() override { clearPlaneCache(); }

private:
    std::shared_ptr<Cache> cache_;
};

} // namespace Image
} // namespace Norv
