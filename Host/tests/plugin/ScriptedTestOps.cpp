// Operators for the host's scripting tests: paired Input/Output knobs with
// the swap and copy buttons the projection operators carry, old knob names,
// buttons that change three knobs, and an analysis that logs every call of
// the driver to a file.
#include <Norv/Image/Description.h>
#include <Norv/Image/Executable.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/NoIop.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using namespace Norv::Image;

namespace {

// Defines three test operators and binds each to its class name through the Description objects at
// the end. The first carries button scripts that find their target knobs by name suffix or by
// position between tabs, so knob names and order in its knobs() are part of the scripts' contract.
// The second is an analysis whose driver calls beginExecution, which rebuilds the view set, before
// asking for views, skipped frames and executions; its log lines go through write(). The third
// supplies only an HTML help text.
const char* const kStamp = "Sep  7 2016 for 9.0v6";
// A null pointer ends the list. Knobs store the index, so inserting an item would change what
// stored numbers such as the 2 in knob_changed select.
const char* const kProjections[] = {"latlong", "cubemap", "rectilinear", "fisheye", nullptr};

// The button scripts as the operators carry them (two blanks before "and").
const char* const kSwapScript =
    "st = ambrel.thisNode()\nknobPrefixes = [n[:-5] for n, v in st.knobs().iteritems() if (n[-5:] == \"Input\"  and "
    "not isinstance(st[n], ambrel.PyScript_Knob))]\nfor knobPrefix in knobPrefixes:\n    kI = "
    "st[knobPrefix+'Output']\n    kO = st[knobPrefix+'Input']\n    outScript = kO.toScript()\n    "
    "kO.fromScript(kI.toScript())\n    kI.fromScript(outScript)";
// Takes the knobs from the tab labelled Input up to the one labelled Output and cuts five
// characters off each name, so focalInput gives focal. A knob placed between those tabs therefore
// needs a name ending in Input and a partner ending in Output. Script buttons are left out because
// they have no value to copy.
const char* const kCopyHead =
    "st = ambrel.thisNode()\ntabKnobIndexes = dict((st.knob(i).label(),i) for i in range(0, st.numKnobs()) if "
    "isinstance(st.knob(i), ambrel.Tab_Knob))\nknobPrefixes = [st.knob(i).name()[:-5] for i in "
    "range(tabKnobIndexes['Input'], tabKnobIndexes['Output']) if st.knob(i).name() != '' and not "
    "isinstance(st.knob(i), ambrel.PyScript_Knob)]\n";
// Kept as a std::string at namespace scope so that the c_str() pointer handed to PyScript_knob in
// knobs() stays valid while the plug-in is loaded.
const std::string kCopyOutputToInput =
    std::string(kCopyHead) + "[st[kP+'Input'].fromScript(st[kP+'Output'].toScript()) for kP in knobPrefixes]";
const std::string kCopyInputToOutput =
    std::string(kCopyHead) + "[st[kP+'Output'].fromScript(st[kP+'Input'].toScript()) for kP in knobPrefixes]";
// Evaluates the text of the chosen menu item. With the default item, None, this does nothing.
const char* const kExportScript = "script = ambrel.thisNode()['exportMenu'].value() \neval(script)";
// Menu items that are scripts: one expression, one with statements.
const char* const kExportItems[] = {
    "None", "ambrel.thisNode()['focalOutput'].setValue(7); ambrel.thisNode()['focalInput'].setValue(8)", nullptr};
// The second argument in setValue(13, 1) picks component 1, so only the y rotation changes; x and
// z keep their values.
const char* const kSetThree = "n = ambrel.thisNode() \nn['focalInput'].setValue(11) \nn['focalOutput'].setValue(12) \n"
                              "n['rotationAnglesInput'].setValue(13, 1) \n";
// The raise comes last on purpose: by then a knob is changed, a node created and the input
// disconnected, so there are three kinds of edit to look for after the failure.
const char* const kBroken =
    "n = ambrel.thisNode()\nn['focalInput'].setValue(99)\nambrel.createNode('Constant', 'Leftover')\n"
    "n.setInput(0, None)\nraise ValueError('broken on purpose')";
// The knob changes only when the question is answered with yes; otherwise the script ends without
// an edit.
const char* const kAskFirst = "if ambrel.ask('Proceeding will reset the existing camera matches. Are you sure?'):\n"
                              "  ambrel.thisNode()['focalInput'].setValue(1)\n";

// The camera buttons' texts: every line ends with a blank, two blanks indent.
const char* const kMatchScript =
    "ambrel.Undo.end() \nambrel.Undo.begin( 'Match cameras' ) \nrig = ambrel.thisNode() \nproceed = True \n"
    "if proceed: \n  matched = rig['isMatched'].getValue() \n  solved = rig['isSolved'].getValue() \n"
    "  if matched and not solved: \n"
    "    proceed = ambrel.ask( 'Proceeding will reset the existing camera matches. Are you sure?' ) \n"
    "  elif matched and solved: \n"
    "    proceed = ambrel.ask( 'Proceeding will reset the camera matches and solve. Are you sure?' ) \n"
    "if proceed: \n  rig['executeType'].setValue(0) \n"
    "  ambrel.execute( rig, rig.firstFrame(), rig.lastFrame() ) \nambrel.Undo.end() \n";
// The script neither defines nor imports setPresetRigDefinition, so the name has to exist in the
// interpreter that runs it.
const char* const kSetupRigScript = "rig = ambrel.thisNode() \nsetPresetRigDefinition( rig ) \n";
const char* const kReferenceFrameScript = "ambrel.thisNode().knob('reference_frame').setValue(ambrel.frame())";

class ScriptedOp : public NoIop {
public:
    explicit ScriptedOp(Node* node) : NoIop(node) {}
    const char* Class() const override { return "AmbrelTestScripted"; }
    const char* node_help() const override { return "Test operator with script buttons."; }
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }

