// Analysis keys, the match pass and the rig actions, with a scripted solver
// in place of the shared library's.
#include "CameraSolverGraph.h"

#include <CameraSolver/AnalysisManager.h>
#include <CameraSolver/ControlPointsKnob.h>

#include <Norv/Image/Executable.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Undo.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace {

using namespace SolverGraph;
using namespace Quennel::Research;

// What the scripted solver was asked and what it hands back.
struct FakeSolver {
    // The arguments of one matcher call, with the isAnalysing knob as it stood during that call.
    // It has to be noted then, because the knob is lowered again before a test can look.
    struct MatchCall {
        int frame;
        unsigned long cameras;
        int matchType;
        bool overlap;
        bool analysing;
    };
    // The arguments of one solver call. The rig is a copy, so later changes to the node's rig do
    // not reach it. The track count is of matched frames, not of single feature tracks: one key
    // with many matches counts as 1.
    struct SolveCall {
        CameraRigDefinition initial;
        std::size_t tracks;
        int solveType, focalType, lensType;
        bool initialRotations, rigShape, levelRing;
        double diameter;
    };
    std::vector<MatchCall> matches;
    int colourCalls = 0;
    std::vector<SolveCall> solves;
    // Solved rig: the initial one with camera 0 turned by this yaw.
    double solvedYaw = 7.0;
    // Error given to every triangulated point. A negative value makes the points count as not
    // triangulated.
    double pointRMSE = 1.0;
    // Read by the single-rig solver alone; the flag after it is read by the animated one alone.
    bool throwOnSolve = false;
    bool returnShortLists = false;
    // Counts matcher calls from 1: with 2, the second call cancels. At -1 it equals no call count,
    // so nothing is cancelled.
    int cancelAtMatch = -1;
    Norv::Image::Op* op = nullptr;
};
// The solver functions have no parameter for a test's own data, so they reach it through this
// pointer. It is set only between SetUp and TearDown.
FakeSolver* fake = nullptr;

// Adds one track per call, joining cameras 0 and 1 whatever the number of inputs, so each matched
// key ends up with exactly one match.
void fakeTrackFeatures(Norv::Image::Op*, CameraTrack& track, const CameraRigDefinition& rig, MatchTypeEnum type,
                       bool overlap, int frame)
{
    const bool analysing = fake->op->knob("isAnalysing")->get_value() != 0.0;
    fake->matches.push_back({frame, rig.getNumberCameras(), static_cast<int>(type), overlap, analysing});
    FeatureTrack t;
    t.setFeatures({{0, Feature(1, 2)}, {1, Feature(3, 4)}});
    track.getTracks().push_back(t);
    // The track is stored before the cancel, so the key being matched at that moment keeps its
    // match.
    if (static_cast<int>(fake->matches.size()) == fake->cancelAtMatch)
        fake->op->cancel();
}

void fakeSetTrackColours(Norv::Image::Op*, CameraTrack&, const CameraRigDefinition&) { ++fake->colourCalls; }

// Returns a changed copy. Only camera 0 is turned, so a yaw of 7 there marks a rig that came from
// the solver, while the other cameras still show which rig it started from. A rig without cameras
// comes back as it is.
CameraRigDefinition turned(const CameraRigDefinition& rig)
{
    CameraRigDefinition out = rig;
    if (out.getNumberCameras() > 0) {
        CameraDefinition c = out.getCamera(0);
        c.setRotation(0, fake->solvedYaw, 0);
        out.setCamera(0, c);
    }
    return out;
}

// Writes through the pointers into the caller's own tracks, so the points stay written even if the
// solver throws afterwards.
void triangulate(const std::vector<CameraTrack*>& tracks)
{
    for (CameraTrack* frame : tracks)
        for (FeatureTrack& t : frame->getTracks())
            t.setPoint(Point(0, 0, -10, fake->pointRMSE));
}

// The bools a, b and c land in initialRotations, rigShape and levelRing, and d in the diameter.
// The list follows the field order of SolveCall, so the two must change together.
void record(const CameraRigDefinition& initial, const std::vector<CameraTrack*>& tracks, SolveTypeEnum s,
            FocalLengthTypeEnum f, LensDistortionTypeEnum l, bool a, bool b, bool c, double d)
{
    fake->solves.push_back({initial, tracks.size(), s, f, l, a, b, c, d});
}

void fakeSolveRig(Norv::Image::Op*, CameraRigDefinition& out, const CameraRigDefinition& initial,
                  const std::vector<CameraTrack*>& tracks, SolveTypeEnum s, FocalLengthTypeEnum f,
                  LensDistortionTypeEnum l, bool a, bool b, bool c, double d)
{
    record(initial, tracks, s, f, l, a, b, c, d);
    out = initial;
    triangulate(tracks);
    // Thrown late on purpose: the output rig and the points are already written, so the caller
    // must discard half-finished results, not merely skip a call that did nothing.
    if (fake->throwOnSolve)
        throw std::runtime_error("the solver gave up");
    out = turned(initial);
}

