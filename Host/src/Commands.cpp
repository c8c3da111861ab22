/*
 * Carries out a parsed CommandLine and gives back the exit status of the process. runCommand sets
 * the memory limit, loads the node classes once, installs console services and hands over to the
 * function of the command. Commands that work on a script load it into a Graph first; render,
 * python, press and execute also install services tied to a progress display and open a
 * ScriptSession on the graph. Results go to out, messages to err. Exceptions are left to
 * runCommand, which turns them into a message and a status.
 */
#include "ambrel/Commands.h"

#include "ambrel/BuiltinNodes.h"
#include "ambrel/ConsoleServices.h"
#include "ambrel/Graph.h"
#include "ambrel/MetaDataText.h"
#include "ambrel/Monitor.h"
#include "ambrel/PluginLoader.h"
#include "ambrel/Render.h"
#include "ambrel/Script.h"
#include "ambrel/Scripting.h"
#include "ambrel/UiHooks.h"

#include <Norv/Image/Description.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Memory.h>
#include <Norv/Image/Node.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace Ambrel {

using namespace Norv::Image;

namespace {

// Words for the kind column of the info command; describeClass shows a custom knob by its class
// name in place of the word here. A kind without a case reads "other".
const char* kindName(int kind)
{
    switch (kind) {
    case OBSOLETE_KNOB:
        return "obsolete";
    case STRING_KNOB:
        return "string";
    case INT_KNOB:
        return "int";
    case ENUMERATION_KNOB:
        return "menu";
    case BOOL_KNOB:
        return "bool";
    case FLOAT_KNOB:
        return "float";
    case ARRAY_KNOB:
        return "array";
    case CHANNEL_MASK_KNOB:
        return "channels";
    case CHANNEL_SELECTOR_KNOB:
        return "channel";
    case XY_KNOB:
        return "xy";
    case XYZ_KNOB:
        return "xyz";
    case BOX_KNOB:
        return "box";
    case FILTER_KNOB:
        return "filter";
    case TOOLBAR_KNOB:
        return "toolbar";
    case STOP_BUTTON_KNOB:
        return "stop button";
    case FORMAT_KNOB:
        return "format";
    case COLOR_KNOB:
        return "color";
    case TAB_KNOB:
        return "tab";
    case CUSTOM_KNOB:
        return "custom";
    case PYSCRIPT_KNOB:
        return "python button";
    case TEXT_KNOB:
        return "text";
    case AXIS_KNOB:
        return "transform";
    case BUTTON_KNOB:
        return "button";
    case LINK_KNOB:
        return "link";
    case ONEVIEW_KNOB:
        return "view";
    case VIEWSET_KNOB:
        return "views";
    case VIEWPAIR_KNOB:
        return "view pair";
    case TOOLBOX_KNOB:
        return "toolbox";
    case TABLE_KNOB:
        return "table";
    case PRESETS_KNOB:
        return "presets";
    case KEYFRAME_LIST_KNOB:
        return "key frames";
    default:
        return "other";
    }
}

// Operators write their help in HTML for a panel; a terminal shows the
// words: paragraphs and headings become lines, other tags go, the common
// entities are decoded.
std::string plainHelpText(const std::string& html)
{
    std::string out;
    for (size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            const size_t end = html.find('>', i);
            // A '<' that is never closed ends the text: the rest is dropped.
            if (end == std::string::npos)
                break;
            std::string tag = html.substr(i + 1, end - i - 1);
            for (char& c : tag)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            // The tag is compared as a whole, after lowering its case. Mostly closing tags break
            // the line, so an opening tag with attributes can simply vanish.
            const bool breaks = tag == "br" || tag == "br/" || tag == "br /" || tag == "/p" || tag == "/h1" ||
                                tag == "/h2" || tag == "/h3" || tag == "/h4" || tag == "/li" || tag == "/div";
            // No line end is added at the start or after another one, so "</li></div>" gives one
            // break and no blank line.
            if (breaks && !out.empty() && out.back() != '\n')
                out += '\n';
            i = end + 1;
            continue;
        }
        if (html[i] == '&') {
            // Each entity is decoded once: "&amp;lt;" gives '&', and the scan goes on behind it,
            // so the result reads "&lt;". An entity that isn't in the table is copied as it
            // stands.
            static const std::pair<const char*, char> entities[] = {{"&lt;", '<'},   {"&gt;", '>'},   {"&amp;", '&'},
                                                                    {"&quot;", '"'}, {"&#39;", '\''}, {"&nbsp;", ' '}};
            bool decoded = false;
            for (const auto& [name, c] : entities)
                if (html.compare(i, std::strlen(name), name) == 0) {
                    out += c;
                    i += std::strlen(name);
                    decoded = true;
                    break;
                }
            if (decoded)
                continue;
        }
        out += html[i++];
    }
    // The caller adds its own line end, so those at the end of the text go.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    // Every line of it indented as the one line was.
    for (size_t p = out.find('\n'); p != std::string::npos; p = out.find('\n', p + 3))
        out.insert(p + 1, "  ");
    return out;
}

