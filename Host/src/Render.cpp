#include "ambrel/Render.h"

#include "ambrel/BuiltinNodes.h"
#include "ambrel/FramePattern.h"
#include "ambrel/UiHooks.h"
#include "files/FileNames.h"

#include <Norv/Image/HostServices.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Memory.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/PlanarIop.h>
#include <Norv/Image/RenderScene.h>
#include <Norv/Image/Row.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>
#include <unordered_map>

namespace Ambrel {

using namespace Norv::Image;

namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "interruptRenders must be safe in a signal handler");
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "noteInterruptSignal must be safe in a signal handler");
std::atomic<bool> graceHeld{false};

std::string nodeLabel(const Op& op)
{
    const std::string name = op.node_name();
    return name.empty() ? std::string(op.Class()) : name;
}

// The nearest op in error at or upstream of op (deepest: the farthest
// upstream), each op once. A failing input is usually the cause of what
// fails below it, so the deepest is reported first.
const Op* findError(const Op* op, bool deepest, std::set<const Op*>& seen)
{
    if (!op || !seen.insert(op).second)
        return nullptr;
    if (!deepest && op->hasError())
        return op;
    for (int i = 0, n = op->inputs(); i < n; ++i)
        if (const Op* bad = findError(op->input(i), deepest, seen))
            return bad;
    return op->hasError() ? op : nullptr;
}

const Op* findError(const Op& op, bool deepest)
{
    std::set<const Op*> seen;
    return findError(&op, deepest, seen);
}

std::string errorText(const Op& op) { return nodeLabel(op) + ": " + op.errorMessage(); }

// An input a node needs but that nothing feeds, at or upstream of op: the usual
// reason a picture has no size or channels. Empty when every one is connected.
std::string unconnectedInput(const Op* op, std::set<const Op*>& seen)
{
    if (!op || !seen.insert(op).second)
        return "";
    // The inputs a node needs, and the first one of any node that takes one.
    const int needed = std::max(op->minimum_inputs(), op->maximum_inputs() > 0 ? 1 : 0);
    if (const Node* node = op->node())
        for (int i = 0; i < needed; ++i)
            if (!node->input(i)) {
                char buffer[64] = "";
                const char* label = op->input_label(i, buffer);
                const std::string which = label && *label ? std::string("'") + label + "'" : std::to_string(i + 1);
                return nodeLabel(*op) + " has no input " + which + " connected";
            }
    for (int i = 0, n = op->inputs(); i < n; ++i)
        if (std::string found = unconnectedInput(op->input(i), seen); !found.empty())
            return found;
    return "";
}

std::string unconnectedInputHint(const Op& op)
{
    std::set<const Op*> seen;
    const std::string found = unconnectedInput(&op, seen);
    return found.empty() ? "" : " (" + found + ")";
}

// The cause first, then what went wrong nearer to op when that differs.
std::string withCause(const Op& op, const std::string& own)
{
    const Op* cause = findError(op, true);
    if (!cause)
        return own;
    const std::string first = errorText(*cause);
    return first == own ? own : first + "; " + own;
}

// Only the cause: what a failing input makes its users report (a zero size
// below a Read that failed) would read as a second fault.
void throwIfError(const Op& op)
{
    const Op* cause = findError(op, true);
    if (!cause)
        return;
    throw RenderError(errorText(*cause));
}

// The 3-D render operators at or upstream of op, inputs first, each once.
void collectRenders(Op* op, std::set<const Op*>& seen, std::vector<Render*>& out)
{
    if (!op || !seen.insert(op).second)
        return;
    for (int i = 0, n = op->inputs(); i < n; ++i)
        collectRenders(op->input(i), seen, out);
    if (auto* r = dynamic_cast<Render*>(op))
        out.push_back(r);
}

