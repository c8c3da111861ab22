/*
 * Binds one track to a row of its operator, gives it default values, and edits that row. init
 * comes first: it points the value refs at the owner's stores for the row, so the object depends
 * on that owner from then on. Position, offset and boxes live twice: the stores hold them in the
 * output context's coordinates, the "tracks" table at full resolution, and the setters write both
 * in one go. addTableRow, resetBoxes, select and deleteTableRow work on the table and not on the
 * stores. The table is looked up again on each call, and without it an edit returns having changed
 * nothing.
 */
#include "EngineSupport.h"
#include "TrackPlacement.h"

#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>

#include <Base/qnAngles.h>

#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quennel {
namespace Research {

using Norv::Image::KnobTable;

namespace {

// Host operators go through their own virtual destructor and allocator.
std::shared_ptr<Norv::Image::Iop> makePerspective()
{
    // A null from create and an operator of another type end in the same branch below: the cast
    // gives null, and deleting a null pointer does nothing.
    Norv::Image::Op* made = Norv::Image::Op::create(SphericalToPerspectiveIop::registeredClassName());
    auto* iop = dynamic_cast<Norv::Image::Iop*>(made);
    if (!iop) {
        delete made;
        return nullptr;
    }
    return std::shared_ptr<Norv::Image::Iop>(iop, [](Norv::Image::Iop* p) { delete p; });
}

// The fov a search box gives its view: a box wider than about a tenth of
// the width asks for less than a track may have, and gets the least.
float fovForSearchBox(Norv::Image::Iop* iop, const float box[4])
{
    const float fov = fieldOfViewForBox(iop, 0, 0, box[0], box[1], box[2], box[3]);
    return std::clamp(fov, static_cast<float>(kFovMin), static_cast<float>(kFovMax));
}

// Null both when no view could be made and when it is of another type, so callers need one test
// before they write a fov.
SphericalToPerspectiveIop* asPerspective(const std::shared_ptr<Norv::Image::Iop>& p)
{
    return dynamic_cast<SphericalToPerspectiveIop*>(p.get());
}

} // namespace

// NaN compares unequal to every number, itself included, so no frame can match lastFrame until a
// real one is stored.
TrackState::TrackState() : lastFrame(std::numeric_limits<float>::quiet_NaN()) {}

// The copy keeps the same op and row and shares the perspective operator; it does not make a view
// of its own.
TrackState::TrackState(const TrackState& other) = default;

// Fields are listed by hand here, while the copy constructor picks up new ones by itself: a field
// added to the class needs its line here too if assignment is to carry it.
TrackState& TrackState::operator=(const TrackState& other)
{
    if (this == &other)
        return *this;
    handleData = other.handleData;
    path = other.path;
    enableRef = other.enableRef;
    trackRef = other.trackRef;
    offsetRef = other.offsetRef;
    searchRef = other.searchRef;
    patternRef = other.patternRef;
    errorRef = other.errorRef;
    errorRangeRef = other.errorRangeRef;
    displayFlag = other.displayFlag;
    busy = other.busy;
    lastFrame = other.lastFrame;
    keyFrames = other.keyFrames;
    regrabRequested = other.regrabRequested;
    offsetDragMode = other.offsetDragMode;
    row = other.row;
    op = other.op;
    match = other.match;
    matchWork = other.matchWork;
    txIndex = other.txIndex;
    tyIndex = other.tyIndex;
    matchScale = other.matchScale;
    searchImage = other.searchImage;
    previewOriginX = other.previewOriginX;
    previewOriginY = other.previewOriginY;
    searchPreview = other.searchPreview;
    previewValid = other.previewValid;
    previewTexture = other.previewTexture;
    patternX0 = other.patternX0;
    patternY0 = other.patternY0;
    patternW = other.patternW;
    patternH = other.patternH;
    std::copy(other.patternCentre, other.patternCentre + 2, patternCentre);
    grabScale = other.grabScale;
    patternFov = other.patternFov;
    pendingFov = other.pendingFov;
    pendingValid = other.pendingValid;
    pendingX0 = other.pendingX0;
    pendingY0 = other.pendingY0;
    pendingW = other.pendingW;
    pendingH = other.pendingH;
    pendingScale = other.pendingScale;
    pendingTx = other.pendingTx;
    pendingTy = other.pendingTy;
    std::copy(other.pendingCentre, other.pendingCentre + 2, pendingCentre);
    patternImage = other.patternImage;
    framesSinceGrab = other.framesSinceGrab;
    perspective = other.perspective; // takes the new share, then drops the old one
    matchMessage = other.matchMessage;
    return *this;
}

TrackState::~TrackState() = default;

void TrackState::init(Tracker4Iop* owner, int r) { init(owner, r, owner->input_format()); }

// Owner must not be null, as its stores and trackCount are used unchecked. It can be called again
// on the same object: the values go back to their defaults, but an existing perspective view is
// kept.
void TrackState::init(Tracker4Iop* owner, int r, const Norv::Image::Format& f)
{
    row = r;
    op = owner;
    displayFlag = false;
    busy = false;
    offsetDragMode = 0;
    regrabRequested = true;

    const int x = f.x(), y = f.y(), rr = f.r(), t = f.t();
    const int w = f.width();
    const double pa = f.pixel_aspect();

    handleData.set(this, r);
    path.setRow(r);

    // The refs must be set before the defaults below, which are written through them into the
    // owner's stores.
    enableRef.set(r, owner, &owner->enableStore);
    trackRef.set(r, owner, &owner->positionStore);
    offsetRef.set(r, owner, &owner->offsetStore);
    searchRef.set(r, owner, &owner->searchBoxStore);
    patternRef.set(r, owner, &owner->patternBoxStore);
    errorRef.set(r, owner, &owner->errorStore);
    errorRangeRef.set(r, owner, &owner->errorRangeStore);

    // Before the first object has records the count is 0: spread over at least one.
    const int n = std::max(1, owner->trackCount());
    // Tracks start evenly spaced on a circle about the image centre, the first at 225 degrees.
    // With four tracks that gives 225, 315, 45 and 135 degrees, the corners of a square.
    const double angle = Base::kTwoPi * r / n + 5.0 * Base::kPi / 4.0;
    const float radius = static_cast<float>(w) * 45.0f / 1280.0f;
    // The added 0.5 under floor rounds to the nearest whole pixel. For a format from 0 to 1920 and
    // r = 0, the radius is 67.5, so cx = floor(960 - 47.73 + 0.5) = 912.
    const double cx = std::floor((x + rr) * 0.5 + std::cos(static_cast<float>(angle)) * radius + 0.5);
    const double cy = std::floor((y + t) * 0.5 + std::sin(static_cast<float>(angle)) * radius * pa + 0.5);
    // Integer divisions: a width of 1920 gives h = 15 and s = 10 (10.5 cut down). Below a width of
    // 128 h is 0, and the pattern box is empty.
    const int h = w / 128;
    const int s = 7 * w / 1280;
    // A ref with no cell for this row yet is passed over, so init also works before the stores
    // have grown to hold the row.
    auto put = [](TrackValueRef& ref, int i, double v) {
        if (ref.valid(i))
            ref.at(i) = v;
    };
    put(enableRef, 0, 1.0);
    put(trackRef, 0, cx);
    put(trackRef, 1, cy);
    put(patternRef, 0, -h);
    put(patternRef, 1, -h * pa);
    put(patternRef, 2, h);
    put(patternRef, 3, h * pa);
    put(searchRef, 0, -s);
    put(searchRef, 1, -s * pa);
    put(searchRef, 2, s);
    put(searchRef, 3, s * pa);
    put(offsetRef, 0, 0.0);
    put(offsetRef, 1, 0.0);
    put(errorRef, 0, 0.0);
    // The range starts inside out, minimum 1 and maximum 0, so that the first error narrows both
    // ends: 0.2 gives min(0.2, 1) = 0.2 and max(0.2, 0) = 0.2.
    put(errorRangeRef, 0, 1.0);
    put(errorRangeRef, 1, 0.0);

    grabScale = 1.0f;
    matchScale = 1.0f;

    // The owner and row have to be known before the key frames can be read for them.
    keyFrames.setOwner(owner, r);
    keyFrames.syncWithTable();

    if (!perspective)
        perspective = makePerspective();
}

// Takes over only what matching needs: warp, search levels, committed and pending pattern,
// previews and scales. Row, op, the value refs and the key frames stay, so this object still reads
// and writes its own row.
void TrackState::copyTrackingState(const TrackState& o)
{
    if (this == &o)
        return;
    match = o.match;
    matchWork = o.matchWork;
    txIndex = o.txIndex;
    tyIndex = o.tyIndex;
    matchScale = o.matchScale;
    searchImage = o.searchImage;
    previewOriginX = o.previewOriginX;
    previewOriginY = o.previewOriginY;
    searchPreview = o.searchPreview;
    previewValid = o.previewValid;
    patternX0 = o.patternX0;
    patternY0 = o.patternY0;
    patternW = o.patternW;
    patternH = o.patternH;
    std::copy(o.patternCentre, o.patternCentre + 2, patternCentre);
    grabScale = o.grabScale;
    patternFov = o.patternFov;
    pendingFov = o.pendingFov;
    pendingValid = o.pendingValid;
    pendingX0 = o.pendingX0;
    pendingY0 = o.pendingY0;
    pendingW = o.pendingW;
    pendingH = o.pendingH;
    pendingScale = o.pendingScale;
    pendingTx = o.pendingTx;
    pendingTy = o.pendingTy;
    std::copy(o.pendingCentre, o.pendingCentre + 2, pendingCentre);
    patternImage = o.patternImage;
    framesSinceGrab = o.framesSinceGrab;
}

// Puts both boxes back to their default size around the track point, in the table only. Requires
// op to be set, since the format is read before any check.
void TrackState::resetBoxes()
{
    const Norv::Image::Format& f = op->input_format();
    // The floor of 640 keeps the boxes usable on small images: h is never below 10 nor s below 7.
    // A width of 1920 gives h = 30 and s = 21.
    const int w = std::max(f.width(), 640);
    const double pa = f.pixel_aspect();
    const int h = w >> 6;
    const int s = 7 * w / 640;
    KnobTable* table = getTracksTable(op);
    if (!table)
        return;
    // Early returns come before beginChanges, here and in the setters, so each begin meets its
    // endChanges.
    table->beginChanges();
    const float pattern[4] = {static_cast<float>(-h), static_cast<float>(-h * pa), static_cast<float>(h),
                              static_cast<float>(h * pa)};
    const float search[4] = {static_cast<float>(-s), static_cast<float>(-s * pa), static_cast<float>(s),
                             static_cast<float>(s * pa)};
    for (int c = 0; c < 4; ++c) {
        table->setValue(row, kColPatternX + c, pattern[c]);
        table->setValue(row, kColSearchX + c, search[c]);
    }
    // The fov is derived from the search box, so it has to be written whenever that box changes;
    // setSearchBox does the same.
    if (asPerspective(perspective))
        table->setValue(row, kColFov, fovForSearchBox(op, search));
    table->endChanges(true);
    op->handleMouseRelease();
}

// Only marks the search preview as stale. The committed and the pending pattern stay as they are,
// and the result is true in every case.
bool TrackState::clearGrabbedPattern()
{
    previewValid = false;
    return true;
}

void TrackState::addTableRow()
{
    if (!op)
        return;
    const std::string trackName = op->uniqueTrackName("track ");
    Norv::Image::Op* input = op->input(0);
    // The box sizes and the fallback position come from the input's format, so an input not yet
    // valid is validated before it is read.
    if (input && !input->valid())
        input->validate(true);
    const Norv::Image::Format& f = op->input_format();
    const long w = std::max(f.width(), 640);
    const double a = f.pixel_aspect();
    const long p = w / 64;
    const long s = w * 7 / 640;

    KnobTable* table = getTracksTable(op);
    if (!table)
        return;
    table->addRow(row);
    // Animation is cleared before the value is set, here and for the other animated columns below,
    // so that old keys do not stand beside the new constant.
    table->clearAnimation(row, kColEnable);
    table->setValueNow(row, kColEnable, 1.0);

    SphericalToPerspectiveIop* view = asPerspective(perspective);

    double x, y;
    Norv::Image::ViewerContext* viewer = Norv::Image::activeViewerContext();
    if (viewer) {
        // The image point at the viewer's centre, at full resolution.
        Norv::Image::Matrix4 m = viewer->projectionMatrix() * viewer->modelViewMatrix();
        op->uiContext().to_proxy(m);
        const Norv::Image::Matrix4 inv = m.inverse();
        // Column 3 of the inverse is where the origin of clip space, the middle of the view, lands
        // in the image; it is homogeneous, so 1920 over 2 means x = 960.
        x = inv(0, 3) / inv(3, 3);
        y = inv(1, 3) / inv(3, 3);
    } else {
        const Norv::Image::Format& inF = op->input_format();
        x = inF.width() / 2;
        y = inF.height() / 2;
    }
    table->clearAnimation(row, kColTrackX);
    table->clearAnimation(row, kColTrackY);
    table->setValueNow(row, kColTrackX, x);
    table->setValueNow(row, kColTrackY, y);
    double lon = 0, lat = 0;
    // Longitude and latitude are a second form of the same point and are written along with x and
    // y, so that the two agree.
    pixelToLatLong(op, x, y, lon, lat);
    table->clearAnimation(row, kColLongitude);
    table->clearAnimation(row, kColLatitude);
    table->setValueNow(row, kColLongitude, lon);
    table->setValueNow(row, kColLatitude, lat);

    table->clearAnimation(row, kColOffsetX);
    table->clearAnimation(row, kColOffsetY);
    table->setValueNow(row, kColOffsetX, 0.0);
    table->setValueNow(row, kColOffsetY, 0.0);

    // Only the first row starts with the pan and tilt roles; roll is left for the user to turn on.
    table->setBool(row, kColPan, row == 0);
    table->setBool(row, kColTilt, row == 0);
    table->setBool(row, kColRoll, false);

    table->clearAnimation(row, kColError);
    table->setValueNow(row, kColError, 0.0);
    // Inside out as in init, so the first keyed error sets both ends.
    table->setValue(row, kColErrorMin, 1.0f);
    table->setValue(row, kColErrorMax, 0.0f);

    const float pf = static_cast<float>(p), sf = static_cast<float>(s);
    const float pa = static_cast<float>(p * a), sa = static_cast<float>(s * a);
    const float pattern[4] = {-pf, -pa, pf, pa};
    const float search[4] = {-sf, -sa, sf, sa};
    for (int c = 0; c < 4; ++c) {
        table->setValue(row, kColPatternX + c, pattern[c]);
        table->setValue(row, kColSearchX + c, search[c]);
    }
    if (view)
        table->setValue(row, kColFov, fovForSearchBox(op->iop(0), search));
    table->setBool(row, kColEnable, true);
    table->setText(row, kColName, trackName);
    keyFrames.writeKeysToTable();
}

namespace {

// The setters' guard: an owner with its table and a row below trackCount.
KnobTable* setterTable(const TrackState& t)
{
    if (!t.op)
        return nullptr;
    KnobTable* table = getTracksTable(t.op);
    if (!table || t.row < 0 || t.row >= t.op->trackCount())
        return nullptr;
    return table;
}

// Cells the store does not have are skipped without a word; the table still gets its value.
// Callers pass i from 0 to 3.
void putStore(TrackValueStore& store, int row, int i, double v)
{
    if (i < static_cast<int>(store.size()) && row >= 0 && row < static_cast<int>(store[i].size()))
        store[i][row] = v;
}

} // namespace

// x and y are in the output context's coordinates. The store takes them as they are, and the table
// gets them with translation and scale undone: at scale 0.5 and no translation, x = 100 is keyed
// as 200.
void TrackState::setPosition(float x, float y)
{
    KnobTable* table = setterTable(*this);
    if (!table)
        return;
    table->beginChanges();
    putStore(op->positionStore, row, 0, x);
    putStore(op->positionStore, row, 1, y);
    const Norv::Image::OutputContext& ctx = op->outputContext();
    const float xf = (x - ctx.translateX()) / ctx.scaleX();
    const float yf = (y - ctx.translateY()) / ctx.scaleY();
    writeTrackPoint(table, op, row, xf, yf);
    table->endChanges(true);
}

void TrackState::dragPosition(float x, float y)
{
    // Every action checks the cells against the image, so a cell past an edge would refuse
    // them all.
    if (op)
        ontoLatLongInViewer(dynamic_cast<Norv::Image::Iop*>(op->input(0)), op->outputContext(), x, y);
    // Without an op the step above is skipped, and setPosition returns at its own guard.
    setPosition(x, y);
}

void TrackState::setOffset(float x, float y)
{
    KnobTable* table = setterTable(*this);
    if (!table)
        return;
    table->beginChanges();
    putStore(op->offsetStore, row, 0, x);
    putStore(op->offsetStore, row, 1, y);
    const Norv::Image::OutputContext& ctx = op->outputContext();
    table->setValueNow(row, kColOffsetX, (x - ctx.translateX()) / ctx.scaleX());
    table->setValueNow(row, kColOffsetY, (y - ctx.translateY()) / ctx.scaleY());
    table->endChanges(true);
}

namespace {

void fullResolutionBox(const Norv::Image::OutputContext& ctx, const float in[4], float out[4])
{
    out[0] = (in[0] - ctx.translateX()) / ctx.scaleX();
    out[1] = (in[1] - ctx.translateY()) / ctx.scaleY();
    out[2] = (in[2] - ctx.translateX()) / ctx.scaleX();
    out[3] = (in[3] - ctx.translateY()) / ctx.scaleY();
}

} // namespace

void TrackState::setPatternBox(float x, float y, float r, float t)
{
    KnobTable* table = setterTable(*this);
    if (!table)
        return;
    table->beginChanges();
    const float box[4] = {x, y, r, t};
    float full[4];
    fullResolutionBox(op->outputContext(), box, full);
    for (int c = 0; c < 4; ++c) {
        putStore(op->patternBoxStore, row, c, box[c]);
        table->setValue(row, kColPatternX + c, full[c]);
    }
    table->endChanges(true);
}

void TrackState::setSearchBox(float x, float y, float r, float t)
{
    KnobTable* table = setterTable(*this);
    if (!table)
        return;
    table->beginChanges();
    const float box[4] = {x, y, r, t};
    float full[4];
    fullResolutionBox(op->outputContext(), box, full);
    for (int c = 0; c < 4; ++c) {
        putStore(op->searchBoxStore, row, c, box[c]);
        table->setValue(row, kColSearchX + c, full[c]);
    }
    // Uses the full-resolution box, as the table does, so the fov does not change with the proxy
    // scale.
    if (asPerspective(perspective))
        table->setValue(row, kColFov, fovForSearchBox(op, full));
    table->endChanges(true);
}

// The row is checked against the table's own row count, not trackCount as in the setters. False
// means nothing was deleted.
bool TrackState::deleteTableRow()
{
    KnobTable* table = op ? getTracksTable(op) : nullptr;
    if (!table || row < 0 || row >= table->rowCount())
        return false;
    table->deleteRows({row});
    table->deleteRowsDone();
    return true;
}

void TrackState::select()
{
    Tracker4Iop* first = op ? op->firstTracker() : nullptr;
    KnobTable* table = op ? getTracksTable(op) : nullptr;
    if (!first || !table || row < 0 || row >= table->rowCount())
        return;
    table->selectRows({row});
    // The flag goes on the first operator's record for this row, which may be another object than
    // this one. A record list shorter than the table leaves it unset; a negative row was turned
    // away above.
    if (row < static_cast<int>(first->trackRecords.size()))
        first->trackRecords[row].displayFlag = true;
}

// An empty string stands for a missing op, table or row as well as for a row without a name.
std::string TrackState::name() const
{
    KnobTable* table = op ? getTracksTable(op) : nullptr;
    if (!table || row < 0 || row >= table->rowCount())
        return std::string();
    return table->getText(row, kColName);
}

// The mask has 1 for pan, 2 for tilt and 4 for roll, and one shared bit is enough: mask 3 is true
// for a row with tilt alone (2 & 3 = 2), while mask 0 is false for any row.
bool TrackState::usesRotationRole(int mask) const
{
    KnobTable* table = op ? getTracksTable(op) : nullptr;
    if (!table)
        return false;
    int roles = 0;
    if (table->getBool(row, kColPan))
        roles |= 1;
    if (table->getBool(row, kColTilt))
        roles |= 2;
    if (table->getBool(row, kColRoll))
        roles |= 4;
    return (roles & mask) != 0;
}

} // namespace Research
} // namespace Quennel
