// The render driver: pulls pixels through the graph and writes files.
#pragma once

#include "ambrel/Graph.h"
#include "ambrel/ImageFile.h"
#include "ambrel/Progress.h"

#include <Norv/Image/ChannelSet.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Norv {
namespace Image {
class Iop;
class Op;
} // namespace Image
} // namespace Norv

namespace Ambrel {

// A failed render; the message starts with the failing node's name and
// carries an operator's error text verbatim.
class RenderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A render stopped by interruptRenders().
class RenderInterrupted : public RenderError {
public:
    RenderInterrupted() : RenderError("render interrupted") {}
};

// Asks running renders to stop: operators see aborted(), and the render
// throws RenderInterrupted. Only stores atomics, so a signal handler may
// call it.
void interruptRenders();
bool rendersInterrupted();

// The signal that asked the process to stop (SIGINT, SIGTERM), 0 before any;
// the first one counts. Signal-safe to set.
void noteInterruptSignal(int signal);
int interruptSignal();
// While held, the command under way ends in order by itself once a signal came (it
// watches interruptSignal()), so the grace period after the first signal stretches from
// about a second to a few: a loaded machine may need longer to finish in order.
void holdInterruptGrace(bool hold);
bool interruptGraceHeld();
// What an interrupted command exits with: 128 + the signal (130 for Ctrl-C,
// 143 for SIGTERM), 130 when no signal came (an interrupt asked in process).
int interruptedExitStatus();

struct RenderRequest {
    std::vector<std::string> nodes; // empty: every Write node
    bool hasFrames = false;         // else the script's frame range
    int first = 1, last = 1;
    std::string output; // replaces the file name of the one node rendered
};

// Checks every target before anything is written (names, file kinds,
// views), then renders frame after frame. Throws RenderError.
void render(Graph& graph, const RenderRequest& request, TerminalProgress* progress = nullptr);

// The picture of a validated image op over its format, rows bottom-up, on
// the render threads. Throws RenderError when an op in its tree reports an
// error.
ImageView renderView(Norv::Image::Iop& op, const Norv::Image::ChannelSet& channels);

// Runs body on a thread with room for the recursion of validating and
// rendering `nodes` and everything above them (every render thread gets the
// same room), and rethrows what it throws. Refuses graphs deeper than
// kMostGraphDepth with a RenderError naming the node.
constexpr size_t kMostGraphDepth = 1000000;
void runWithGraphStack(const std::vector<const Norv::Image::Node*>& nodes, const std::function<void()>& body);

// For work that must stay on the calling thread (it may run Python):
// throws a RenderError naming node when the graph above it is too deep for
// that thread's stack, before anything walks it. `what` names the work.
void refuseGraphsDeeperThanThisStack(const Norv::Image::Node& node, const std::string& what);

// Validates op; throws RenderError with the first error found in the op or
// its inputs.
void validateOrThrow(Norv::Image::Op& op);

} // namespace Ambrel