// Rows come through get(), which does not build a render's scenes: each render
// operator builds them here, once, on this thread, before its rows.
std::vector<Render*> prepareRenders(Iop& op)
{
    std::set<const Op*> seen;
    std::vector<Render*> renders;
    collectRenders(&op, seen, renders);
    for (Render* r : renders) {
        try {
            r->prepareRender();
        } catch (const std::bad_alloc&) {
            throw RenderError(
                withCause(*r, nodeLabel(*r) + ": out of memory building the scene: " + Memory::outOfMemoryText()));
        } catch (const std::exception& e) {
            throw RenderError(withCause(*r, nodeLabel(*r) + ": " + e.what()));
        } catch (...) {
            throw RenderError(withCause(*r, nodeLabel(*r) + ": unexpected exception while preparing the render"));
        }
    }
    throwIfError(op);
    return renders;
}

int workerCount(int rows)
{
    int n = renderThreads();
    if (n <= 0)
        n = int(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, std::min(n, rows));
}

ChannelSet channelsToWrite(const ChannelSet& available, int choice, const std::string& path)
{
    ChannelSet wanted = choice == WriteOp::kRGB    ? ChannelSet(Mask_RGB)
                        : choice == WriteOp::kRGBA ? ChannelSet(Mask_RGBA)
                                                   : available;
    switch (formatChannels(path)) {
    case FormatChannels::RGBA:
        wanted &= ChannelSet(Mask_RGBA);
        break;
    case FormatChannels::RGB:
        wanted &= ChannelSet(Mask_RGB);
        break;
    case FormatChannels::Any:
        break;
    }
    wanted &= available;
    // Only EXR keeps channel names: other formats' readers know a channel by its place
    // among 1 to 4 (grey, grey and alpha, RGB, RGBA), so red and alpha alone would read
    // back as grey and alpha, and blue without green as green. Colour goes as all three,
    // those the picture lacks as 0.
    if (lowerExtension(path) != "exr" && !(wanted & ChannelSet(Mask_RGB)).empty())
        wanted += ChannelSet(Mask_RGB);
    return wanted;
}

// Every op keeps what it rendered for its context; once a frame is written
// nothing asks for it again, so long sequences would otherwise pile it up.
void releaseFrame(Op* op, std::set<Op*>& seen)
{
    if (!op || !seen.insert(op).second)
        return;
    if (auto* planar = dynamic_cast<PlanarIop*>(op))
        planar->clearPlaneCache();
    if (auto* data = dynamic_cast<FrameData*>(op))
        data->releaseFrame();
    for (int i = 0, n = op->inputs(); i < n; ++i)
        releaseFrame(op->input(i), seen);
}

struct Target {
    Node* node = nullptr;
    const WriteOp* write = nullptr; // null for a non-Write node written with -o
    std::string pattern;
    std::string compression; // the image library's name; "" when the format has no choice
    std::vector<std::string> views;
};

Target checkTarget(Graph& graph, Node* node, const std::string& output)
{
    Target t;
    t.node = node;
    Op* first = node->firstOp();
    t.write = dynamic_cast<const WriteOp*>(first);
    const std::string name = node->name();
    if (!t.write && output.empty())
        throw RenderError(name + ": not a Write node; give -o FILE to write what it makes");
    if (!dynamic_cast<Iop*>(first))
        throw RenderError(name + ": makes no picture");
    t.pattern = output.empty() ? t.write->file() : output;
    if (t.pattern.empty())
        throw RenderError(name + ": no file name");
    if (!canWriteFormat(t.pattern))
        throw RenderError(name + ": cannot write files of this kind: " + t.pattern);
    try {
        t.compression = t.write ? t.write->compressionFor(t.pattern) : "";
    } catch (const std::invalid_argument& e) {
        throw RenderError(e.what());
    }
    t.views = t.write ? t.write->viewNames() : std::vector<std::string>{};
    if (t.views.empty())
        t.views = graph.views();
    for (const std::string& v : t.views)
        if (OutputContext::lookup_view(v) < 1)
            throw RenderError(name + ": the script has no view '" + v + "'");
    if (t.views.size() > 1 && !formatHoldsViews(t.pattern) && !hasViewName(t.pattern))
        throw RenderError(name + ": " + t.pattern + " cannot hold several views; write EXR or put %V in the file name");
    return t;
}