// Appends one frame and one rig for each matched frame, in the same order, so that entry i of one
// list belongs to entry i of the other.
void fakeSolveAnimatedRig(Norv::Image::Op*, std::vector<int>& frames, std::vector<CameraRigDefinition>& rigs,
                          const CameraRigDefinition& initial, const std::vector<CameraTrack*>& tracks, SolveTypeEnum s,
                          FocalLengthTypeEnum f, LensDistortionTypeEnum l, bool a, bool b, bool c, double d)
{
    record(initial, tracks, s, f, l, a, b, c, d);
    triangulate(tracks);
    for (const CameraTrack* t : tracks) {
        frames.push_back(t->getFrame());
        rigs.push_back(turned(initial));
    }
    // Drops the last rig but keeps its frame, so the lists differ in length by one.
    if (fake->returnShortLists && !rigs.empty())
        rigs.pop_back();
}

// A test calls build, sets keys with setKeys or matched, adjusts solver_ if it needs to, then
// presses a knob or runs a pass. It reads the outcome from the node's knobs and from the calls
// that solver_ recorded.
class Analysis : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = &solver_;
        // Queued answers and undo steps are held outside the fixture object, so what one test
        // leaves over would reach the next. They are cleared here and again in TearDown.
        Norv::Image::HostServices::clearAnswers();
        Norv::Image::Undo::clear();
    }
    void TearDown() override
    {
        Norv::Image::HostServices::clearAnswers();
        Norv::Image::Undo::clear();
        fake = nullptr;
    }

    // cameras inputs, each over frames first..last.
    void build(int cameras, int first = 1, int last = 30)
    {
        // Replaces the graph of an earlier call, so a test may build once per case in a loop; knob
        // pointers and track references taken before are no longer valid.
        graph_ = makeGraph(cameras);
        for (int i = 0; i < cameras; ++i) {
            NI::Node* read = graph_->find("Cam" + std::to_string(i + 1));
            read->knob("first")->set_value(first);
            read->knob("last")->set_value(last);
        }
        op_ = solver(*graph_);
        // The fake matcher reads and cancels through this pointer, so it has to follow each new
        // node.
        solver_.op = op_;
        // Only the recorded calls are reset. Settings such as solvedYaw, pointRMSE or throwOnSolve
        // keep their values from one build to the next.
        solver_.matches.clear();
        solver_.solves.clear();
        solver_.colourCalls = 0;
        SolverFunctions f;
        f.trackFeatures = &fakeTrackFeatures;
        f.setTrackColours = &fakeSetTrackColours;
        f.solveRig = &fakeSolveRig;
        f.solveAnimatedRig = &fakeSolveAnimatedRig;
        // Done for each new node, since the functions are set on that node's own manager.
        op_->getAnalysisManager().setSolverFunctions(f);
    }
    NI::Knob* knob(const char* name) const { return op_->knob(name); }
    double value(const char* name) const { return knob(name)->get_value(); }
    ControlPointsKnob* points() const { return dynamic_cast<ControlPointsKnob*>(knob("controlPoints")); }
    std::vector<double> keys() const
    {
        std::vector<double> out;
        for (int i = 0; i < knob("analysisKeyframe")->getKeyCount(); ++i)
            out.push_back(knob("analysisKeyframe")->getKeyTime(i));
        return out;
    }
    std::vector<int> trackFrames() const
    {
        std::vector<int> out;
        for (const CameraTrack* t : points()->getCameraTracks())
            out.push_back(t->getFrame());
        return out;
    }
    void setKeys(const std::vector<double>& frames)
    {
        // Clearing first makes the list given the whole set of keys; without it new keys would
        // join the old ones.
        knob("analysisKeyframe")->clear_animated();
        for (double f : frames)
            op_->getAnalysisManager().addAnalysisKey(f);
    }
    bool match(int first = 1, int last = 30)
    {
        // Type 0 selects the match pass; under type 1 the same pass leaves the matches alone.
        knob("executeType")->set_value(0);
        return Norv::Image::execute(*op_->executable(), first, last);
    }
    // Matched state with one two-camera track at each frame.
    void matched(const std::vector<double>& frames)
    {
        // The pass covers frames 1 to 200, so the keys given must lie in that range to get their
        // match.
        setKeys(frames);
        ASSERT_TRUE(match(1, 200));
        // Forgets the calls made while preparing, so that a test counts only its own.
        solver_.matches.clear();
    }
    std::string text(const char* name) const { return knob(name)->toScript(false); }
    std::string lastQuestion() const
    {
        // The newest message in the log, or an empty string if there is none. Tests clear the log
        // first, so that an older question cannot pass for the one expected.
        const auto messages = op_->log().messages;
        return messages.empty() ? std::string() : messages.back().text;
    }

    FakeSolver solver_;
    std::unique_ptr<Ambrel::Graph> graph_;
    // Found in graph_ and not owned here; it goes stale when build makes a new graph.
    CameraSolverPlugin* op_ = nullptr;
};