// Creates a real node of the class and reads the list from its knobs, so the values shown are
// those a new node starts with. An exception from this leaves the function; describeClasses
// catches it only when it lists all classes.
std::string describeClass(const std::string& className, bool plainHelp)
{
    Node node(className.c_str(), className.c_str());
    std::string out = className;
    const Op* op = node.firstOp();
    const Description* d = Description::find(className.c_str());
    // The class asked for and the class of the operator it makes can differ; the list then names
    // both.
    if (op && std::string(op->Class()) != className)
        out += " (creates " + std::string(op->Class()) + ")";
    // The image library brings Black along without a label or help of its own.
    const bool black = className == "Black";
    if (black)
        out += "  [ambrel built-in]";
    else if (d && *d->buildStamp())
        out += "  [" + std::string(d->buildStamp()) + "]";
    out += "\n";
    if (op && *op->helpText())
        out += "  " + (plainHelp ? plainHelpText(op->helpText()) : std::string(op->helpText())) + "\n";
    else if (black)
        out += "  Zero everywhere; what an unconnected image input sees.\n";

    // The knobs are gone through twice: first to choose them and measure the columns, then to
    // print with those widths.
    std::vector<Knob*> knobs;
    size_t nameWidth = 0, kindWidth = 0;
    // Custom knobs are named by their own class.
    auto kindOf = [](const Knob* k) {
        return k->kind() == CUSTOM_KNOB ? std::string(k->Class()) : kindName(k->kind());
    };
    // A tab page has no name: the panel shows its label, and so does the list.
    auto isTabPage = [](const Knob* k) {
        return k->kind() == TAB_KNOB && k->name().empty() && !k->label().empty() && knobExtraInt(k->extra()) == 0;
    };
    auto shownName = [&](const Knob* k) { return isTabPage(k) ? k->label() : k->name(); };
    for (Knob* k : node.knobs()) {
        // Knobs without a name can't be addressed in a script and are left out, apart from tab
        // pages, which go by their label.
        if (!k || (k->name().empty() && !isTabPage(k)))
            continue;
        knobs.push_back(k);
        nameWidth = std::max(nameWidth, shownName(k).size());
        kindWidth = std::max(kindWidth, kindOf(k).size());
    }
    for (Knob* k : knobs) {
        std::string line = "  " + shownName(k);
        // Pads to the kind column and never cuts, as nameWidth is the longest name. With nameWidth
        // 6 and kindWidth 5, kinds start at column 10 and values at column 17, counted from 0.
        line.resize(2 + nameWidth + 2, ' ');
        line += kindOf(k);
        // A tab page has no value to show, so its line ends after the kind.
        if (isTabPage(k)) {
            out += line + "\n";
            continue;
        }
        line.resize(2 + nameWidth + 2 + kindWidth + 2, ' ');
        std::string text = k->toScript();
        if (k->kind() == LINK_KNOB)
            text = "-> " + k->extraText(); // its value is the target's
        if (k->kind() == OBSOLETE_KNOB)    // what an old script's value turns into; "" when ignored
            text = k->extraText();
        // One knob, one line: a value of several lines shows its line ends as \n.
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
            text.replace(at, 1, "\\n");
        // An empty value is shown as two quotes, which keeps it from looking like a missing one.
        line += text.empty() ? "\"\"" : text;
        if (KnobTable* table = k->table()) {
            line += "  (columns: ";
            for (int c = 0; c < table->columnCount(); ++c)
                line += (c ? ", " : "") + table->columnName(c);
            line += ")";
        }
        // An item may hold a script value and a label with a tab between them: the label is shown
        // for the chosen item, the list in brackets shows the part before the tab.
        const std::vector<std::string> items = k->menu();
        if (!items.empty()) {
            // The chosen item's label when it has one ("rt" reads "Translate/Rotate").
            const double chosen = k->num_components() > 0 ? k->get_value() : -1;
            // -1 stands for a knob without components. The bounds are tested before the value
            // becomes an index, so a value outside the menu just shows no label.
            if (chosen >= 0 && chosen < static_cast<double>(items.size())) {
                const std::string& item = items[static_cast<size_t>(chosen)];
                const size_t tab = item.find('\t');
                if (tab != std::string::npos)
                    line += " \"" + item.substr(tab + 1) + "\"";
            }
            line += "  (";
            for (size_t i = 0; i < items.size(); ++i) {
                if (i)
                    line += ", ";
                line += items[i].substr(0, items[i].find('\t'));
            }
            line += ")";
        }
        // What a panel shows beside the value: the label and the slider's range.
        if (!k->label().empty() && k->label() != k->name())
            line += "  \"" + k->label() + "\"";
        if (k->hasRange()) {
            char range[64];
            // Nine significant digits take at most 16 characters a number with sign and exponent,
            // so two of them with the brackets fit well within 64.
            std::snprintf(range, sizeof range, "  [%.9g %.9g]", k->min(), k->max());
            line += range;
        }
        out += line + "\n";
    }
    return out;
}

