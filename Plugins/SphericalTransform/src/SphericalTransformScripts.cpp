// The file's names and the scripts of the operator's buttons (Python for the
// host's `ambrel` module, run as written).
#include <SphericalTransform/SphericalTransformPlugin.h>

#include <string>

namespace Quennel {
namespace Research {

namespace {

// Built on first use: the registration's static initialiser asks for them.
struct Names {
    std::string displayName, className, version;
    // The three strings are built in order, each from the one before: displayName is
    // "S_SphericalTransform", className "S_SphericalTransform1_0" and version
    // "S_SphericalTransform 1.0v2".
    Names()
    {
        const std::string prefix = "S_", name = "SphericalTransform";
        displayName = prefix + name;
        className = displayName + "1" + "_" + "0";
        version = displayName + " " + "1" + "." + "0" + "v2";
    }
};

const Names& names()
{
    // The single instance is never changed after construction, so the c_str() pointers handed out
    // below stay valid until static destruction.
    static const Names n;
    return n;
}

} // namespace

const char* sphericalTransformClassName() { return names().className.c_str(); }
const char* sphericalTransformAlias() { return "VR_SphericalTransform1_0"; }
const char* sphericalTransformBuildStamp() { return "Sep  7 2016 for 9.0v6"; }
const char* sphericalTransformDisplayName() { return names().displayName.c_str(); }
const char* sphericalTransformVersion() { return names().version.c_str(); }

// Pairs knobs by name: "focalInput" loses its last five characters and "focal" then finds
// "focalOutput", so each such Input knob needs an Output partner. One side's text is held in
// outScript before it is overwritten. Moving toScript() text rather than values carries curves
// across too.
const std::string& swapScript()
{
    static const std::string s =
        "st = ambrel.thisNode()\n"
        "knobPrefixes = [n[:-5] for n, v in st.knobs().iteritems() if (n[-5:] == \"Input\"  and not "
        "isinstance(st[n], ambrel.PyScript_Knob))]\n"
        "for knobPrefix in knobPrefixes:\n"
        "    kI = st[knobPrefix+'Output']\n"
        "    kO = st[knobPrefix+'Input']\n"
        "    outScript = kO.toScript()\n"
        "    kO.fromScript(kI.toScript())\n"
        "    kI.fromScript(outScript)";
    return s;
}

namespace {

// Takes the knobs by position, from the tab labelled Input up to the tab labelled Output, so knob
// order and tab labels decide what is copied. The last five characters are cut without checking
// them: a named knob there, unless a PyScript_Knob, must end in "Input". The final newline lets
// callers append their own statement.
std::string copyHead()
{
    return "st = ambrel.thisNode()\n"
           "tabKnobIndexes = dict((st.knob(i).label(),i) for i in range(0, st.numKnobs()) if isinstance(st.knob(i), "
           "ambrel.Tab_Knob))\n"
           "knobPrefixes = [st.knob(i).name()[:-5] for i in range(tabKnobIndexes['Input'], tabKnobIndexes['Output']) "
           "if "
           "st.knob(i).name() != '' and not isinstance(st.knob(i), ambrel.PyScript_Knob)]\n";
}

} // namespace

const std::string& copyOutputToInputScript()
{
    static const std::string s =
        copyHead() + "[st[kP+'Input'].fromScript(st[kP+'Output'].toScript()) for kP in knobPrefixes]";
    return s;
}

const std::string& copyInputToOutputScript()
{
    static const std::string s =
        copyHead() + "[st[kP+'Output'].fromScript(st[kP+'Input'].toScript()) for kP in knobPrefixes]";
    return s;
}

const std::string& exportScript()
{
    // The menu's value is itself Python, and eval takes an expression only, not a statement.
    static const std::string s = "script = ambrel.thisNode()['exportMenu'].value() \neval(script)";
    return s;
}

} // namespace Research
} // namespace Quennel
