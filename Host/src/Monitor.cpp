// `ambrel monitor`: renders a node's frames and hands them to the monitor module,
// which is opened only here (it brings Qt and the monitor-output library).
#include "ambrel/Monitor.h"

#include "ambrel/Graph.h"
#include "ambrel/Render.h"
#include "ambrel/Script.h"
#include "ambrel/UiHooks.h"
#include "FileTarget.h"
#include "files/FileNames.h"
#include "HostModules.h"
#include "monitor/MonitorModule.h"

#include <Norv/Image/HostServices.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Node.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace Ambrel {

using namespace Norv::Image;

namespace {

// Returns null with `error` filled in when the module cannot be opened or does not match. An empty
// `path` is taken to mean that no module was found, and replaces the loader's message; otherwise
// that message stands.
const MonitorModule* loadModule(std::string& error)
{
    std::string path;
    auto entry = reinterpret_cast<const MonitorModule* (*)()>(
        openHostModule(AMBREL_MONITOR_MODULE_NAME, AMBREL_MONITOR_MODULE_PATH, "ambrelMonitorModule", path, error));
    if (!entry && path.empty())
        error = "the monitor module " AMBREL_MONITOR_MODULE_NAME " is not installed";
    if (!entry)
        return nullptr;
    const MonitorModule* m = entry();
    // The version is compared before anything else in the table is used, since a module built for
    // another layout could not be called correctly.
    if (!m || m->version != kMonitorModuleVersion) {
        error = path + " is not this host's monitor module";
        return nullptr;
    }
    return m;
}

// The node's pictures frame by frame, as RGBA (a picture without alpha is opaque).
class NodeFrames : public MonitorFrames {
public:
    // Holds the node by reference, so the graph that owns it must outlive this object.
    NodeFrames(Node& node, std::vector<int> frames) : node_(node), frames_(std::move(frames)) {}
    int count() const override { return int(frames_.size()); }
    // `index` is a position in the frame list, not a frame number: for frames 10 to 12, index 2
    // renders frame 12. Failures come back as false with a message; standard exceptions are caught
    // here instead of passing into the module that calls this.
    bool frame(int index, MonitorFrame& out, std::string& error) override
    {
        try {
            // at() throws for an index out of range, and a negative one becomes a huge size_t, so
            // both end in the catch below.
            const int f = frames_.at(size_t(index));
            Iop* iop = dynamic_cast<Iop*>(node_.op(OutputContext(f, 1)));
            if (!iop) {
                error = node_.name() + ": makes no picture";
                return false;
            }
            ImageView view;
            runWithGraphStack({&node_}, [&] {
                // Validation comes before rendering, and both run inside the node's graph stack.
                validateOrThrow(*iop);
                view = renderView(*iop, iop->channels());
            });
            // A negative index marks a channel the picture lacks; the loop below then fills in 0,
            // or 1 for alpha.
            const int channel[4] = {view.channelIndex("R"), view.channelIndex("G"), view.channelIndex("B"),
                                    view.channelIndex("A")};
            const size_t n = view.channels.size();
            out.width = view.width;
            out.height = view.height;
            out.rgba.assign(size_t(view.width) * size_t(view.height) * 4, 0.0f);
            // Source pixels are interleaved with n channels, the output with four. With n = 5 and
            // green at index 3, pixel 2 reads its green from 2 * 5 + 3 = 13 and writes it to 2 * 4
            // + 1 = 9.
            for (size_t p = 0, count = size_t(view.width) * size_t(view.height); p < count; ++p)
                for (int c = 0; c < 4; ++c)
                    out.rgba[p * 4 + size_t(c)] =
                        channel[c] >= 0 ? view.pixels[p * n + size_t(channel[c])] : (c == 3 ? 1.0f : 0.0f);
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }

private:
    Node& node_;
    std::vector<int> frames_;
};

// Whether a PNG can be written at `path`: a plain file or none yet, in a folder that exists
// and takes new files.
bool screenshotWritable(const std::string& path, std::string& problem)
{
    // The window is saved as PNG whatever the name: "shot.jpg" held a PNG.
    if (lowerExtension(path) != "png") {
        problem = "the screenshot is a PNG file: its name ends in .png";
        return false;
    }
    // The remaining checks use the resolved target, so a symbolic link is judged by the file it
    // leads to.
    const FileTarget target = resolveFileTarget(path);
    if (target.linkLoop) {
        problem = "its symbolic links make a loop";
        return false;
    }
    if (target.exists && !target.regular) {
        problem = target.folder ? "is a folder" : "not a regular file";
        return false;
    }
    // A bare file name has no folder part and means the current folder. The slash in "./" matters,
    // because the messages below cut off the last character.
    std::string folder = folderOf(target.path);
    if (folder.empty())
        folder = "./";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        problem = "folder " + folder.substr(0, folder.size() - 1) + " does not exist";
        return false;
    }
    // Creating a file in a folder takes both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        problem = "folder " + folder.substr(0, folder.size() - 1) + " cannot be written";
        return false;
    }
    if (target.exists && ::access(target.path.c_str(), W_OK) != 0) {
        problem = "cannot be written";
        return false;
    }
    return true;
}

} // namespace