void renderTargets(const std::vector<Target>& targets, int first, int last, TerminalProgress* progress);

// The picture of op as the plane it was rendered into, for the file to be encoded from
// where it lies; null when it cannot be (then render the rows with renderView). The view
// points into the plane, which it must not outlive.
std::shared_ptr<const ImagePlane> renderedPicture(Iop& op, const ChannelSet& channels, ImageView& view);

void renderFrame(const Target& t, int frame, TerminalProgress* progress)
{
    ImageFile file;
    const bool perViewFiles = hasViewName(t.pattern);
    std::vector<Op*> used;
    std::vector<std::string> steps;                        // finished views, reported once their file is written
    std::vector<ImageFile> perView;                        // with %V in the name: each view's file, in view order
    std::vector<Node::OpLease> leases;                     // outlive release: frames stay put while written
    std::vector<std::shared_ptr<const ImagePlane>> planes; // what views handed over point into
    struct Release {
        std::vector<Op*>& ops;
        void now()
        {
            std::set<Op*> seen;
            for (Op* op : ops)
                releaseFrame(op, seen);
            ops.clear();
        }
        ~Release() { now(); }
    } release{used};
    for (const std::string& v : t.views) {
        leases.push_back(t.node->lease(OutputContext(frame, OutputContext::lookup_view(v))));
        Op* op = leases.back().get();
        used.push_back(op);
        Iop* iop = dynamic_cast<Iop*>(op);
        validateOrThrow(*iop);
        const ChannelSet channels =
            // A node that is not a Write has no channel choice: what it makes is what
            // was asked for (the layers of a disparity or stitch map, not only rgba).
            channelsToWrite(iop->channels(), t.write ? t.write->channelChoice() : WriteOp::kAllChannels, t.pattern);
        if (channels.empty())
            throw RenderError(t.node->name() + ": nothing to write (no channels)" + unconnectedInputHint(*iop));
        // Writing alpha alone while the picture's own channels stay behind would
        // lose the picture without a word.
        ChannelSet dropped = iop->channels();
        dropped -= channels;
        if ((channels & ChannelSet(Mask_RGB)).empty() && !dropped.empty()) {
            std::string names;
            for (Channel c : dropped)
                names += (names.empty() ? "" : ", ") + fileNameForChannel(c);
            throw RenderError(t.node->name() + ": the picture has no red, green or blue to write, and its channels " +
                              names + " do not go into " + t.pattern + " with these settings");
        }
        ImageView view;
        if (std::shared_ptr<const ImagePlane> plane = renderedPicture(*iop, channels, view))
            planes.push_back(std::move(plane));
        else
            view = renderView(*iop, channels);
        view.name = (t.views.size() > 1 && !perViewFiles) ? v : "";
        file.pixelAspect = iop->format().pixel_aspect() > 0 ? iop->format().pixel_aspect() : 1.0;
        // Pixels read from files keep their sample type when nothing else is asked.
        file.sourceType = sampleTypeFromName(iop->fetchMetaData().getString("input/sampletype"));
        if (perViewFiles) {
            ImageFile one;
            one.pixelAspect = file.pixelAspect;
            one.sourceType = file.sourceType;
            one.views.push_back(std::move(view));
            perView.push_back(std::move(one));
        } else {
            file.views.push_back(std::move(view));
        }
        steps.push_back("frame " + std::to_string(frame) + (t.views.size() > 1 ? " " + v : ""));
    }
    // The rendered views are all the write needs: what the ops hold for the frame (decoded
    // files, cached planes) goes before the file is encoded, not after.
    release.now();
    const SampleType type = t.write ? t.write->sampleType() : SampleType::Automatic;
    if (!perViewFiles) {
        writeImageFile(expandFileName(t.pattern, frame), file, type, t.compression);
        // Only a frame on disk counts as done.
        if (progress)
            for (const std::string& step : steps)
                progress->stepDone(step);
        return;
    }
    // Every view is rendered before the first file is written: a view that fails leaves
    // none of its frame's files behind.
    for (size_t i = 0; i < perView.size(); ++i) {
        writeImageFile(expandFileName(t.pattern, frame, t.views[i]), perView[i], type, t.compression);
        if (progress)
            progress->stepDone(steps[i]);
    }
}

} // namespace