TEST_F(Analysis, FirstKeyIsTheCurrentFrameInsideTheSharedRange)
{
    struct Case {
        int cameras;
        double frame;
        double key;
    };
    // The inputs cover 1 to 100 and 50 to 200, so they share 50 to 100. Frame 10 is raised to 50,
    // frame 300 lowered to 100, and 70 kept. Without inputs the key goes to frame 1, whatever the
    // current frame.
    for (const Case& c : {Case{2, 10, 50}, Case{2, 300, 100}, Case{2, 70, 70}, Case{0, 300, 1}}) {
        build(c.cameras);
        if (c.cameras == 2) {
            graph_->find("Cam1")->knob("first")->set_value(1);
            graph_->find("Cam1")->knob("last")->set_value(100);
            graph_->find("Cam2")->knob("first")->set_value(50);
            graph_->find("Cam2")->knob("last")->set_value(200);
        }
        op_->setOutputContext(NI::OutputContext(c.frame, 1));
        op_->knob_changed(NI::Knob::showPanel);
        EXPECT_EQ(keys(), std::vector<double>{c.key}) << c.cameras << " inputs at " << c.frame;
        // Opened again: the node has its key and gets no other.
        op_->setOutputContext(NI::OutputContext(c.frame + 1, 1));
        op_->knob_changed(NI::Knob::showPanel);
        EXPECT_EQ(keys().size(), 1u);
    }
}

TEST_F(Analysis, KeyAllStepsFromTheFirstFrameAndStopsBelowTheLast)
{
    struct Case {
        int last;
        double step;
        std::vector<double> keys;
    };
    // With a last frame of 1000 and a step of 500 the walk gives 1 and 501, then 1001 is past the
    // end. With 1001 the next step lands on the last frame itself, which still gets no key. Steps
    // of 0 and -3 act as 1, which also keeps the walk from standing still. A single frame gives no
    // key at all.
    for (const Case& c : {Case{1000, 500, {1, 501}}, Case{1001, 500, {1, 501}}, Case{5, 0, {1, 2, 3, 4}},
                          Case{5, -3, {1, 2, 3, 4}}, Case{1, 500, {}}}) {
        build(1, 1, c.last);
        // A key that no case expects, so each one also shows that the old keys are replaced.
        setKeys({7});
        knob("keyStep")->set_value(c.step);
        ASSERT_TRUE(knob("addAllAnalysisKeys")->execute());
        EXPECT_EQ(keys(), c.keys) << c.last << " step " << c.step;
    }
}

TEST_F(Analysis, KeyListAddsAndDeletesAtTheViewerFrame)
{
    build(2);
    setKeys({1});
    // The list acts at the viewer's frame, not the node's. A fractional frame is stored as it is:
    // the key stays at 12.7.
    NI::HostServices::setUIContext(NI::OutputContext(12.7, 1));
    ASSERT_TRUE(knob("metaAnalysisKeys")->keyFrames()->keyFrameAction(0));
    std::set<float> shown;
    op_->getAnalysisManager().getKeyFrames(nullptr, shown);
    EXPECT_EQ(shown, (std::set<float>{1.0f, 12.7f}));
    // Frame 1.4 removes the key at 1: deleting goes by the whole frame. The key at 12.7 belongs to
    // frame 12 and stays.
    NI::HostServices::setUIContext(NI::OutputContext(1.4, 1));
    knob("metaAnalysisKeys")->keyFrames()->keyFrameAction(1);
    EXPECT_EQ(keys(), std::vector<double>{12.7});
    // Set back by hand, because SetUp and TearDown do not touch the viewer's frame.
    NI::HostServices::setUIContext(NI::OutputContext(1, 1));
}

TEST_F(Analysis, DeletingAKeyAsksByStateAndNoKeepsIt)
{
    struct Case {
        bool solved;
        std::vector<double> keys;
        const char* question;
    };
    // Without a solve the question is the same for the last key as for one of several. With a
    // solve it differs: losing the only key resets the solve, losing one of two leaves a solve
    // that needs an update.
    for (const Case& c :
         {Case{false, {1, 11}, "Proceeding will delete existing camera matches. Are you sure?"},
          Case{false, {1}, "Proceeding will delete existing camera matches. Are you sure?"},
          Case{true, {1}, "Proceeding will delete all camera matches and reset the solve. Are you sure?"},
          Case{true,
               {1, 11},
               "Proceeding will delete existing camera matches and the solve will need to be updated. Are you "
               "sure?"}}) {
        build(2);
        matched(c.keys);
        if (c.solved) {
            ASSERT_TRUE(knob("doSolveCameras")->execute());
        }
        const std::string before = text("controlPoints");
        op_->clearLog();
        // Answer 0 is "no". The key, its matches and the solved state must then all be as before.
        NI::HostServices::queueAnswer(0);
        EXPECT_FALSE(op_->getAnalysisManager().removeAnalysisKey(1));
        EXPECT_EQ(lastQuestion(), c.question);
        EXPECT_EQ(keys(), c.keys);
        EXPECT_EQ(text("controlPoints"), before);
        EXPECT_EQ(value("isSolved"), c.solved ? 1.0 : 0.0);
    }
}

