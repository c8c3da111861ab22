/*
 * Manages the track rows of a tracking operator, the input frames it needs for key frame previews,
 * its hash and its render rotation. Operators share state through the one firstTracker returns:
 * selection, busy flags, key frames, the preview lock and the key frame list hash are read from
 * there. split_input builds the list of key frames and records its hash, inputContext turns an
 * input number back into a frame, and readKeyFramePreviews loads images only while that hash still
 * matches. A busy track holds back previews, message clearing and part of the hash.
 */
#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/Tracker4Iop.h>
#include <Tracker/ZoomWindow.h>

#include "FirstOp.h"

#include <PluginBase/qirKernelRegistration.h>

#include <Base/qnAngles.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Node.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

Tracker4Iop::Tracker4Iop(NI::Node* node)
    : ResearchQirPlanarIop(node), channels(NI::Mask_RGB), enableStore(1), positionStore(2), offsetStore(2),
      latLongStore(2), patternBoxStore(4), searchBoxStore(4), errorStore(1), errorRangeStore(2)
{
    adjustingRows.setOperator(this);
    registerPrecompiledKernels();
}

Tracker4Iop::~Tracker4Iop() = default;

const std::string& Tracker4Iop::registeredClassName()
{
    // Built once, on the first call, as "S_Tracker1_0"; the returned reference stays valid because
    // the string is static.
    static const std::string name = std::string("S") + "_" + "Tracker" + "1" + "_" + "0";
    return name;
}

const std::string& Tracker4Iop::versionString()
{
    static const std::string version = std::string("S_Tracker") + " " + "1" + "." + "0" + "v2";
    return version;
}

const std::string& Tracker4Iop::helpTextString()
{
    static const std::string help =
        "<h3>" + versionString() + "</h3>" +
        "Pattern tracking in lat-long space<p>+ Activate individual trackers by clicking on 'Enable'. (Disabled "
        "trackers are not affected by any of the control buttons.)<br/>+ Place the tracker by dragging the center "
        "'track' point and putting it on the image you want to track.<br/>+ Resize the inner pattern box to surround "
        "the image to search for.<br/>+ Resize the outer search area box to be the locations it looks for the "
        "pattern. The search areas should be slightly larger then the pattern might move in a single frame. The size "
        "of the search area will have an impact on the speed of the track.<br/>+ Use ctrl+drag the corners and edges "
        "to make the boxes not be centered.<br/>+ To enable 'offset' tracking, ctrl+drag the tracker to a new "
        "position.</p>Once the track is complete you can use the S_Tracker node to transform an image by changing "
        "the type from \"none\" in the Transform tab.</p>";
    return help;
}

NI::Op* buildTracker(NI::Node* node) { return new Tracker4Iop(node); }

NI::Knob* getTracksKnob(const NI::Op* op) { return op ? op->knob("tracks") : nullptr; }

NI::KnobTable* getTracksTable(const NI::Op* op)
{
    NI::Knob* k = getTracksKnob(op);
    return k ? k->table() : nullptr;
}

// Gives null when there is no first operator or it is of another type, so callers test the result
// before using the shared state.
Tracker4Iop* Tracker4Iop::firstTracker() const { return dynamic_cast<Tracker4Iop*>(firstOperatorOf(this)); }

// Takes the shorter of the two record lists, because callers use one index for both this
// operator's records and the first operator's. With 5 rows here and 3 there, only rows 0 to 2 are
// visited.
int Tracker4Iop::trackCount() const
{
    const Tracker4Iop* first = firstTracker();
    const int own = static_cast<int>(trackRecords.size());
    return first ? std::min(own, static_cast<int>(first->trackRecords.size())) : own;
}

std::vector<int> Tracker4Iop::selectedTracks() const
{
    std::vector<int> rows;
    const Tracker4Iop* first = firstTracker();
    if (!first)
        return rows;
    const int n = trackCount();
    for (int r = 0; r < n; ++r)
        if (first->trackRecords[r].displayFlag)
            rows.push_back(r);
    return rows;
}