    // The order of the calls matters: the copy scripts walk knob indexes from the Input tab to the
    // Output tab, so moving a knob across a tab changes what they copy.
    void knobs(Knob_Callback f) override
    {
        Tab_knob(f, "Input");
        Enumeration_knob(f, &projIn_, kProjections, "projTypeInput", "projection");
        XYZ_knob(f, rotIn_, "rotationAnglesInput", "rotation");
        Float_knob(f, &focalIn_, "focalInput", "focal");
        // This name itself ends in Input, which is why the scripts have to test for PyScript_Knob
        // and not for the suffix alone.
        PyScript_knob(f, kCopyOutputToInput.c_str(), "copyOutputToInput", "Copy from output");
        Tab_knob(f, "Output");
        Enumeration_knob(f, &projOut_, kProjections, "projTypeOutput", "projection");
        XYZ_knob(f, rotOut_, "rotationAnglesOutput", "rotation");
        Float_knob(f, &focalOut_, "focalOutput", "focal");
        PyScript_knob(f, kCopyInputToOutput.c_str(), "copyInputToOutput", "Copy from input");
        Tab_knob(f, "Tools");
        PyScript_knob(f, kSwapScript, "swap", "Swap Input/Output");
        Enumeration_knob(f, &export_, kExportItems, "exportMenu", "export");
        PyScript_knob(f, kExportScript, "exportButton", "Create");
        PyScript_knob(f, kSetThree, "setThree", "Set three");
        PyScript_knob(f, kBroken, "broken", "Broken");
        PyScript_knob(f, kAskFirst, "askFirst", "Ask first");
        Button(f, "bump", "Bump");
        // This button carries its own command text for two knobs; knob_changed returns 0 for it,
        // as it answers to bump alone.
        Button(f, "hostSet", "Host set", "knob focalInput 5; knob rotationAnglesInput.y 6");
        // The old names cover several forms of replacement: a command with $value, a command for
        // one component, a bare new name, a message, and a null pointer for no replacement.
        Obsolete_knob(f, "inProjType", "knob projTypeInput $value");
        Obsolete_knob(f, "rxInput", "knob rotationAnglesInput.x $value");
        Obsolete_knob(f, "oldFocal", "focalInput");
        Obsolete_knob(f, "gains",
                      "message \"Warning: ColourMatcher saved with previous version, re-analysis required.\"");
        Obsolete_knob(f, "enableMultiGPU", nullptr);
    }

    // The plain button changes three knobs from C++.
    int knob_changed(Knob* k) override
    {
        // Every knob but bump is turned away here, so a call caused by the set_value lines below
        // could not start another round of changes.
        if (k != knob("bump"))
            return 0;
        // From the defaults 10 and 20, one press gives 11 and 21, and the output projection
        // becomes index 2, rectilinear. A second press gives 12 and 22 and leaves the projection
        // as it is.
        knob("focalInput")->set_value(knob("focalInput")->get_value() + 1);
        knob("focalOutput")->set_value(knob("focalOutput")->get_value() + 1);
        knob("projTypeOutput")->set_value(2);
        return 1;
    }

private:
    int projIn_ = 0, projOut_ = 0, export_ = 0;
    float rotIn_[3] = {0, 0, 0}, rotOut_[3] = {0, 0, 0};
    // The two focal defaults differ so that a swap or a copy shows in the values.
    float focalIn_ = 10, focalOut_ = 20;
};

// Every call of the driver is a line of the log file.
class LoggingAnalysis : public NoIop, public Executable {
public:
    // The object is both the operator and its own Executable, so executable() returns this and no
    // second object has to be owned.
    explicit LoggingAnalysis(Node* node) : NoIop(node), Executable(this) {}
    const char* Class() const override { return "AmbrelTestAnalysis"; }
    const char* node_help() const override { return "Test analysis that logs begin, frames and end."; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 1; }
    Executable* executable() override { return this; }