// Returns 1 so that a caller can print and return in one statement. Where an interrupt is
// reported, a comma after the call drops the 1 and returns interruptedExitStatus() instead.
int fail(std::FILE* err, const std::string& message)
{
    std::fprintf(err, "ambrel: %s\n", message.c_str());
    return 1;
}

// Warnings of the graph are printed but don't stop the command.
std::unique_ptr<Graph> loadGraph(const std::string& path, std::FILE* err)
{
    auto graph = Graph::fromScript(loadScript(path));
    for (const std::string& w : graph->warnings())
        std::fprintf(err, "ambrel: warning: %s\n", w.c_str());
    return graph;
}

// Installs services for its lifetime, then puts `after` back.
class UseServices {
public:
    // Only pointers are kept, so `services` must outlive this object: declare it after the
    // services, and it is destroyed before them. Copying is ruled out because a second destructor
    // would install `after` again.
    UseServices(HostServices& services, HostServices* after) : after_(after) { setHostServices(&services); }
    ~UseServices() { setHostServices(after_); }
    UseServices(const UseServices&) = delete;
    UseServices& operator=(const UseServices&) = delete;

private:
    // Not owned; null when nothing is to be installed afterwards.
    HostServices* after_;
};

// The order of the locals matters, as they are destroyed in reverse: the session goes first, then
// the outer services return, then `services` goes, which may still print a last diagnostic through
// `progress`, and `progress` goes last.
int runRender(const CommandLine& cl, std::FILE* err, ConsoleServices& outer)
{
    auto graph = loadGraph(cl.script, err);
    // Without -j the thread count is left alone.
    if (cl.threads > 0)
        setRenderThreads(cl.threads);
    RenderRequest req;
    req.nodes = cl.nodes;
    req.hasFrames = cl.hasFrames;
    req.first = cl.frames.first;
    req.last = cl.frames.last;
    req.output = cl.output;
    TerminalProgress progress(err, !cl.quiet);
    ConsoleServices services(&progress, err, cl.answerYes, cl.quiet);
    UseServices use(services, &outer);
    ScriptSession session(*graph, services);
    HostServices::setUIContext(OutputContext(req.hasFrames ? req.first : graph->firstFrame(), 1));
    try {
        render(*graph, req, &progress);
    } catch (...) {
        // Ends the progress display before the exception reaches runCommand, which prints its
        // message on the same stream.
        progress.end();
        throw;
    }
    progress.end();
    return 0;
}

// Runs with the services that runCommand installed, as there is no progress to show.
int runMetadata(const CommandLine& cl, std::FILE* out, std::FILE* err)
{
    auto graph = loadGraph(cl.script, err);
    Node* node = graph->find(cl.nodes[0]);
    if (!node)
        return fail(err, cl.script + ": no node named '" + cl.nodes[0] + "'");
    const int frame = cl.hasFrames ? cl.frames.first : graph->firstFrame();
    HostServices::setUIContext(OutputContext(frame, 1));
    prepareNodes({node}, hostServices().uiContext()); // may create the view asked for
    const std::string viewName = cl.view.empty() ? graph->views().front() : cl.view;
    const int view = OutputContext::lookup_view(viewName);
    // Views of the script count from 1, so a smaller number means that the name was not found.
    if (view < 1)
        return fail(err, cl.script + ": the script has no view '" + viewName + "'");
    // Fetched after prepareNodes and the view lookup, as it depends on both.
    Op* op = node->op(OutputContext(frame, view));
    std::string text;
    runWithGraphStack({node}, [&] {
        validateOrThrow(*op);
        text = formatMetaData(op->fetchMetaData());
        validateOrThrow(*op); // errors raised while gathering the metadata
    });
    // Written only after the gathering has come back, so an exception from it leaves nothing on
    // out.
    std::fputs(text.c_str(), out);
    return 0;
}