TEST_F(Analysis, DeletingTheOnlyKeyOfASolvedNodeResetsEverything)
{
    build(2);
    matched({1});
    ASSERT_TRUE(knob("doSolveCameras")->execute());
    // Makes sure there is an error to clear; otherwise the check for 0 further down would hold
    // without any reset.
    ASSERT_NE(value("solveRMSError"), 0.0);
    NI::HostServices::queueAnswer(1);
    EXPECT_TRUE(op_->getAnalysisManager().removeAnalysisKey(1));
    EXPECT_TRUE(keys().empty());
    EXPECT_FALSE(knob("analysisKeyframe")->is_animated());
    EXPECT_EQ(value("isMatched"), 0.0);
    EXPECT_EQ(value("isSolved"), 0.0);
    EXPECT_EQ(value("solveRMSError"), 0.0);
    EXPECT_TRUE(points()->getCameraTracks().empty());
    CameraRigDefinition solvedRig;
    // Either outcome is accepted: no solved rig at all, or one without the yaw of 7 that marks the
    // fake solver's result.
    EXPECT_FALSE(rigKnob(*graph_)->getSolvedRig(solvedRig) && solvedRig.getCamera(0).getRotation()[1] == 7.0);
    EXPECT_EQ(op_->getCameraRigManager().getCameraRig(false).getCamera(0).getRotation()[1], 0.0);
    EXPECT_FALSE(knob("doSolveCameras")->isEnabled());
    EXPECT_FALSE(knob("doResetCameras")->isEnabled());
}

TEST_F(Analysis, DeleteAllWithoutKeysChangesNothing)
{
    build(2);
    matched({1});
    // Clears the curve directly, past the manager, which leaves matches without any key. No answer
    // is queued, since no question should come up in this state.
    knob("analysisKeyframe")->clear_animated();
    const std::string before = text("controlPoints");
    op_->clearLog();
    ASSERT_TRUE(knob("deleteAllAnalysisKeys")->execute());
    EXPECT_EQ(text("controlPoints"), before);
    EXPECT_EQ(value("isMatched"), 1.0);
    EXPECT_TRUE(op_->log().messages.empty());
    // With keys it asks once and clears the matches on yes.
    setKeys({1, 11});
    NI::HostServices::queueAnswer(1);
    ASSERT_TRUE(knob("deleteAllAnalysisKeys")->execute());
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(points()->getCameraTracks().empty());
    EXPECT_EQ(value("isMatched"), 0.0);
}

TEST_F(Analysis, MatchRunsOncePerKeyWithTheRigAndSettings)
{
    build(3);
    setKeys({1, 11, 21});
    knob("matchType")->set_value(2);
    knob("matchOverlap")->set_value(0);
    ASSERT_TRUE(match(1, 30));
    ASSERT_EQ(solver_.matches.size(), 3u);
    // The frames are checked in order, so the keys must be visited from first to last and each
    // only once.
    const int frames[] = {1, 11, 21};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(solver_.matches[i].frame, frames[i]);
        EXPECT_EQ(solver_.matches[i].cameras, 3u);
        EXPECT_EQ(solver_.matches[i].matchType, 2);
        EXPECT_FALSE(solver_.matches[i].overlap);
        EXPECT_TRUE(solver_.matches[i].analysing);
    }
    EXPECT_EQ(solver_.colourCalls, 3);
    EXPECT_EQ(trackFrames(), (std::vector<int>{1, 11, 21}));
    EXPECT_EQ(value("isAnalysing"), 0.0);
    EXPECT_EQ(value("isMatched"), 1.0);
    // A fresh match counts as unsolved, so solving and refining are offered and resetting is not.
    EXPECT_EQ(value("isSolved"), 0.0);
    EXPECT_TRUE(knob("doSolveCameras")->isEnabled());
    EXPECT_TRUE(knob("doRefineCameras")->isEnabled());
    EXPECT_FALSE(knob("doResetCameras")->isEnabled());
}

// The convergence depth shapes the preview only: a negative one fails the preview, never
// the Match of a script that holds it.
TEST_F(Analysis, MatchRunsWhateverTheConvergenceDepth)
{
    build(2);
    setKeys({1, 11});
    knob("convergenceDepth")->set_value(-1.0);
    ASSERT_TRUE(match(1, 30)) << op_->errorMessage();
    EXPECT_EQ(trackFrames(), (std::vector<int>{1, 11}));
    EXPECT_EQ(value("isMatched"), 1.0);
}

// Keys outside the frames the pass runs over were left out without a word.
TEST_F(Analysis, KeysOutsideTheMatchedFramesAreNamed)
{
    build(2);
    setKeys({-3, 5, 50});
    ASSERT_TRUE(match(1, 30));
    EXPECT_EQ(trackFrames(), std::vector<int>{5});
    std::vector<std::string> warnings;
    for (const auto& m : op_->log().messages)
        if (m.type == 'w')
            warnings.push_back(m.text);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"analysis key at frame -3 is outside the frames matched: it has no matches",
                                        "analysis key at frame 50 is outside the frames matched: it has no matches"}));
    EXPECT_EQ(value("isMatched"), 1.0);
}

TEST_F(Analysis, MatchWithoutKeysKeysAndMatchesTheCurrentFrame)
{
    build(2);
    op_->setOutputContext(NI::OutputContext(5, 1));
    // Starting a pass on a node without keys adds one at the current frame, here 5. The pass is
    // closed again before the full run, which then finds that key and matches it alone.
    op_->getAnalysisManager().beginMatchPass();
    EXPECT_EQ(keys(), std::vector<double>{5});
    op_->getAnalysisManager().endMatchPass();
    ASSERT_TRUE(match(1, 30));
    ASSERT_EQ(solver_.matches.size(), 1u);
    EXPECT_EQ(solver_.matches[0].frame, 5);
}

