/*
 * Turns the words of one invocation into a CommandLine, or throws UsageError with text meant for
 * the user. Leading -q words are taken first, then the command; help and python return early,
 * while the other commands go through one option loop that gathers the plain words aside. Those
 * words are given their meaning, and the rules between options are checked, only after the loop,
 * because options may stand before or after them. The small parsers refuse leftover characters, so
 * that a mistyped number is reported and not cut short.
 */
#include "ambrel/CommandLine.h"

#include "ambrel/Script.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace Ambrel {

namespace {

// Reads a decimal int at pos and moves pos past it, only on success. What follows the number is
// left to the caller, which is how parseFrameRange finds its separator. pos may equal the length:
// the terminating zero is then read and refused.
bool parseInt(const std::string& s, size_t& pos, int& out)
{
    const char* begin = s.c_str() + pos;
    char* end = nullptr;
    // strtol by itself would skip leading spaces and take a plus sign; this test refuses both. A
    // lone "-" passes here and fails below, where strtol leaves end at begin.
    if (!(*begin == '-' || (*begin >= '0' && *begin <= '9')))
        return false;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    // Where long is wider than int, a value such as 3000000000 raises no ERANGE, so the int bounds
    // are tested as well.
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    out = int(v);
    pos += size_t(end - begin);
    return true;
}

} // namespace

// Reads a limit given by an option or by the environment; `what` names the source in the error.
// Fractions such as "1.5" are accepted.
double parseMemoryLimit(const std::string& text, const std::string& what)
{
    char* end = nullptr;
    errno = 0;
    const double gb = std::strtod(text.c_str(), &end);
    // Written as !(gb > 0) so that "nan" is refused too, and "inf" fails the upper bound. That
    // bound also keeps the later product gb * 1e9 at 1e18 or less, which a 64-bit size holds.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !(gb > 0) || gb > 1e9)
        throw UsageError(what + " needs a number of gigabytes above 0 and at most 1000000000, not '" + text + "'");
    return gb;
}

// Accepts "first-last" or a single frame, negative numbers included. "10-20" stops the first parse
// at pos 2 and gives 10 to 20. "-5--2" reads -5, takes the next dash as the separator, then reads
// -2. "10-" is refused, since no number follows the dash.
FrameRange parseFrameRange(const std::string& text)
{
    FrameRange r;
    size_t pos = 0;
    if (!parseInt(text, pos, r.first))
        throw UsageError("bad frame range '" + text + "' (use first-last or one frame)");
    // One frame alone is a range of that frame: "7" gives 7 to 7. The single-frame commands rely
    // on this when they compare first with last.
    r.last = r.first;
    if (pos < text.size()) {
        if (text[pos] != '-')
            throw UsageError("bad frame range '" + text + "' (use first-last or one frame)");
        ++pos;
        if (!parseInt(text, pos, r.last) || pos != text.size())
            throw UsageError("bad frame range '" + text + "' (use first-last or one frame)");
    }
    if (r.last < r.first)
        throw UsageError("frame range '" + text + "' ends before it starts");
    // An empty reason means that the range is accepted.
    if (const std::string why = frameRangeProblem(r.first, r.last); !why.empty())
        throw UsageError("bad frame range '" + text + "': " + why);
    return r;
}

// Shown by the help command and after an unknown command. The text is kept by hand beside the
// parser, so a changed option has to be changed here too.
const char* usageText()
{
    return "usage:\n"
           "  ambrel render SCRIPT [-n NODE]... [-F first-last] [-o OUT] [-j THREADS] [-q]\n"
           "      render the named nodes (default: every Write node) over the frames\n"
           "  ambrel info [CLASS]\n"
           "      list the node classes, or one class's knobs with their defaults\n"
           "  ambrel metadata SCRIPT -n NODE [-F frame] [--view VIEW]\n"
           "      print the metadata that reaches a node's output\n"
           "  ambrel save SCRIPT [-o OUT]\n"
           "      load a script and save it back (to OUT when given)\n"
           "  ambrel python [-q] FILE.py [ARGS]...\n"
           "      run a Python script with the module ambrel\n"
           "  ambrel press SCRIPT NODE.KNOB [-F frame] [--save] [-o OUT] [-q]\n"
           "      press a button of a node; --save writes the script back (to OUT when given)\n"
           "  ambrel execute SCRIPT -n NODE [-F first-last] [-q]\n"
           "      run a node's analysis over the frames\n"
           "  ambrel monitor SCRIPT -n NODE [-F first-last] [--list | --datum N] [--mode mono|stereo]\n"
           "                 [--frames N] [--screenshot FILE]\n"
           "      show a node's lat-long frames on a head-mounted display (--list: the headsets)\n"
           "  ambrel help\n"
           "      this text\n"
           "options for every command: --yes / --no answer questions (default no);\n"
           "  -q (also before the command): no progress and no diagnostic lines of the libraries;\n"
           "  --memory-limit GB: the most one image may take (default: half the machine's memory)\n"
           "environment: AMBREL_PLUGIN_PATH (plug-in folders, separated by ':'),\n"
           "  AMBREL_MEMORY_LIMIT (gigabytes, as --memory-limit)\n";
}

