#pragma once
// What the host application provides to operators: progress output, message
// boxes and their answers, error reports, the UI context, Python buttons,
// redraw requests. The host installs its own subclass with
// setHostServices(); the defaults log nothing, answer questions from a queue
// (yes when it is empty) and keep a settable UI context, which is what tests
// need. Calls may come from render threads.
#include <Norv/Image/OutputContext.h>

#include <string>

namespace Norv {
namespace Image {

class Op;
class Knob;

class HostServices {
public:
    virtual ~HostServices() = default;
    virtual void progressMessage(const Op& op, const std::string& text);
    virtual void progressFraction(const Op& op, double fraction, int flags);
    virtual void progressDismiss(const Op& op);
    // Message box of type '!', 'i' or '?'; returns non-zero for yes ('?').
    virtual int message(const Op& op, char type, const std::string& text);
    virtual void error(const Op& op, const std::string& text);
    // Progress or diagnostic text of a library, as it comes (a line ends at
    // its newline); the defaults write it to standard error as it is.
    virtual void diagnostic(const std::string& text);
    // Where the user looks: frame and view of the viewer / panel.
    virtual OutputContext uiContext() const;
    // Runs a PYSCRIPT_KNOB button's script; false when it failed or the host
    // has no script runner.
    virtual bool runPythonScript(Knob& knob, const std::string& script);
    virtual void asapUpdate(const Op& op);

    // Shared state of the defaults.
    static void setUIContext(const OutputContext& ctx);
    static void queueAnswer(int answer); // next '?' answers
    static void clearAnswers();
    static int treeVersion();
    static void bumpTreeVersion();
};

// Never null; the default services until a host installs its own. The host
// keeps ownership of what it installs (null restores the defaults).
void setHostServices(HostServices* services);
HostServices& hostServices();

// Render threads used by planes and row loops: 1 = deterministic, on the
// calling thread; 0 = the machine's CPU count (the default).
void setRenderThreads(int n);
int renderThreads();

} // namespace Image
} // namespace Norv
