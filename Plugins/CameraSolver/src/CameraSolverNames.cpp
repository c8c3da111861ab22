// The names, the preview format and the button scripts of the camera solver,
// built on first use so that the registration may read them during static
// initialisation.

#include <CameraSolver/CameraSolverPlugin.h>

#include <string>

namespace Quennel {
namespace Research {

namespace {

// Supplies the fixed texts of the operator: its names, the preview format and the Python run by
// its panel buttons. Each function returns a pointer to a string literal or into a function-local
// static, so callers may keep it but must not free it. The display name feeds the version name,
// and the four simple buttons share one script template, while matching has a longer script that
// may first ask the user.
const std::string& displayNameText()
{
    static const std::string name = std::string("S") + "_" + "CameraSolver";
    return name;
}

// The hidden button wrapped in a named undo group.
std::string pressInUndoGroup(const char* group, const char* button)
{
    // Both arguments are pasted between single quotes with no escaping, so neither may contain a
    // quote. The leading end call comes before begin so that the new group does not nest in one
    // already open.
    return std::string("ambrel.Undo.end() \n") + "ambrel.Undo.begin( '" + group + "' ) \n" +
           "rig = ambrel.thisNode() \n" + "rig['" + button + "'].execute() \n" + "ambrel.Undo.end() \n";
}

} // namespace

const char* cameraSolverDisplayName() { return displayNameText().c_str(); }

// The class name the host saves in scripts: not derived from the display name.
const char* cameraSolverClassName() { return "S_RezavoVezuzo1_0"; }

const char* cameraSolverSecondName() { return "ZU_DozaroZidova1_0"; }

const char* cameraSolverVersionName()
{
    // Gives "S_CameraSolver 1.0v2", which node_help uses as its heading.
    static const std::string name = displayNameText() + " " + "1" + "." + "0" + "v2";
    return name.c_str();
}

const char* cameraSolverBuildStamp() { return "Sep  7 2016 for 9.0v6"; }

Norv::Image::Format* cameraSolverPreviewFormat()
{
    // The lookup runs once and its result is kept, null included, so users of the format must test
    // it, as _validate does.
    static Norv::Image::Format* const format = Norv::Image::Format::findExisting(2048, 1024, 1.0);
    return format;
}

const char* matchScript()
{
    // Unmatched cameras go ahead without a question; matched ones need a yes, worded by whether a
    // solve would be lost too. The last end call is not indented, so the undo group closes even
    // when the user declines.
    static const std::string text = "ambrel.Undo.end() \n"
                                    "ambrel.Undo.begin( 'Match cameras' ) \n"
                                    "rig = ambrel.thisNode() \n"
                                    "proceed = True \n"
                                    "if proceed : \n"
                                    "  matched = rig['isMatched'].getValue() \n"
                                    "  solved = rig['isSolved'].getValue() \n"
                                    "  if matched and not solved : \n"
                                    "    proceed = ambrel.ask( 'Proceeding will reset the existing camera matches. "
                                    "Are you sure?' ) \n"
                                    "  elif matched and solved : \n"
                                    "    proceed = ambrel.ask( 'Proceeding will reset the camera matches and solve. "
                                    "Are you sure?' ) \n"
                                    "if proceed : \n"
                                    "  rig['executeType'].setValue(0) \n"
                                    "  ambrel.execute( rig, rig.firstFrame(), rig.lastFrame() ) \n"
                                    "ambrel.Undo.end() \n";
    return text.c_str();
}

const char* solveScript()
{
    static const std::string text = pressInUndoGroup("Solve cameras", "doSolveCameras");
    return text.c_str();
}

const char* refineScript()
{
    static const std::string text = pressInUndoGroup("Refine cameras", "doRefineCameras");
    return text.c_str();
}

const char* rejectScript()
{
    static const std::string text = pressInUndoGroup("Delete matches", "doRejectMatches");
    return text.c_str();
}

const char* resetScript()
{
    static const std::string text = pressInUndoGroup("Reset cameras", "doResetCameras");
    return text.c_str();
}

// The script does not define setPresetRigDefinition, so the interpreter must already know it when
// the button is pressed.
const char* setupRigScript() { return "rig = ambrel.thisNode() \nsetPresetRigDefinition( rig ) \n"; }

// The value of the chosen menu entry is itself Python source, so an entry must hold an expression
// that eval accepts.
const char* exportScript() { return "script = ambrel.thisNode()['exportMenu'].value() \neval(script)"; }

} // namespace Research
} // namespace Quennel
