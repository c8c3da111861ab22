// An operator for the host's tests of what an interactive session does
// around validation: it logs its UI updates, pre-validations, validations
// and knob changes to a file, can fail or create a view in pre-validation,
// and carries a table, a key-frame list, links, an axis and a view pair.
#include <Norv/Image/Description.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/MetaKeyFrameDelegate.h>
#include <Norv/Image/NoIop.h>
#include <Norv/Image/Node.h>

#include <fstream>
#include <mutex>
#include <string>

using namespace Norv::Image;

namespace {

// The op is its own key-frame delegate, so the `keys` knob asks this object for its frames and
// sends edits back to it. The tests compare whole lines of the form "node event", so changing the
// wording of a logged event breaks them.
class HookOp : public NoIop, public MetaKeyFrameDelegate {
public:
    explicit HookOp(Node* node) : NoIop(node) {}
    const char* Class() const override { return "AmbrelTestHooks"; }
    const char* node_help() const override { return "Test operator that logs the host's UI hooks."; }
    // With no required input the node can stand alone in a script, as the table and Python tests
    // use it.
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 1; }

    void knobs(Knob_Callback f) override
    {
        String_knob(f, &logFile_, "log", "log file");
        Bool_knob(f, &failPre_, "failPre", "fail in pre-validation");
        Int_knob(f, &preAnswer_, "preAnswer", "pre-validation answer without an error");
        String_knob(f, &createView_, "createView", "view to create in pre-validation");
        Bool_knob(f, &flag_, "flag", "flag");
        Button(f, "press", "Press");
        Link_knob(f, "flag", "flagLink", "flag");
        Link_knob(f, "press", "pressLink", "Press");
        if (f.makeKnobs()) {
            if (Knob* k = Table_knob(f, "cams", ""))
                if (KnobTable* t = k->table()) {
                    // The order of these calls sets the column numbers: 0 for e, 1 for id, 2 for
                    // name, 3 for focal. The bindings below and the logged cells such as "1,3"
                    // count on it.
                    t->addColumn("e", "e", KnobTable::CHECKBOX_COLUMN, true, 27, true);
                    t->addColumn("id", "id", KnobTable::NUMBER_COLUMN, false, 0, true);
                    t->addColumn("name", "name", KnobTable::TEXT_COLUMN, false, 140, true);
                    t->addColumn("focal", "focal", KnobTable::ANIMATED_NUMBER_COLUMN, true, 58, true);
                }
        } else {
            // In a pass that does not create knobs the table already exists, and its store is
            // begun before Table_knob is called for it.
            if (Knob* existing = knob("cams"))
                if (existing->table())
                    existing->table()->beginStore();
            Table_knob(f, "cams", "");
        }
        // Both branches end with Table_knob, so the last knob is the table here. A knob declared
        // in between would make this block bind nothing. Only columns 0 and 1 are bound to
        // members.
        if (Knob* k = f.lastKnob())
            if (KnobTable* t = k->table()) {
                t->bindColumn(0, &enabled_, 0);
                t->bindColumn(1, &ids_, 0);
                t->bindingDone();
            }
        // Only the pass that creates the knobs sets the delegate, to the object running that pass.
        if (Knob* k = MetaKeyFrame_knob(f, "keys", "Keys"))
            if (f.makeKnobs() && k->keyFrames())
                k->keyFrames()->setDelegate(this);
        Axis_knob(f, &transform_, "rigTransform", "transform");
        ViewPair_knob(f, pair_, "viewPair", "Views to Use");
    }

    int knob_changed(Knob* k) override
    {
        // The two special knobs are recognised by their address before anything is asked of `k`.
        // An input change is not logged and returns 0. A null knob logs nothing and returns 1.
        if (k == Knob::showPanel)
            log("showPanel");
        else if (k == Knob::inputChange)
            return 0;
        else if (k && k->table()) {
            // Each edited cell adds " row,column". An edit of row 1, column 0 ends the line with "
            // 1,0".
            std::string cells;
            for (const KnobTable::Cell& c : k->table()->editedCells())
                cells += " " + std::to_string(c.row) + "," + std::to_string(c.column);
            log("table " + k->name() + " kind " + std::to_string(k->table()->lastChange().kind) + cells);
        } else if (k) {
            log("knob_changed " + k->name());
        }
        return 1;
    }

    bool updateUI(const OutputContext& ctx) override
    {
        // The cast drops the fraction, so frame 3.0 is logged as "frame 3".
        log("updateUI frame " + std::to_string(static_cast<int>(ctx.frame())));
        return true;
    }

    int doPreValidate(ViewerContext* ctx, PreValidateContext*) override
    {
        // Logging comes first, so a pre-validation that fails still leaves its line.
        log(std::string("preValidate") + (ctx ? " viewer" : " none"));
        // A failure returns before the view is created. `preAnswer_` is returned further down with
        // no error set, which gives the tests a non-zero answer that is not a failure.
        if (failPre_) {
            error("There are insufficient views to define a stereo pair. Please set up views for stereo.");
            return 1;
        }
        if (!createView_.empty())
            OutputContext::create_view(createView_.c_str());
        return preAnswer_;
    }

    void _validate(bool for_real) override
    {
        log("validate");
        NoIop::_validate(for_real);
    }

    void getKeyFrames(void*, std::set<float>& frames) override
    {
        std::lock_guard<std::mutex> g(mutex_);
        frames = keys_;
    }
    void keyFrameAction(void*, int action) override
    {
        const float frame = static_cast<float>(uiContext().frame());
        // log() locks `mutex_` itself, and a std::mutex cannot be locked twice by one thread, so
        // the lock below must come after this call.
        log("keyFrameAction " + std::to_string(action) + " at " + std::to_string(static_cast<int>(frame)));
        std::lock_guard<std::mutex> g(mutex_);
        // The keys form a set: adding a frame that is present, or deleting one that is not,
        // changes nothing.
        if (action == ADD_KEY)
            keys_.insert(frame);
        if (action == DELETE_KEY)
            keys_.erase(frame);
    }

private:
    void log(const std::string& line)
    {
        // Every operator object of the node reads the knob, so the first one's
        // text is what counts.
        const Knob* k = knob("log");
        const std::string path = k ? k->get_text() : logFile_;
        if (path.empty())
            return;
        // The file is opened for appending and closed again for every line, so several nodes and
        // successive runs can share it, and each line is written out by the end of the statement.
        std::lock_guard<std::mutex> g(mutex_);
        std::ofstream(path, std::ios::app) << node_name() << " " << line << "\n";
    }

    std::string logFile_;
    bool failPre_ = false;
    int preAnswer_ = 0;
    std::string createView_;
    bool flag_ = false;
    std::vector<double> enabled_, ids_;
    Matrix4 transform_;
    int pair_[2] = {1, 1};
    // These are the frames the Python test expects before it adds 91.
    std::set<float> keys_{1.f, 31.f, 61.f};
    std::mutex mutex_;
};

// As an object at namespace scope this is constructed when the plug-in is loaded, and the function
// it holds makes a new HookOp for a node. The name is the one Class() returns.
const Description hooks(
    "AmbrelTestHooks", [](Node* n) -> Op* { return new HookOp(n); }, "Sep  7 2016 for 9.0v6");

} // namespace