TEST_F(Analysis, SecondMatchLeavesNothingOfTheFirst)
{
    build(2);
    setKeys({1, 11});
    ASSERT_TRUE(match());
    // The new key shares no frame with the old ones, so any track still at 1 or 11 would be a
    // leftover.
    setKeys({5});
    ASSERT_TRUE(match());
    EXPECT_EQ(trackFrames(), std::vector<int>{5});
    EXPECT_EQ(points()->getCameraTrack(5).getTracks().size(), 1u);
}

TEST_F(Analysis, OtherExecuteTypesOnlyRaiseAndLowerAnalysing)
{
    build(2);
    matched({1});
    const std::string before = text("controlPoints");
    knob("executeType")->set_value(1);
    // Frame 3 has no key, so a match pass would skip it; under this type it is let through.
    EXPECT_FALSE(op_->getAnalysisManager().skipMatchFrame(NI::OutputContext(3, 1)));
    op_->getAnalysisManager().beginMatchPass();
    EXPECT_EQ(value("isAnalysing"), 1.0);
    // The pass is walked by hand, so that the flag can be read between its start and its end.
    op_->getAnalysisManager().matchFrame();
    op_->getAnalysisManager().endMatchPass();
    EXPECT_EQ(value("isAnalysing"), 0.0);
    EXPECT_TRUE(solver_.matches.empty());
    EXPECT_EQ(text("controlPoints"), before);
    EXPECT_EQ(value("isMatched"), 1.0);
}

TEST_F(Analysis, FractionalFrameIsMatchedAsItsWholeFrame)
{
    build(2);
    setKeys({10});
    knob("executeType")->set_value(0);
    AnalysisManager& m = op_->getAnalysisManager();
    m.beginMatchPass();
    // 10.6 counts as frame 10, where the key is; rounding to the nearest frame would give 11 and
    // miss it.
    EXPECT_FALSE(m.skipMatchFrame(NI::OutputContext(10.6, 1)));
    EXPECT_TRUE(m.skipMatchFrame(NI::OutputContext(11, 1)));
    // matchFrame takes no frame argument and works at the node's current one, so the context has
    // to be set first.
    op_->setOutputContext(NI::OutputContext(10.6, 1));
    m.matchFrame();
    m.endMatchPass();
    ASSERT_EQ(solver_.matches.size(), 1u);
    EXPECT_EQ(solver_.matches[0].frame, 10);
    EXPECT_EQ(trackFrames(), std::vector<int>{10});
}

TEST_F(Analysis, OneUndoRestoresThePreviousMatches)
{
    build(2);
    matched({1});
    const std::string before = text("controlPoints");
    setKeys({1, 11});
    // The group makes all the knob changes of the match one step, so a single undo has to bring
    // the old matches back.
    NI::Undo::begin("Match cameras");
    ASSERT_TRUE(match());
    NI::Undo::end();
    ASSERT_NE(text("controlPoints"), before);
    ASSERT_TRUE(NI::Undo::undo());
    EXPECT_EQ(text("controlPoints"), before);
}

TEST_F(Analysis, CancelledMatchEndsAnalysingAndKeepsFinishedKeys)
{
    build(2);
    setKeys({1, 11, 21});
    // The cancel falls in the second of three keys: 1 and 11 have their tracks by then, and 21 is
    // not reached.
    solver_.cancelAtMatch = 2;
    EXPECT_FALSE(match());
    EXPECT_EQ(value("isAnalysing"), 0.0);
    EXPECT_EQ(solver_.matches.size(), 2u);
    EXPECT_EQ(trackFrames(), (std::vector<int>{1, 11}));
    op_->clearInterrupts();
}

TEST_F(Analysis, FailingMatcherStillEndsAnalysing)
{
    build(2);
    setKeys({1});
    // Starts from the functions already installed and swaps only the matcher, so the other fakes
    // stay in place.
    SolverFunctions f = op_->getAnalysisManager().solverFunctions();
    f.trackFeatures = [](NI::Op*, CameraTrack&, const CameraRigDefinition&, MatchTypeEnum, bool, int) {
        throw std::runtime_error("no images");
    };
    op_->getAnalysisManager().setSolverFunctions(f);
    knob("executeType")->set_value(0);
    EXPECT_THROW(NI::execute(*op_->executable(), 1, 3), std::runtime_error);
    // The exception leaves the pass early, yet the flag must be lowered; otherwise the node would
    // go on claiming to analyse.
    EXPECT_EQ(value("isAnalysing"), 0.0);
    EXPECT_EQ(NI::Undo::depth(), 0);
}

TEST_F(Analysis, InputWithoutItsImageFailsTheMatchNamingIt)
{
    build(2);
    // Matched once while both pictures exist, so that the check on frame 1 below shows the old
    // tracks are gone after the failed match.
    matched({1});
    setKeys({1, 11});
    graph_->find("Cam2")->knob("file")->fromScript(scratch("missing.png"));
    EXPECT_FALSE(match());
    // The pictures are checked before the matcher is called. The message counts inputs from 1, so
    // Cam2 is input 2.
    EXPECT_TRUE(solver_.matches.empty());
    EXPECT_NE(op_->errorMessage().find("input 2: "), std::string::npos) << op_->errorMessage();
    EXPECT_NE(op_->errorMessage().find("missing.png"), std::string::npos) << op_->errorMessage();
    EXPECT_TRUE(points()->getCameraTrack(1).getTracks().empty());
    EXPECT_EQ(value("isAnalysing"), 0.0);
}