// Starts from an empty graph, as the file named on the command line is Python and not a node
// script.
int runPython(const CommandLine& cl, std::FILE* err, ConsoleServices& outer)
{
    auto graph = Graph::empty();
    // Renders and analyses that the script starts show their progress.
    TerminalProgress progress(err, !cl.quiet);
    ConsoleServices console(&progress, err, cl.answerYes, cl.quiet);
    UseServices use(console, &outer);
    ScriptSession session(*graph, console);
    std::string why;
    // -1 means that the script set no exit status; the failure then ends in fail() with status 1.
    int exitStatus = -1;
    const bool ok = runPythonFile(cl.script, cl.scriptArgs, &why, &exitStatus);
    progress.end();
    if (ok)
        return 0;
    // Asked before the script's own status, so an interrupt is reported as one whatever status the
    // script ended with.
    if (rendersInterrupted())
        return fail(err, "interrupted"), interruptedExitStatus();
    // A status from the script is passed on, and its text is printed without the "ambrel: "
    // prefix.
    if (exitStatus >= 0) {
        if (!why.empty())
            std::fprintf(err, "%s\n", why.c_str());
        return exitStatus;
    }
    return fail(err, why);
}

// Loads the script, presses one button and writes the result back if asked. A missing node or knob
// is reported before the session opens.
int runPress(const CommandLine& cl, std::FILE* err, ConsoleServices& outer)
{
    auto graph = loadGraph(cl.script, err);
    TerminalProgress progress(err, !cl.quiet);
    ConsoleServices console(&progress, err, cl.answerYes, cl.quiet);
    UseServices use(console, &outer);
    // Split at the last dot, so "A.B.go" means knob "go" of node "A.B". parseCommandLine has made
    // sure that there is a dot.
    const size_t dot = cl.knob.rfind('.');
    const std::string nodeName = cl.knob.substr(0, dot), knobName = cl.knob.substr(dot + 1);
    Node* node = graph->find(nodeName);
    if (!node)
        return fail(err, cl.script + ": no node named '" + nodeName + "'");
    Knob* knob = node->knob(knobName.c_str());
    if (!knob)
        return fail(err, cl.script + ": node '" + nodeName + "' has no knob '" + knobName + "'");
    HostServices::setUIContext(OutputContext(cl.hasFrames ? cl.frames.first : graph->firstFrame(), 1));
    ScriptSession session(*graph, console);
    // A press is one step however long it runs (a tracking run over a clip):
    // its progress shows as it moves, on a terminal or not.
    progress.begin(cl.knob, 1);
    progress.linesWithinStep(true);
    // As a user would: open the panel, let the node prepare, then press.
    openPanel(*node);
    prepareNodes({node}, hostServices().uiContext());
    std::string why;
    const bool ok = pressButton(*graph, *knob, &why);
    progress.end();
    // A failed press returns here, before the saving below, so no script is written.
    if (!ok) {
        if (rendersInterrupted())
            return fail(err, why), interruptedExitStatus();
        return fail(err, why);
    }
    // Naming an output asks for the pressed script; dropping it would lose the work.
    if (cl.save || !cl.output.empty())
        saveScript(cl.output.empty() ? cl.script : cl.output, graph->toScript());
    // A run that Ctrl-C stopped keeps what it finished, and says it was cut short.
    if (rendersInterrupted())
        return fail(err, "interrupted"), interruptedExitStatus();
    return 0;
}

// Runs the analysis of one node over the range of -F, or over the script's own range without it.
int runExecute(const CommandLine& cl, std::FILE* err)
{
    auto graph = loadGraph(cl.script, err);
    Node* node = graph->find(cl.nodes[0]);
    if (!node)
        return fail(err, cl.script + ": no node named '" + cl.nodes[0] + "'");
    TerminalProgress progress(err, !cl.quiet);
    ConsoleServices services(&progress, err, cl.answerYes, cl.quiet);
    UseServices use(services, nullptr);
    ScriptSession session(*graph, services);
    HostServices::setUIContext(OutputContext(cl.hasFrames ? cl.frames.first : graph->firstFrame(), 1));
    // "-F 7" was parsed as 7 to 7 and so runs a single frame.
    executeNode(*node, cl.hasFrames ? cl.frames.first : graph->firstFrame(),
                cl.hasFrames ? cl.frames.last : graph->lastFrame(), &progress);
    return 0;
}