// Finds the highest number that follows the prefix in the name column and adds one: with "track2"
// and "track7" the prefix "track" yields "track8". The prefix may sit anywhere in a name. Without
// a table the result ends in "XX" instead of a number.
std::string Tracker4Iop::uniqueTrackName(const std::string& prefix) const
{
    NI::KnobTable* table = getTracksTable(this);
    if (!table)
        return prefix + "XX";
    long largest = 0;
    const int n = std::min(trackCount(), table->rowCount());
    for (int r = 0; r < n; ++r) {
        const std::string name = table->getText(r, kColName);
        const auto at = name.find(prefix);
        if (at == std::string::npos)
            continue;
        const char* start = name.c_str() + at + prefix.size();
        char* end = nullptr;
        long number = std::strtol(start, &end, 10);
        // strtol leaves end at start when no digits follow; -1 then cannot raise the maximum,
        // which starts at 0, so the first name gets number 1.
        if (end == start)
            number = -1;
        largest = std::max(largest, number);
    }
    return prefix + std::to_string(largest + 1);
}

// Brings the value stores, this operator's records and the first operator's records to one length.
// A negative count is treated as 0, and an unchanged length returns early without calling init
// again.
void Tracker4Iop::resizeTracks(int count)
{
    if (count < 0)
        count = 0;
    if (static_cast<int>(trackRecords.size()) == count)
        return;
    const int n = static_cast<int>(trackRecords.size());
    // A store has one vector per component and one value per row, so growing adds zero values at
    // the end and shrinking drops the last rows.
    for (TrackValueStore* store : {&enableStore, &positionStore, &offsetStore, &latLongStore, &patternBoxStore,
                                   &searchBoxStore, &errorStore, &errorRangeStore})
        for (std::vector<double>& component : *store)
            component.resize(count, 0.0);
    const std::vector<TrackState> snapshot = trackRecords;
    trackRecords.resize(count, TrackState());
    Tracker4Iop* first = firstTracker();
    // The first operator is resized before the input format is requested below, since splitting
    // the input reads the key frames from its records.
    if (first && first != this)
        first->resizeTracks(count);
    for (int i = 0; i < std::min(n, count); ++i)
        trackRecords[i] = snapshot[i];
    // Asking for the input splits it over the key frames of every row: once
    // for all rows, or loading a long table would take the square of its rows.
    const NI::Format format = input_format();
    for (int i = 0; i < count; ++i)
        trackRecords[i].init(this, i, format);
}

void Tracker4Iop::_validate(bool for_real)
{
    ResearchQirPlanarIop::_validate(for_real);
    // Inputs are validated before copy_info, which takes its information from input 0.
    for (int i = 0; i < inputs(); ++i)
        if (NI::Op* in = input(i))
            in->validate(for_real);
    copy_info(0);
}

void Tracker4Iop::setOutputContext(const NI::OutputContext& ctx)
{
    Op::setOutputContext(ctx);
    Tracker4Iop* first = firstTracker();
    if (!first)
        return;
    const float f = static_cast<float>(ctx.frame());
    for (int i = 0; i < trackCount(); ++i) {
        TrackState& master = first->trackRecords[i];
        // lastFrame lives in the shared record, so a repeated call for the same frame clears
        // nothing. A busy track keeps its message while the frame moves.
        if (!master.busy && master.lastFrame != f) {
            trackRecords[i].matchMessage.clear();
            trackRecords[i].markChangedInFirstOp();
        }
        // Updated for busy tracks too, so that the frame on which tracking stops does not count as
        // a new one afterwards.
        master.lastFrame = f;
    }
}