    void knobs(Knob_Callback f) override
    {
        String_knob(f, &log_, "log", "log file");
        String_knob(f, &skip_, "skip", "frames to skip");
        Int_knob(f, &delayMs_, "delay", "delay per frame (ms)");
        Int_knob(f, &failAt_, "failAt", "fail at frame");
        Int_knob(f, &executeType_, "executeType", "execute type");
        String_knob(f, &viewList_, "views", "view numbers to execute");
        // Sets executeType to 0 before executing, so a run from this button logs "begin type 0",
        // while the default of the knob is 1.
        PyScript_knob(f,
                      "node = ambrel.thisNode()\nnode['executeType'].setValue(0)\n"
                      "ambrel.execute( node, node.firstFrame(), node.lastFrame() )",
                      "analyse", "Analyse");
        // kMatchScript reads these two flags. With isMatched off it proceeds without a question;
        // with it on, isSolved decides which of the two questions is asked.
        Bool_knob(f, &matched_, "isMatched", "matched");
        Bool_knob(f, &solved_, "isSolved", "solved");
        PyScript_knob(f, kMatchScript, "matchCameras", "Match");
        PyScript_knob(f, kSetupRigScript, "setupRig", "Setup Rig");
        Int_knob(f, &referenceFrame_, "reference_frame", "reference frame");
        PyScript_knob(f, kReferenceFrameScript, "setReferenceFrame", "set to current frame");
    }

    void beginExecution() override
    {
        // Without this, views from an earlier run would stay in the set after the knob was
        // changed.
        views_.clear();
        std::istringstream in(knob("views")->get_text());
        // Reading stops at the first text that is no integer, so "1 2 x 3" gives views 1 and 2.
        // Duplicates collapse in the set.
        for (int v; in >> v;)
            views_.insert(v);
        write("begin type " + knob("executeType")->get_text());
    }
    // An empty set means no choice was made, and the base class decides. The reference points at
    // the member, whose contents last until the next beginExecution.
    const std::set<int>& executeViews() const override { return views_.empty() ? Executable::executeViews() : views_; }
    bool skipFrame(const OutputContext& ctx) override
    {
        std::istringstream in(knob("skip")->get_text());
        std::set<int> frames;
        for (int f; in >> f;)
            frames.insert(f);
        // The frame is cut to an integer before the lookup, so 3.7 matches a 3 in the list.
        if (!frames.count(int(ctx.frame())))
            return false;
        write("skip " + std::to_string(int(ctx.frame())));
        return true;
    }
    void executeFrame() override
    {
        const int frame = int(outputContext().frame());
        // Logged before the delay and the failure test, so a frame that fails or is aborted still
        // has its line. The view name is added only when the views knob gave a list.
        write("execute " + std::to_string(frame) +
              (views_.empty() ? std::string() : " " + OutputContext::viewname(outputContext().view())));
        // Waits in steps of 5 ms so that an abort is noticed quickly. A delay of 12 sleeps three
        // times, 15 ms in all.
        for (int waited = 0; waited < int(knob("delay")->get_value()) && !aborted(); waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (frame == int(knob("failAt")->get_value()))
            error("analysis failed at frame %d", frame);
    }
    void endExecution() override { write("end"); }

private:
    // Opens the file for appending and closes it on return, so each line is handed over before the
    // next driver call and lines of successive runs add up in one log.
    void write(const std::string& line)
    {
        std::ofstream out(knob("log")->get_text(), std::ios::app);
        out << line << "\n";
    }
    std::string log_ = "analysis.log", skip_, viewList_;
    std::set<int> views_;
    // failAt_ starts at -1000, a frame that ordinary ranges do not reach, so nothing fails by
    // default.
    int delayMs_ = 0, failAt_ = -1000, executeType_ = 1, referenceFrame_ = 1;
    bool matched_ = false, solved_ = false;
};

// Help written in HTML, as operators write it for a panel.
class HtmlHelpOp : public NoIop {
public:
    explicit HtmlHelpOp(Node* node) : NoIop(node) {}
    const char* Class() const override { return "AmbrelTestHtml"; }
    const char* node_help() const override { return "<h3>Heading</h3><p>Turns things &amp; shows &lt;them&gt;.</p>"; }
};

Op* buildScripted(Node* node) { return new ScriptedOp(node); }
Op* buildHtml(Node* node) { return new HtmlHelpOp(node); }
Op* buildAnalysis(Node* node) { return new LoggingAnalysis(node); }

// Each name given here equals what Class() of the built operator returns; keep the pair in step
// when renaming.
const Description scripted("AmbrelTestScripted", buildScripted, kStamp);
const Description analysis("AmbrelTestAnalysis", buildAnalysis, kStamp);
const Description html("AmbrelTestHtml", buildHtml, kStamp);

} // namespace