void interruptRenders()
{
    interrupted = true;
    Op::abortAll(true);
}

bool rendersInterrupted() { return interrupted; }

void noteInterruptSignal(int signal)
{
    int none = 0;
    stopSignal.compare_exchange_strong(none, signal);
}

int interruptSignal() { return stopSignal; }

void holdInterruptGrace(bool hold) { graceHeld = hold; }

bool interruptGraceHeld() { return graceHeld; }

int interruptedExitStatus()
{
    const int signal = stopSignal;
    return signal > 0 ? 128 + signal : 130;
}

namespace {

// The longest chain of links above node, node included; each node once.
size_t graphDepth(const Node* top, std::unordered_map<const Node*, size_t>& depth)
{
    std::vector<std::pair<const Node*, int>> todo{{top, 0}};
    while (!todo.empty()) {
        auto& [node, next] = todo.back();
        if (next == 0 && depth.count(node)) {
            todo.pop_back();
            continue;
        }
        if (next < node->inputCount()) {
            const Node* in = node->input(next++);
            if (in && !depth.count(in))
                todo.emplace_back(in, 0);
            continue;
        }
        size_t most = 0;
        for (int i = 0, n = node->inputCount(); i < n; ++i)
            if (const Node* in = node->input(i))
                most = std::max(most, depth[in]);
        depth[node] = most + 1;
        todo.pop_back();
    }
    return depth[top];
}

// Validation, requests and row pulls go through one call per node of a
// chain; what a call takes, with room to spare.
constexpr size_t kStackPerNode = 4096;
constexpr size_t kBaseStack = size_t(16) << 20;

// Threads made without attributes (every render thread) get at least this.
void ensureDefaultStack(size_t bytes)
{
    static std::mutex mutex;
    static size_t current = 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (bytes <= current)
        return;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    if (pthread_attr_setstacksize(&attr, bytes) == 0 && pthread_setattr_default_np(&attr) == 0)
        current = bytes;
    pthread_attr_destroy(&attr);
}

} // namespace

void refuseGraphsDeeperThanThisStack(const Node& node, const std::string& what)
{
    // What the calling thread has, less room for the frames below this call.
    constexpr size_t kReserve = size_t(1) << 20;
    size_t stack = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* base = nullptr;
        if (pthread_attr_getstack(&attr, &base, &stack) != 0)
            stack = 0;
        pthread_attr_destroy(&attr);
    }
    if (stack == 0)
        return; // unknown: nothing to compare against
    const size_t most = std::min(kMostGraphDepth, stack > kReserve ? (stack - kReserve) / kStackPerNode : 0);
    std::unordered_map<const Node*, size_t> depths;
    const size_t depth = graphDepth(&node, depths);
    if (depth > most)
        throw RenderError(node.name() + ": the graph above it is " + std::to_string(depth) +
                          " nodes deep, more than the " + std::to_string(most) + " that " + what +
                          " can walk with this stack (raise it with ulimit -s)");
}