// Without -o the result replaces the script that was loaded.
int runSave(const CommandLine& cl, std::FILE* err)
{
    auto graph = loadGraph(cl.script, err);
    saveScript(cl.output.empty() ? cl.script : cl.output, graph->toScript());
    return 0;
}

// The option wins over the environment; without either, the library's
// default (half the machine's memory).
void applyMemoryLimit(const CommandLine& cl)
{
    Memory::setImageLimitHint("AMBREL_MEMORY_LIMIT or --memory-limit, in GB");
    // parseMemoryLimit refuses 0 and below, so such a value here means that the option was not
    // given. An environment variable set to nothing counts as unset.
    double gb = cl.memoryLimitGB;
    if (gb <= 0)
        if (const char* env = std::getenv("AMBREL_MEMORY_LIMIT"); env && *env)
            gb = parseMemoryLimit(env, "AMBREL_MEMORY_LIMIT");
    // A gigabyte is 1e9 bytes here, so 1.5 becomes 1500000000; 0 selects the default.
    Memory::setImageLimit(gb > 0 ? std::size_t(gb * 1e9) : 0);
}

} // namespace

// Safe to call repeatedly: the work sits in the initialiser of a static local, which runs once,
// and its warnings go to the err of that first call.
void startHost(std::FILE* err)
{
    static const bool started = [err] {
        registerBuiltinNodes();
        // A plug-in or folder that fails costs a warning, and the host goes on with the rest.
        const PluginLoadReport report = loadPlugins(defaultPluginSearchPath());
        for (const std::string& f : report.failures)
            std::fprintf(err, "ambrel: warning: plug-in not loaded: %s\n", f.c_str());
        for (const std::string& f : report.missingFolders)
            std::fprintf(err, "ambrel: warning: plug-in folder %s does not exist\n", f.c_str());
        return true;
    }();
    (void)started;
}

// With a name, describes that class and throws if it is unknown or can't be created. Without one,
// describes all of them, and a class that can't be created gets a line with the reason so that the
// list goes on.
std::string describeClasses(const std::string& className, bool plainHelp)
{
    if (!className.empty()) {
        if (!Description::find(className.c_str()))
            throw std::runtime_error("no class named '" + className + "'");
        return describeClass(className, plainHelp);
    }
    std::string out;
    for (const std::string& name : Description::names()) {
        try {
            out += describeClass(name, plainHelp);
        } catch (const std::exception& e) {
            out += name + "\n  (cannot be created here: " + e.what() + ")\n";
        }
        out += "\n";
    }
    return out;
}

// The mapping of outcomes to exit statuses is here: 0 for success, 1 for a reported failure, 2 for
// an unknown command, interruptedExitStatus() for an interrupt, and python may pass on the status
// of its script.
int runCommand(const CommandLine& cl, std::FILE* out, std::FILE* err)
{
    try {
        // Answered before the limit and the plug-ins, so help works even when the environment
        // holds a bad limit.
        if (cl.command == "help") {
            std::fputs(usageText(), out);
            return 0;
        }
        // Set before startHost, so the limit already holds while plug-ins load.
        applyMemoryLimit(cl);
        startHost(err);
        // Messages of operators while scripts load (old knobs) reach the terminal too.
        ConsoleServices console(nullptr, err, cl.answerYes, cl.quiet);
        UseServices use(console, nullptr);
        if (cl.command == "info") {
            // A terminal gets the help as plain words; a pipe or a file gets the operators' text
            // unchanged.
            std::fputs(describeClasses(cl.className, ::isatty(::fileno(out)) == 1).c_str(), out);
            return 0;
        }
        if (cl.command == "render")
            return runRender(cl, err, console);
        if (cl.command == "metadata")
            return runMetadata(cl, out, err);
        if (cl.command == "save")
            return runSave(cl, err);
        if (cl.command == "python")
            return runPython(cl, err, console);
        if (cl.command == "press")
            return runPress(cl, err, console);
        if (cl.command == "execute")
            return runExecute(cl, err);
        if (cl.command == "monitor")
            return runMonitor(cl, out, err);
        // parseCommandLine refuses unknown commands itself, so this answers a CommandLine that was
        // filled in some other way.
        std::fprintf(err, "ambrel: unknown command '%s'\n%s", cl.command.c_str(), usageText());
        return 2;
    } catch (const RenderInterrupted& e) {
        fail(err, e.what());
        return interruptedExitStatus();
    } catch (const std::exception& e) {
        // A failure that the interrupt caused (a geometry file read stopped half-way) is
        // the interrupt.
        if (rendersInterrupted())
            return fail(err, "interrupted"), interruptedExitStatus();
        return fail(err, e.what());
    }
}

} // namespace Ambrel