// While any track is busy the hash covers only input 0 and the output context, so edits to the
// transform, filter or angles do not change it until tracking ends.
void Tracker4Iop::append(NI::Hash& h)
{
    NI::Op* in = input(0);
    h.setValue(in ? in->hash().value() : 0);
    outputContext().append(h);
    if (const Tracker4Iop* first = firstTracker()) {
        const int n = trackCount();
        for (int i = 0; i < n; ++i)
            if (first->trackRecords[i].busy)
                return;
    }
    h.append(transform);
    h.append(filter);
    for (const float* values : {rotate_angle_input, rotate_angle_output, pan_tilt_roll})
        for (int i = 0; i < 3; ++i)
            h.append(values[i]);
}

// Groups key frames by frame number, each entry being a pair of row and key index. If row 0 has
// keys at 10 and 20 and row 2 has one at 20, frame 10 holds (0,0) and frame 20 holds (0,1) and
// (2,0). Returns false only when there is no first operator; an empty list still counts as
// success.
bool Tracker4Iop::buildTrackAndKeyFrameList(TrackAndKeyFrameList& list) const
{
    list.clear();
    const Tracker4Iop* first = firstTracker();
    if (!first)
        return false;
    const int n = trackCount();
    auto addKeys = [&list](const TrackState& record, int row) {
        const KeyFrameStore& store = record.keyFrames;
        for (int k = 0; k < store.keyFrameCount(); ++k)
            list[store.keyFrameRecord(k).frame].emplace_back(row, k);
    };
    for (int j = 0; j < n; ++j)
        if (first->trackRecords[j].busy)
            addKeys(first->trackRecords[j], j);
    // Busy rows were added above whether selected or not; skipping them here keeps a row from
    // being listed twice.
    for (int j : selectedTracks())
        if (!first->trackRecords[j].busy)
            addKeys(first->trackRecords[j], j);
    return true;
}

std::uint64_t Tracker4Iop::trackAndKeyFrameListHash(const TrackAndKeyFrameList& list)
{
    NI::Hash h(~std::uint64_t(0));
    h.append(static_cast<int>(list.size()));
    for (const auto& group : list) {
        h.append(static_cast<int>(group.second.size()));
        for (const auto& pair : group.second) {
            h.append(pair.first);
            h.append(pair.second);
        }
    }
    return h.value();
}

// Input 0 is split into one copy for the current context plus one for each distinct key frame, so
// two frames give 3. Other inputs are not split.
int Tracker4Iop::split_input(int input) const
{
    if (input > 0)
        return 1;
    TrackAndKeyFrameList list;
    if (!buildTrackAndKeyFrameList(list))
        return 1;
    // firstTracker cannot be null here, because the list was built. The hash stored now is what
    // inputContext and readKeyFramePreviews later compare with.
    firstTracker()->keyFrameListHash = trackAndKeyFrameListHash(list);
    return static_cast<int>(list.size()) + 1;
}

// Copy 0 keeps the operator's own context, and copy n takes the frame of group n - 1. If the
// rebuilt list has another hash than the one split_input stored, or fewer than n groups, the
// number no longer points to a known group and the own context is used.
const NI::OutputContext& Tracker4Iop::inputContext(int input, int n, NI::OutputContext& out) const
{
    out = outputContext();
    if (input != 0 || n < 1)
        return out;
    TrackAndKeyFrameList list;
    if (!buildTrackAndKeyFrameList(list))
        return out;
    if (trackAndKeyFrameListHash(list) != firstTracker()->keyFrameListHash || static_cast<int>(list.size()) < n)
        return out;
    auto it = list.begin();
    std::advance(it, n - 1);
    out.setFrame(it->first);
    return out;
}