TEST_F(Analysis, SolveStartsFromTheDefaultRigRefineFromTheCurrent)
{
    build(2);
    matched({1});
    // A hand edit of the current rig.
    CameraRigDefinition edited = op_->getCameraRigManager().getCameraRig(false);
    // Camera 1 is edited because the fake solver turns only camera 0; its yaw of 33 then tells
    // which rig a solve started from.
    CameraDefinition c = edited.getCamera(1);
    c.setRotation(0, 33, 0);
    edited.setCamera(1, c);
    op_->getCameraRigManager().setSolvedRig(edited);

    knob("layoutType")->set_value(0);
    knob("focalLengthType")->set_value(1);
    knob("lensDistortionType")->set_value(3);
    knob("correctHorizontalRing")->set_value(0);
    ASSERT_TRUE(knob("doSolveCameras")->execute());
    ASSERT_EQ(solver_.solves.size(), 1u);
    const FakeSolver::SolveCall& s = solver_.solves[0];
    // The yaw is 0 and not 33: Solve ignores the edited rig and starts again from the default one.
    EXPECT_EQ(s.initial.getCamera(1).getRotation()[1], 0.0);
    EXPECT_EQ(s.initial.getCamera(0).getFormatWidth(), 16);
    EXPECT_TRUE(s.initialRotations);
    EXPECT_TRUE(s.rigShape);
    EXPECT_FALSE(s.levelRing);
    EXPECT_EQ(s.solveType, 0);
    EXPECT_EQ(s.focalType, 1);
    EXPECT_EQ(s.lensType, 3);
    EXPECT_EQ(s.tracks, 1u);
    EXPECT_EQ(value("isSolved"), 1.0);
    EXPECT_DOUBLE_EQ(op_->getCameraRigManager().getCameraRig(false).getCamera(0).getRotation()[1], 7.0);

    // The solve has replaced the current rig, so the edit is put back before refining.
    op_->getCameraRigManager().setSolvedRig(edited);
    ASSERT_TRUE(knob("doRefineCameras")->execute());
    ASSERT_EQ(solver_.solves.size(), 2u);
    EXPECT_NEAR(solver_.solves[1].initial.getCamera(1).getRotation()[1], 33.0, 1e-4);
    EXPECT_FALSE(solver_.solves[1].initialRotations);
    EXPECT_FALSE(solver_.solves[1].rigShape); // nodal layout
}

TEST_F(Analysis, RefineSolvesPositionsOnlyForASphericalRigAtTheOrigin)
{
    struct Case {
        int layout;
        double offset;
        bool rigShape;
    };
    // Positions are solved only for layout 1 with every camera exactly at the origin. An offset of
    // 1e-37 is tiny but still above zero even in single precision, so the test for the origin must
    // be exact and not within a tolerance. Layout 0 does not qualify even at the origin.
    for (const Case& c : {Case{1, 0.0, true}, Case{1, 1e-37, false}, Case{1, 0.01, false}, Case{0, 0.0, false}}) {
        build(2);
        matched({1});
        CameraRigDefinition rig = op_->getCameraRigManager().getCameraRig(false);
        for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
            CameraDefinition cam = rig.getCamera(i);
            // All cameras are moved to the origin first, so the offset of camera 1 below is the
            // only one in the rig.
            cam.setPosition(0, 0, 0);
            rig.setCamera(i, cam);
        }
        CameraDefinition cam = rig.getCamera(1);
        cam.setPosition(c.offset, 0, 0);
        rig.setCamera(1, cam);
        op_->getCameraRigManager().setSolvedRig(rig);
        knob("layoutType")->set_value(c.layout);
        ASSERT_TRUE(knob("doRefineCameras")->execute());
        ASSERT_EQ(solver_.solves.size(), 1u);
        EXPECT_EQ(solver_.solves[0].rigShape, c.rigShape) << c.layout << " " << c.offset;
    }
}