void runWithGraphStack(const std::vector<const Node*>& nodes, const std::function<void()>& body)
{
    std::unordered_map<const Node*, size_t> depths;
    size_t deepest = 0;
    for (const Node* node : nodes) {
        if (!node)
            continue;
        const size_t depth = graphDepth(node, depths);
        if (depth > kMostGraphDepth)
            throw RenderError(node->name() + ": the graph above it is " + std::to_string(depth) +
                              " nodes deep, more than the " + std::to_string(kMostGraphDepth) +
                              " that can be rendered");
        deepest = std::max(deepest, depth);
    }
    ensureDefaultStack(kBaseStack + deepest * kStackPerNode);
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

void validateOrThrow(Op& op)
{
    try {
        op.validate(true);
    } catch (const std::exception& e) {
        throw RenderError(withCause(op, nodeLabel(op) + ": " + e.what()));
    } catch (...) {
        throw RenderError(withCause(op, nodeLabel(op) + ": unexpected exception while validating"));
    }
    throwIfError(op);
}

namespace {

std::shared_ptr<const ImagePlane> renderedPicture(Iop& op, const ChannelSet& channels, ImageView& view)
{
    // A Write passes its input's pixels on unchanged: a planar input's rendered plane is
    // the picture itself.
    PlanarIop* planar =
        dynamic_cast<WriteOp*>(&op) && op.inputs() > 0 ? dynamic_cast<PlanarIop*>(op.input(0)) : nullptr;
    const Format& fmt = op.format();
    if (!planar || fmt.width() <= 0 || fmt.height() <= 0 ||
        !Memory::imageSizeProblem(fmt.width(), fmt.height(), long(channels.size())).empty())
        return nullptr;
    op.request(0, 0, fmt.width(), fmt.height(), channels, 1);
    throwIfError(op);
    std::shared_ptr<const ImagePlane> plane;
    try {
        plane = planar->renderedPlane(channels);
    } catch (...) {
        // The rows say what went wrong, as for any other op.
        return nullptr;
    }
    if (interrupted)
        throw RenderInterrupted();
    if (!plane || !plane->readable() || plane->bounds() != Box(0, 0, fmt.width(), fmt.height()) || planar->aborted() ||
        op.aborted())
        return nullptr;
    for (Channel c : channels)
        if (plane->chanNo(c) < 0)
            return nullptr;
    throwIfError(op);
    view.width = fmt.width();
    view.height = fmt.height();
    for (Channel c : channels) {
        view.channels.push_back(fileNameForChannel(c));
        view.sources.push_back({plane->readable() + size_t(plane->chanNo(c)) * plane->chanStride(),
                                std::ptrdiff_t(plane->colStride()), std::ptrdiff_t(plane->rowStride())});
    }
    return plane;
}

} // namespace

ImageView renderView(Iop& op, const ChannelSet& channels)
{
    const Format& fmt = op.format();
    ImageView view;
    view.width = fmt.width();
    view.height = fmt.height();
    if (view.width <= 0 || view.height <= 0)
        throw RenderError(nodeLabel(op) + ": has no picture size" + unconnectedInputHint(op));
    for (Channel c : channels)
        view.channels.push_back(fileNameForChannel(c));
    const size_t n = view.channels.size();
    if (const std::string why = Memory::imageSizeProblem(view.width, view.height, long(n)); !why.empty())
        throw RenderError(nodeLabel(op) + ": " + why);
    op.request(0, 0, view.width, view.height, channels, 1);
    throwIfError(op);
    const std::vector<Render*> renders = prepareRenders(op);

    // Rows are handed out one at a time to the render threads; a failing row
    // stops the others early.
    std::atomic<int> nextRow{0};
    std::atomic<bool> failed{false};
    std::mutex failureMutex;
    std::string failure;
    const std::vector<Channel> order = channels.toVector();
    auto getRow = [&](int y, Row& row) {
        try {
            op.get(y, 0, view.width, channels, row);
            return true;
        } catch (const std::bad_alloc&) {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (failure.empty())
                failure = nodeLabel(op) + ": out of memory rendering row " + std::to_string(y) + " of " +
                          std::to_string(view.width) + " x " + std::to_string(view.height);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (failure.empty())
                failure = nodeLabel(op) + ": " + e.what();
        } catch (...) {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (failure.empty())
                failure = nodeLabel(op) + ": unexpected exception while rendering";
        }
        failed = true;
        return false;
    };
    auto putRow = [&](int y, const Row& row) {
        float* out = view.row(y);
        for (size_t c = 0; c < n; ++c) {
            const float* in = row[order[c]];
            for (int x = 0; x < view.width; ++x)
                out[size_t(x) * n + c] = in[x];
        }
    };
    // The first row before the picture is allocated: what it sets going upstream (a file
    // decoded, a plane rendered) is done, and its working memory given back, without the
    // picture beside it.
    Row first(0, view.width);
    if (getRow(nextRow++, first)) {
        try {
            view.pixels.assign(size_t(view.width) * view.height * n, 0.0f);
        } catch (const std::bad_alloc&) {
            throw RenderError(nodeLabel(op) + ": out of memory for an image of " + std::to_string(view.width) + " x " +
                              std::to_string(view.height) + " x " + std::to_string(n) + " channels");
        }
        putRow(0, first);
        if (op.aborted())
            failed = true;
    }
    auto worker = [&] {
        Row row(0, view.width);
        for (int y; !failed && (y = nextRow++) < view.height;) {
            if (!getRow(y, row))
                break;
            putRow(y, row);
            if (op.aborted())
                failed = true;
        }
    };
    const int workers = workerCount(view.height);
    std::vector<std::thread> threads;
    for (int i = 1; i < workers; ++i)
        threads.emplace_back(worker);
    worker();
    for (std::thread& t : threads)
        t.join();

    for (Render* r : renders)
        r->finishRender();
    if (interrupted)
        throw RenderInterrupted();
    throwIfError(op);
    if (!failure.empty())
        throw RenderError(failure);
    if (op.aborted())
        throw RenderError(nodeLabel(op) + ": render aborted");
    return view;
}

void render(Graph& graph, const RenderRequest& request, TerminalProgress* progress)
{
    std::vector<Node*> chosen;
    if (request.nodes.empty()) {
        for (const auto& node : graph.nodes())
            if (dynamic_cast<const WriteOp*>(node->firstOp()))
                chosen.push_back(node.get());
        if (chosen.empty())
            throw RenderError(graph.path() + ": no Write node to render; name a node with -n");
        // Every node would write over the same file.
        if (!request.output.empty() && chosen.size() > 1)
            throw RenderError(graph.path() + ": -o names one output, but the script has " +
                              std::to_string(chosen.size()) + " Write nodes; name one with -n");
    } else {
        for (const std::string& name : request.nodes) {
            Node* node = graph.find(name);
            if (!node)
                throw RenderError(graph.path() + ": no node named '" + name + "'");
            chosen.push_back(node);
        }
    }
    // Before the targets are checked: preparing may create the views they write.
    prepareNodes(chosen, hostServices().uiContext());
    std::vector<Target> targets;
    for (Node* node : chosen)
        targets.push_back(checkTarget(graph, node, request.output));
    const int first = request.hasFrames ? request.first : graph.firstFrame();
    const int last = request.hasFrames ? request.last : graph.lastFrame();
    if (const std::string why = frameRangeProblem(first, last); !why.empty())
        throw RenderError(graph.path() + ": " + why);
    for (const Target& t : targets)
        if (last > first && !hasFrameNumber(t.pattern))
            std::fprintf(stderr, "ambrel: warning: %s writes every frame to %s\n", t.node->name().c_str(),
                         t.pattern.c_str());

    std::vector<const Node*> tops;
    for (const Target& t : targets)
        tops.push_back(t.node);
    runWithGraphStack(tops, [&] { renderTargets(targets, first, last, progress); });
}

namespace {

void renderTargets(const std::vector<Target>& targets, int first, int last, TerminalProgress* progress)
{
    for (const Target& t : targets) {
        if (progress)
            progress->begin(t.node->name(), (last - first + 1) * int(t.views.size()));
        // Counted in a wider type: the last frame may be the largest int.
        for (long long frame = first; frame <= last; ++frame) {
            if (interrupted)
                throw RenderInterrupted();
            try {
                renderFrame(t, int(frame), progress);
            } catch (const ImageFileError& e) {
                throw RenderError(t.node->name() + ": " + e.what());
            }
        }
        if (progress)
            progress->end();
    }
}

} // namespace

} // namespace Ambrel
