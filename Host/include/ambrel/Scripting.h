// Python inside the host: the module `ambrel`, button scripts, script files
// and the analysis driver they share with the command line.
//
// A script text runs only where running it is the job: a button the user
// pressed, a menu item a pressed button evaluates, a file the user named.
// Knob values read from script files are never run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace Norv {
namespace Image {
class Knob;
class Node;
} // namespace Image
} // namespace Norv

namespace Ambrel {

class ConsoleServices;
class Graph;
class TerminalProgress;

// What scripts act on while it lives: the graph (createNode, toNode, render)
// and the console (questions, messages, progress). Sessions nest.
class ScriptSession {
public:
    ScriptSession(Graph& graph, ConsoleServices& console);
    ~ScriptSession();
    ScriptSession(const ScriptSession&) = delete;
    ScriptSession& operator=(const ScriptSession&) = delete;

private:
    Graph* previousGraph_;
    ConsoleServices* previousConsole_;
};

// Runs a Python file with `ambrel` importable; sys.argv is [path] + args.
// False when it raised (SystemExit(0) is success): the traceback has gone
// to the console and error holds its last line. sys.exit(n) with another
// status prints no traceback: exitStatus gets n and error is left empty
// (or holds the text given to sys.exit).
bool runPythonFile(const std::string& path, const std::vector<std::string>& args, std::string* error,
                   int* exitStatus = nullptr);

// The script of a Python button, with ambrel.thisNode() its node. Pressed
// from another script, an exception goes on up to that script; pressed by
// the user, the traceback is printed naming the node and the knob, and the
// result is false.
bool runButtonScript(Norv::Image::Knob& knob, const std::string& script, ConsoleServices& console);

// Presses a button as the user does: its changes are one undo step; when it
// fails, every knob value, node and link of the graph is put back as it was
// before the press. error gets the reason.
bool pressButton(Graph& graph, Norv::Image::Knob& knob, std::string* error);

// Raises KeyboardInterrupt in the Python code that runs (when the interpreter
// runs at all). Safe in a signal handler.
void interruptPython();

// The node's analysis (its operator's Executable) over first..last, one
// progress step per frame. Throws RenderError when the node has none or its
// operator failed, RenderInterrupted after an interrupt (the pass was ended).
void executeNode(Norv::Image::Node& node, int first, int last, TerminalProgress* progress);

} // namespace Ambrel