// Checks the screenshot path, builds the graph and picks the frames, then loads the module and
// lets it run the show. Failures found here are printed to `err` and return 1; exceptions from
// loading the script pass to the caller.
int runMonitor(const CommandLine& cl, std::FILE* out, std::FILE* err)
{
    // The screenshot's place is checked before anything is rendered or shown.
    std::string problem;
    if (!cl.screenshot.empty() && !screenshotWritable(cl.screenshot, problem)) {
        std::fprintf(err, "ambrel: monitor: --screenshot %s: %s\n", cl.screenshot.c_str(), problem.c_str());
        return 1;
    }
    std::unique_ptr<Graph> graph;
    Node* node = nullptr;
    std::vector<int> frames;
    // Listing devices needs no script, so `node` stays null and the module later gets no frame
    // source.
    if (!cl.listDevices) {
        graph = Graph::fromScript(loadScript(cl.script));
        for (const std::string& w : graph->warnings())
            std::fprintf(err, "ambrel: warning: %s\n", w.c_str());
        node = graph->find(cl.nodes[0]);
        if (!node) {
            std::fprintf(err, "ambrel: %s: no node named '%s'\n", cl.script.c_str(), cl.nodes[0].c_str());
            return 1;
        }
        // Without a frame range only the graph's first frame is shown. A range of 1 to 3 gives
        // three frames, both ends included.
        const int first = cl.hasFrames ? cl.frames.first : graph->firstFrame();
        const int last = cl.hasFrames ? cl.frames.last : first;
        for (int f = first; f <= last; ++f)
            frames.push_back(f);
        // The UI context must be set first, because prepareNodes is given the context read back
        // from the host services on the next line.
        HostServices::setUIContext(OutputContext(first, 1));
        prepareNodes({node}, hostServices().uiContext());
    }
    std::string error;
    // The module is opened only after the script and node have been accepted, so a mistyped node
    // name is reported without loading it.
    const MonitorModule* module = loadModule(error);
    if (!module) {
        std::fprintf(err, "ambrel: %s\n", error.c_str());
        return 1;
    }
    MonitorRequest request;
    request.listDevices = cl.listDevices;
    request.hasDatum = cl.hasDatum;
    request.datum = cl.datum;
    request.stereo = cl.stereo;
    request.repaints = cl.repaints;
    request.screenshot = cl.screenshot;
    request.deviceLibraries = hostLibraryPlaces(AMBREL_DEVICE_LIBRARY_NAME, AMBREL_DEVICE_LIBRARY_PATH);
    request.stopSignal = interruptSignal;
    request.holdStopGrace = holdInterruptGrace;
    std::unique_ptr<NodeFrames> source;
    if (node)
        source.reset(new NodeFrames(*node, frames));
    // The module only borrows `source`, which is destroyed when this function returns, before the
    // graph its node belongs to. The module's result becomes the command's own.
    return module->run(request, source.get(), out, err);
}

} // namespace Ambrel