int Tracker4Iop::doPreValidate(NI::ViewerContext* ctx, NI::PreValidateContext* pre)
{
    if (const int r = Op::doPreValidate(ctx, pre))
        return r;
    Tracker4Iop* first = firstTracker();
    if (!first)
        return 0;
    const int n = trackCount();
    for (int i = 0; i < n; ++i)
        if (first->trackRecords[i].busy)
            return 0;
    // A try, not a wait: if another caller holds the lock, this pass skips the previews. Every
    // path after this point must reach the unlock below.
    if (!first->previewLock.trylock())
        return 0;
    // Previews are read again only after the tree version moves. With keyframe_display at 3 the
    // version is not recorded either, so a change made meanwhile is still picked up once another
    // setting is chosen.
    if (keyframe_display != 3 && treeVersion() != previewTreeVersion) {
        readKeyFramePreviews(false);
        previewTreeVersion = treeVersion();
    }
    // The zoom window follows its one selected track.
    if (auto* zoom = dynamic_cast<ZoomWindow_Knob*>(first->zoom_window)) {
        const std::vector<int> selected = selectedTracks();
        if (selected.size() == 1 && zoom->isShown(nullptr, this))
            trackRecords[selected[0]].updateZoomWindow(false);
    }
    first->previewLock.unlock();
    return 0;
}

void Tracker4Iop::readKeyFramePreviews(bool allowWhileBusy)
{
    Tracker4Iop* first = firstTracker();
    if (!first)
        return;
    TrackAndKeyFrameList list;
    if (!buildTrackAndKeyFrameList(list))
        return;
    // The selection or the keys changed since the host last split input 0:
    // asking for its inputs splits it again for this list, so that a key
    // track right after loading a script reads its keys.
    if (trackAndKeyFrameListHash(list) != first->keyFrameListHash)
        inputs();
    // If the hash still differs after the new split, the copies of input 0 do not belong to this
    // list, so nothing is read.
    if (trackAndKeyFrameListHash(list) != first->keyFrameListHash)
        return;
    int count = 0;
    for (const auto& group : list)
        count += static_cast<int>(group.second.size());
    progressMessage("%s", "Reading keyframe previews...");
    int c = 0;
    for (const auto& group : list)
        for (const auto& pair : group.second) {
            progressFraction(count > 0 ? static_cast<double>(c) / count : 0.0);
            ++c;
            // The pair was collected earlier, so row and key are checked against the current sizes
            // before use.
            const int row = pair.first, key = pair.second;
            if (row < 0 || row >= static_cast<int>(first->trackRecords.size()))
                continue;
            KeyFrameStore& store = first->trackRecords[row].keyFrames;
            if (key < 0 || key >= store.keyFrameCount())
                continue;
            try {
                store.readKeyFrameImages(key, this, list, allowWhileBusy);
            } catch (const std::string&) {
                // That key keeps its previous images.
            }
        }
}

// Ignores the requested box and channels and asks each image input for its full box and all its
// channels. Validation comes first because info() is read right after it.
void Tracker4Iop::planInputRequests(const NI::Box&, const NI::ChannelSet&, int count, NI::RequestList& requests)
{
    for (int i = 0; i < inputs(); ++i) {
        auto* in = dynamic_cast<NI::Iop*>(input(i));
        if (!in)
            continue;
        in->validate(true);
        requests.emplace_back(in, in->info().box(), in->info().channels(), count);
    }
}

// Builds the rotation from pan, tilt and roll in degrees and returns its inverse. An angle of 90
// becomes about 1.5708 radians; tilt enters with its sign reversed, and the order of the three
// calls matters because rotations do not commute.
NI::Quaternion Tracker4Iop::renderRotation() const
{
    const float k = static_cast<float>(Base::kPi / 180.0);
    NI::Matrix4 m;
    m.rotateZ(pan_tilt_roll[2] * k);
    m.rotateX(-pan_tilt_roll[1] * k);
    m.rotateY(pan_tilt_roll[0] * k);
    const NI::Quaternion q(m);
    const double n2 = q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z;
    // The inverse of a quaternion is its conjugate over its squared length; dividing by n2 keeps
    // this right even when rounding leaves q slightly off unit length.
    return NI::Quaternion(q.w / n2, -q.x / n2, -q.y / n2, -q.z / n2);
}

} // namespace Research
} // namespace Quennel