// For a repeated option the last one wins, except -n, which adds a node each time.
CommandLine parseCommandLine(const std::vector<std::string>& given)
{
    CommandLine cl;
    // -q may also stand before the command ("ambrel -q execute ...").
    std::vector<std::string> args = given;
    // Only -q is known in this place; another option before the command would be taken as the
    // command name and refused below.
    while (!args.empty() && args[0] == "-q") {
        cl.quiet = true;
        args.erase(args.begin());
    }
    if (args.empty())
        throw UsageError("no command given");
    cl.command = args[0];
    // The three spellings become one, and words after them are not looked at.
    if (cl.command == "help" || cl.command == "-h" || cl.command == "--help") {
        cl.command = "help";
        return cl;
    }
    if (cl.command == "python") {
        // Everything after the file belongs to the script; options before it are ours.
        size_t i = 1;
        // Stops at the first word that is not an option; a lone "-" counts as the file. In "python
        // -q a.py -q x" the first -q is taken here, a.py becomes the script, and the script
        // receives "-q" and "x".
        for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
            if (args[i] == "--yes" || args[i] == "--no")
                cl.answerYes = args[i] == "--yes";
            else if (args[i] == "-q")
                cl.quiet = true;
            else if (args[i] == "--memory-limit" && i + 1 < args.size())
                cl.memoryLimitGB = parseMemoryLimit(args[++i], "--memory-limit");
            else
                throw UsageError("unknown option '" + args[i] + "'");
        }
        if (i >= args.size())
            throw UsageError("'python' needs a script file");
        cl.script = args[i];
        cl.scriptArgs.assign(args.begin() + long(i) + 1, args.end());
        return cl;
    }
    const bool takesScript = cl.command == "render" || cl.command == "metadata" || cl.command == "save" ||
                             cl.command == "press" || cl.command == "execute" || cl.command == "monitor";
    if (!takesScript && cl.command != "info")
        throw UsageError("unknown command '" + cl.command + "'");

    std::vector<std::string> positional;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next word whatever it looks like, so "-F -5" works, and moves i on so that the
        // loop doesn't read it again as an option. The reference stays valid because args no
        // longer changes.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw UsageError("option " + a + " needs a value");
            return args[++i];
        };
        if (a == "-n") {
            cl.nodes.push_back(value());
        } else if (a == "-F") {
            cl.frames = parseFrameRange(value());
            cl.hasFrames = true;
        } else if (a == "-o") {
            cl.output = value();
        } else if (a == "--view") {
            cl.view = value();
        } else if (a == "-j") {
            const std::string& v = value();
            size_t pos = 0;
            // The comparison with the length refuses "4x", which parseInt alone would accept as 4.
            if (!parseInt(v, pos, cl.threads) || pos != v.size() || cl.threads < 1)
                throw UsageError("-j needs a whole thread count from 1 to 2147483647, not '" + v + "'");
        } else if (a == "-q") {
            cl.quiet = true;
        } else if (a == "--memory-limit") {
            cl.memoryLimitGB = parseMemoryLimit(value(), "--memory-limit");
        } else if (cl.command == "monitor" && a == "--list") {
            cl.listDevices = true;
        } else if (cl.command == "monitor" && a == "--datum") {
            // A 64-bit number, all digits, that names one of OpenHMD's devices: the device
            // library reads only the low 8 bits, so a larger one would open another device.
            const std::string& v = value();
            char* end = nullptr;
            // strtoull accepts leading spaces and signs, and turns "-1" into a huge value without
            // an error; the digits-only test below refuses those. errno is cleared first, since a
            // successful call leaves an old value in it.
            errno = 0;
            cl.datum = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || *end || errno == ERANGE ||
                cl.datum > kLargestDatum)
                throw UsageError("--datum needs an OpenHMD device number from 0 to " + std::to_string(kLargestDatum) +
                                 ", not '" + v + "'");
            cl.hasDatum = true;
        } else if (cl.command == "monitor" && a == "--mode") {
            const std::string& v = value();
            if (v != "mono" && v != "stereo")
                throw UsageError("--mode is mono or stereo, not '" + v + "'");
            cl.stereo = v == "stereo";
        } else if (cl.command == "monitor" && a == "--frames") {
            const std::string& v = value();
            size_t pos = 0;
            if (!parseInt(v, pos, cl.repaints) || pos != v.size() || cl.repaints < 1)
                throw UsageError("--frames needs a number of repaints of 1 or more");
        } else if (cl.command == "monitor" && a == "--screenshot") {
            cl.screenshot = value();
            if (cl.screenshot.empty())
                throw UsageError("--screenshot needs a file name");
        } else if (a == "--save") {
            cl.save = true;
        } else if (a == "--yes" || a == "--no") {
            cl.answerYes = a == "--yes";
        } else if (a.size() > 2 && a[0] == '-' && std::string("nFoj").find(a[1]) != std::string::npos) {
            // "-j4", as other tools take it: say how this one does.
            throw UsageError("unknown option '" + a + "': its value goes after a space, '" + a.substr(0, 2) + " " +
                             a.substr(2) + "'");
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError("unknown option '" + a + "'");
        } else {
            // A lone "-" also lands here, as the option tests above ask for more than one
            // character.
            positional.push_back(a);
        }
    }

    // From here on the whole line is known, so the result no longer depends on the order in which
    // the words were given.
    if (cl.command == "press") {
        // One dot is enough here; runPress splits at the last one.
        if (positional.size() != 2 || positional[1].find('.') == std::string::npos)
            throw UsageError("'press' needs a script file and NODE.KNOB");
        cl.script = positional[0];
        cl.knob = positional[1];
        if (!cl.nodes.empty())
            throw UsageError("'press' names its node in NODE.KNOB");
        if (cl.frames.last != cl.frames.first)
            throw UsageError("'press' runs at one frame: -F frame");
    } else if (cl.command == "monitor") {
        if (positional.size() > 1)
            throw UsageError("'monitor' needs one script file");
        if (!positional.empty())
            cl.script = positional[0];
        if (cl.listDevices && cl.hasDatum)
            throw UsageError("--list and --datum do not go together");
        // With --list neither script nor node is required.
        if (!cl.listDevices && (cl.script.empty() || cl.nodes.size() != 1))
            throw UsageError("'monitor' needs a script file and one node: SCRIPT -n NODE");
    } else if (takesScript) {
        if (positional.size() != 1)
            throw UsageError("'" + cl.command + "' needs one script file");
        cl.script = positional[0];
    } else {
        if (positional.size() > 1)
            throw UsageError("'info' takes at most one class name");
        if (!positional.empty())
            cl.className = positional[0];
    }
    if (cl.command == "metadata") {
        // runMetadata reads nodes[0] without a test of its own and relies on this one.
        if (cl.nodes.size() != 1)
            throw UsageError("'metadata' needs one node: -n NODE");
        if (cl.frames.last != cl.frames.first)
            throw UsageError("'metadata' reads one frame: -F frame");
    }
    if (cl.command == "render" && !cl.output.empty() && cl.nodes.size() > 1)
        throw UsageError("-o names one output: give one node with -n");
    // runExecute likewise reads nodes[0] unchecked.
    if (cl.command == "execute" && cl.nodes.size() != 1)
        throw UsageError("'execute' needs one node: -n NODE");
    if (cl.save && cl.command != "press")
        throw UsageError("--save belongs to 'press'");
    if (cl.command == "save" && (!cl.nodes.empty() || cl.hasFrames))
        throw UsageError("'save' takes only a script and -o");
    return cl;
}

} // namespace Ambrel