TEST_F(Analysis, AnimatedSolveKeysARigAndAnErrorPerMatchedKey)
{
    build(2, 1, 200);
    matched({1, 51, 101});
    // A key without matches.
    op_->getAnalysisManager().addAnalysisKey(151);
    knob("animatedSolve")->set_value(1);
    solver_.pointRMSE = 2.0;
    ASSERT_TRUE(knob("doSolveCameras")->execute());
    std::vector<int> frames;
    ASSERT_TRUE(rigKnob(*graph_)->getKeyFrames(frames));
    EXPECT_EQ(frames, (std::vector<int>{1, 51, 101}));
    NI::Knob* error = knob("solveRMSError");
    ASSERT_EQ(error->getKeyCount(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(error->getKeyValue(i), 2.0, 1e-6);
    EXPECT_EQ(error->getKeyTime(2), 101.0);
}

TEST_F(Analysis, AnimatedSolveWithShortListsStoresWhatPairsUp)
{
    build(2, 1, 200);
    matched({1, 51});
    knob("animatedSolve")->set_value(1);
    // The solver returns frames 1 and 51 but only one rig. Frame 1 gets it, frame 51 has no
    // partner and is left out, and the node still counts as solved.
    solver_.returnShortLists = true;
    ASSERT_TRUE(knob("doSolveCameras")->execute());
    std::vector<int> frames;
    rigKnob(*graph_)->getKeyFrames(frames);
    EXPECT_EQ(frames, std::vector<int>{1});
    EXPECT_EQ(value("isSolved"), 1.0);
}

TEST_F(Analysis, SolveErrorIsTheRootMeanSquareOverCameraPairs)
{
    build(3);
    matched({1});
    ASSERT_TRUE(knob("doSolveCameras")->execute());
    // A reference to the stored tracks, so the assignment below replaces the node's own matches.
    std::vector<FeatureTrack>& tracks = points()->getCameraTrack(1).getTracks();
    tracks.clear();
    // A track seen by n cameras weighs n(n-1)/2 pairs: 1 for two cameras, 3 for three. The sum is
    // 9 + 3 x 1 = 12 over 4 pairs, and its root is about 1.73. The third track gets no point and
    // so adds nothing to either figure.
    FeatureTrack a, b, bad;
    a.setFeatures({{0, Feature(1, 1)}, {1, Feature(2, 2)}});
    a.setPoint(Point(0, 0, -1, 3.0));
    b.setFeatures({{0, Feature(1, 1)}, {1, Feature(2, 2)}, {2, Feature(3, 3)}});
    b.setPoint(Point(0, 0, -1, 1.0));
    bad.setFeatures({{0, Feature(1, 1)}, {2, Feature(2, 2)}});
    tracks = {a, b, bad};
    op_->getAnalysisManager().updateSolveError(3);
    // a once (9), b for three pairs (1 each); the untriangulated one not at all.
    EXPECT_NEAR(value("solveRMSError"), std::sqrt(12.0 / 4.0), 1e-6);
}

TEST_F(Analysis, RejectKeepsTheThresholdAndUserMatches)
{
    build(2);
    matched({1});
    ASSERT_TRUE(knob("doSolveCameras")->execute());
    std::vector<FeatureTrack>& tracks = points()->getCameraTrack(1).getTracks();
    FeatureTrack atLimit, above, user, untriangulated;
    const FeatureTrack::FeatureList two = {{0, Feature(1, 1)}, {1, Feature(2, 2)}};
    for (FeatureTrack* t : {&atLimit, &above, &user, &untriangulated})
        t->setFeatures(two);
    // The limit itself is kept and only a larger error is rejected. 2.5 has an exact binary form,
    // so rounding cannot push it over.
    atLimit.setPoint(Point(0, 0, -1, 2.5));
    above.setPoint(Point(0, 0, -1, 2.5001));
    user.setPoint(Point(0, 0, -1, 9.0));
    user.setUserTrack(true);
    // The order matters below: the kept tracks are looked up by position, the one at the limit
    // first and the user's second.
    tracks = {atLimit, above, user, untriangulated};
    knob("maxRMSEThreshold")->set_value(2.5);
    ASSERT_TRUE(knob("doRejectMatches")->execute());
    const std::vector<FeatureTrack>& kept = points()->getCameraTrack(1).getTracks();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].getPoint().getRMSE(), 2.5);
    EXPECT_TRUE(kept[1].getIsUserTrack());
    EXPECT_EQ(value("isSolved"), 1.0);
    // The user match counts in the error with the kept one.
    EXPECT_NEAR(value("solveRMSError"), std::sqrt((2.5 * 2.5 + 9.0 * 9.0) / 2.0), 1e-5);
}

TEST_F(Analysis, ResetKeepsMatchesAndSolveAvailable)
{
    build(2);
    matched({1});
    ASSERT_TRUE(knob("doSolveCameras")->execute());
    const std::size_t matches = points()->getCameraTrack(1).getTracks().size();
    ASSERT_TRUE(knob("doResetCameras")->execute());
    EXPECT_EQ(points()->getCameraTrack(1).getTracks().size(), matches);
    EXPECT_EQ(value("isSolved"), 0.0);
    EXPECT_EQ(value("isMatched"), 1.0);
    EXPECT_EQ(value("solveRMSError"), 0.0);
    EXPECT_EQ(op_->getCameraRigManager().getCameraRig(false).getCamera(0).getRotation()[1], 0.0);
    // The matches are still there, so the node can be solved or refined again. Resetting and
    // rejecting need a solve and are off.
    EXPECT_TRUE(knob("doSolveCameras")->isEnabled());
    EXPECT_TRUE(knob("doRefineCameras")->isEnabled());
    EXPECT_FALSE(knob("doResetCameras")->isEnabled());
    EXPECT_FALSE(knob("doRejectMatches")->isEnabled());
}

