/*
 * Drives an image operator from validation to pixels. Validation fills info_ with the box, format
 * and channels; request() gathers the wanted area and passes it upstream; get() then yields one
 * row and fetchPlane() a whole plane by calling get() per row. engine() is reached through get(),
 * which trims the span and channels to what info_ offers and zeroes the rest. A black source and a
 * pass-through operator are built on the same path.
 */
#include <Norv/Image/Description.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/NoIop.h>
#include <Norv/Image/Row.h>

#include "OpUse.h"
#include "SampleCache.h"
#include "RenderThreads.h"

#include <algorithm>
#include <exception>

namespace Norv {
namespace Image {

namespace {

void zeroRow(Row& row, const ChannelSet& channels, int x, int r)
{
    if (r <= x)
        return;
    for (Channel c : channels)
        if (float* d = row.writable(c))
            std::fill(d + x, d + r, 0.f);
}

Op* buildBlack(Node* node) { return new Black(node); }
const Description blackDescription("Black", buildBlack, __DATE__);

} // namespace

Iop::Iop(Node* node) : Op(node), sampleCache_(std::make_unique<SampleCache>()) {}
Iop::~Iop() = default;

Iop* Iop::iop(int flatInput) const { return dynamic_cast<Iop*>(input(flatInput)); }

const Format& Iop::input_format() const
{
    Iop* in = iop(0);
    if (!in)
        return Format::None;
    in->validate(false);
    return in->format();
}

void Iop::_validate(bool) { copy_info(0); }

void Iop::copy_info(int input)
{
    Iop* in = iop(input);
    if (!in) {
        info_ = IopInfo();
    } else {
        in->validate(true);
        info_ = in->info_;
    }
    // Comes last because info_ was just replaced as a whole, which would drop the operator's own
    // output channels.
    info_.turn_on(outChannels_);
}

void Iop::merge_info(int input)
{
    Iop* in = iop(input);
    if (!in)
        return;
    in->validate(true);
    info_.merge(in->info_);
    info_.turn_on(in->info_.channels());
}

void Iop::set_out_channels(const ChannelSet& c)
{
    outChannels_ = c;
    info_.turn_on(c);
}

void Iop::request(int x, int y, int r, int t, const ChannelSet& channels, int count)
{
    OpUse use(this);
    if (!valid())
        validate(true);
    // Requests add up until forget_request(): the boxes merge into one, and two requests with
    // count 1 leave requestCount_ at 2.
    requested_.merge(Box(x, y, r, t));
    requestedChannels_ += channels;
    requestCount_ += count;
    _request(x, y, r, t, channels, count);
}

void Iop::_request(int x, int y, int r, int t, ChannelSet channels, int count)
{
    // The input is asked for the same area and channels, so an operator that reads neighbouring
    // pixels has to override this and ask for more.
    if (Iop* in = iop(0))
        in->request(x, y, r, t, channels, count);
}

void Iop::forget_request()
{
    requested_ = Box();
    requestedChannels_.clear();
    requestCount_ = 0;
}

void Iop::engine(int, int x, int r, ChannelSet channels, Row& row) { zeroRow(row, channels, x, r); }

void Iop::get(int y, int x, int r, const ChannelSet& channels, Row& row)
{
    OpUse use(this);
    if (!valid())
        validate(true);
    ChannelSet have = channels;
    have.intersect(info_.channels());
    // Usually every channel asked for is here: no set of missing ones to walk.
    if (channels.all() || have != channels) {
        ChannelSet missing = channels;
        missing -= have;
        zeroRow(row, missing, x, r);
    }
    // For a span 0 to 100 and a box 10 to 60, engine() gets 10 to 60 while 0 to 10 and 60 to 100
    // are zeroed here.
    int cx = std::max(x, info_.x()), cr = std::min(r, info_.r());
    // A row above or below the box, or a span or channel set with nothing in common, is zeroed
    // without calling engine().
    if (y < info_.y() || y >= info_.t() || cr <= cx || have.empty()) {
        zeroRow(row, have, x, r);
        return;
    }
    zeroRow(row, have, x, cx);
    zeroRow(row, have, cr, r);
    engine(y, cx, cr, have, row);
}

void Iop::fetchPlane(ImagePlane& plane)
{
    OpUse use(this);
    validate(true); // a plane is a render: catch upstream changes
    plane.fillZero();
    // Rows are fetched only where the plane and the operator's box meet; the rest keeps the zeros
    // from fillZero().
    Box inside = Box::intersection(plane.bounds(), info_);
    ChannelSet have = plane.channels();
    have.intersect(info_.channels());
    if (inside.is_empty() || have.empty())
        return;
    // An exception that arrives here becomes an error on the operator instead of leaving the
    // render, and rows not yet written stay zero.
    try {
        fetchRows(plane, inside, have);
    } catch (const std::exception& e) {
        error("%s", e.what());
    } catch (...) {
        error("%s", "Unexpected exception while rendering");
    }
}

void Iop::fetchRows(ImagePlane& plane, const Box& inside, const ChannelSet& have)
{
    // fillZero() has already made the buffer, and a row index writes its own line of the plane, so
    // the rows can run in parallel without a lock.
    parallelRange(
        inside.y(), inside.t(),
        [&](int y) {
            Row row(inside.x(), inside.r());
            get(y, inside.x(), inside.r(), have, row);
            float* d = plane.writableData();
            const Box& b = plane.bounds();
            for (Channel c : have) {
                int z = plane.chanNo(c);
                if (z < 0)
                    continue;
                const float* s = row[c];
                float* line = d + (y - b.y()) * plane.rowStride() + z * plane.chanStride();
                for (int x = inside.x(); x < inside.r(); ++x)
                    line[(x - b.x()) * plane.colStride()] = s[x];
            }
        },
        [this] { return aborted(); });
}

void Iop::at(int x, int y, Pixel& out)
{
    if (!valid())
        validate(true);
    // An empty channel set in the pixel asks for all the operator's channels.
    ChannelSet want = out.channels.empty() ? info_.channels() : out.channels;
    for (Channel c : want)
        out.chan[c] = 0.f;
    if (info_.is_empty())
        return;
    // A position outside the box takes the value of the clamped pixel, whereas get() gives zero
    // there.
    int cx = info_.clampx(x), cy = info_.clampy(y);
    Row row(cx, cx + 1);
    get(cy, cx, cx + 1, want, row);
    for (Channel c : want)
        out.chan[c] = row[c][cx];
}

float Iop::at(int x, int y, Channel c)
{
    Pixel p;
    p.channels = ChannelSet(c);
    at(x, y, p);
    return p.chan[c];
}

void Iop::in_channels(int, ChannelSet&) const {}

Black::Black(Node* node) : Iop(node) {}

void Black::_validate(bool)
{
    info_ = IopInfo();
    const Format* f = Format::findExisting(2048, 1024, 1.0);
    if (f) {
        info_.format(*f);
        info_.full_size_format(*f);
    }
    // One pixel is enough, since get() zeroes everything outside the box.
    info_.set(0, 0, 1, 1);
    info_.channels(Mask_RGBA);
}

void NoIop::_validate(bool) { copy_info(0); }

void NoIop::engine(int y, int x, int r, ChannelSet channels, Row& row)
{
    if (Iop* in = iop(0))
        in->get(y, x, r, channels, row);
    else
        Iop::engine(y, x, r, channels, row);
}

void NoIop::fetchPlane(ImagePlane& plane)
{
    OpUse use(this);
    validate(true);
    // The input fills the plane itself, which skips the row loop here and lets the input's own
    // fetchPlane() override take effect.
    if (Iop* in = iop(0))
        in->fetchPlane(plane);
    else
        Iop::fetchPlane(plane);
}

} // namespace Image
} // namespace Norv