TEST_F(Analysis, OneUndoTakesTheSolveBack)
{
    build(2);
    matched({1});
    // Both texts are kept because a solve changes both knobs: the rig, and the points stored with
    // the matches.
    const std::string rig = text("cameraRig"), cp = text("controlPoints");
    NI::Undo::begin("Solve cameras");
    ASSERT_TRUE(knob("doSolveCameras")->execute());
    NI::Undo::end();
    // Shows that the solve did change the rig, so that the undo has something to take back.
    ASSERT_NE(text("cameraRig"), rig);
    ASSERT_TRUE(NI::Undo::undo());
    EXPECT_EQ(text("cameraRig"), rig);
    EXPECT_EQ(text("controlPoints"), cp);
    EXPECT_EQ(value("isSolved"), 0.0);
}

TEST_F(Analysis, PanelOfASolvedNodeWithoutErrorRecomputesIt)
{
    build(2);
    matched({1});
    solver_.pointRMSE = 3.0;
    ASSERT_TRUE(knob("doSolveCameras")->execute());
    // Leaves a solved node with an error of 0. Opening the panel has to work the error out again
    // from the stored points, which hold 3.0 from the solve.
    knob("solveRMSError")->set_value(0);
    op_->knob_changed(NI::Knob::showPanel);
    EXPECT_NEAR(value("solveRMSError"), 3.0, 1e-6);
    EXPECT_TRUE(knob("doRejectMatches")->isEnabled());
    EXPECT_TRUE(knob("doSolveCameras")->isEnabled());
}

TEST_F(Analysis, SolverReturningTheInitialRigStillSolves)
{
    build(2);
    matched({1});
    // With a yaw of 0 the solver returns the rig it was given, so being solved must not be decided
    // by comparing the two rigs.
    solver_.solvedYaw = 0.0;
    ASSERT_TRUE(knob("doSolveCameras")->execute());
    EXPECT_EQ(value("isSolved"), 1.0);
    EXPECT_TRUE(knob("doResetCameras")->isEnabled());
}

TEST_F(Analysis, ThrowingSolverChangesNothing)
{
    for (const char* button : {"doSolveCameras", "doRefineCameras"}) {
        build(2);
        matched({1});
        const std::string rig = text("cameraRig"), cp = text("controlPoints");
        // Stays set through the next build. That does no harm to the second round's match, since
        // only the solver reads it.
        solver_.throwOnSolve = true;
        try {
            knob(button)->execute();
            // Reached only if the press returns normally, so a failure that is swallowed on the
            // way is reported too.
            ADD_FAILURE() << button << " did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "the solver gave up");
        }
        // The fake had already written the rig and the points when it threw, so unchanged texts
        // show that none of it reached the knobs.
        EXPECT_EQ(text("cameraRig"), rig) << button;
        EXPECT_EQ(text("controlPoints"), cp) << button;
        EXPECT_EQ(value("isSolved"), 0.0);
        EXPECT_FALSE(knob("doResetCameras")->isEnabled());
        EXPECT_EQ(NI::Undo::depth(), 0);
    }
}

// A solver that places no camera (no point triangulated: the matches fit no rig) left the rig
// as it was and passed for solved, with a Solve Error of 0.
TEST_F(Analysis, SolveThatPlacesNoCameraFailsAndChangesNothing)
{
    for (const char* button : {"doSolveCameras", "doRefineCameras"}) {
        build(2);
        matched({1});
        const std::string rig = text("cameraRig"), cp = text("controlPoints");
        // The fake still returns a turned rig, but no point counts as triangulated. The failure
        // must therefore be judged from the points and not from the rig.
        solver_.pointRMSE = -1.0;
        try {
            knob(button)->execute();
            ADD_FAILURE() << button << " did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "the solve placed no camera: none of the 1 matches fits a rig (too few, or false); "
                                   "the rig is left as it was");
        }
        EXPECT_EQ(text("cameraRig"), rig) << button;
        EXPECT_EQ(text("controlPoints"), cp) << button;
        EXPECT_EQ(value("isSolved"), 0.0);
        EXPECT_EQ(NI::Undo::depth(), 0);
    }
}

TEST_F(Analysis, DisabledActionsFailSayingSo)
{
    build(2);
    op_->knob_changed(NI::Knob::showPanel);
    for (const char* button : {"doSolveCameras", "doRefineCameras", "doRejectMatches", "doResetCameras"}) {
        NI::Knob* k = knob(button);
        // A disabled button does not throw: execute returns false and the reason is read from
        // lastError.
        EXPECT_FALSE(k->execute()) << button;
        EXPECT_EQ(k->lastError(), std::string(button) + " is disabled");
    }
    EXPECT_TRUE(solver_.solves.empty());
}

TEST_F(Analysis, CameraLinksJoinCamerasSharingATrack)
{
    CameraTrack frame(1);
    FeatureTrack t;
    // Camera 2 is listed twice and camera 9 does not exist in a rig of three. The repeat must not
    // link camera 2 to itself, 9 must be ignored, and the link between 0 and 2 must appear on both
    // sides. Camera 1 shares no track and gets an empty set.
    t.setFeatures({{0, Feature()}, {2, Feature()}, {2, Feature()}, {9, Feature()}});
    frame.getTracks().push_back(t);
    const auto links = AnalysisManager::getCameraLinks({&frame}, 3);
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0], (std::set<std::size_t>{2}));
    EXPECT_TRUE(links[1].empty());
    EXPECT_EQ(links[2], (std::set<std::size_t>{0}));
}

} // namespace
