// The 3-D render base: the order of a render, sample times, jitter tables,
// random numbers, geometry shared across frames.
#include <Norv/Image/GeoOp.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/RenderScene.h>
#include <Norv/Image/Row.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Norv::Image;

namespace {

// Drives the 3-D render base through whole renders and checks what it calls and in which order,
// then tests its jitter tables, random numbers and geometry on their own. Triangle supplies a
// three-point mesh, and Recorder overrides the base's hooks to log the calls, the scenes' times
// and the threads that ask for rows. renderAll() plays the host: validate, request, then fetch a
// whole plane. Settings on a Recorder must be made before that call, because they are read while
// it validates and renders.
class Triangle : public GeoOp {
public:
    Triangle() : GeoOp(nullptr) {}
    const char* Class() const override { return "TestTriangle"; }
    int builds = 0;

protected:
    void create_geometry(GeometryData& g) override
    {
        ++builds;
        g.points = std::make_shared<PointList>(PointList{{0, 0, 0}, {1, 0, 0}, {0, 2, 0}});
        auto mesh = std::make_unique<PolyMesh>();
        const unsigned corners[] = {0, 1, 2};
        mesh->addFace(corners, 3);
        mesh->vertexToPoint = {0, 1, 2};
        g.primitives.push_back(std::move(mesh));
    }
};

// Records what the base calls, in order.
class Recorder : public RenderScene {
public:
    Recorder() : RenderScene(nullptr, false) {}
    const char* Class() const override { return "TestRecorder"; }
    void setSamples(int n) { samples_ = n; }
    void setShutter(double s, int offset) { shutter_.shutter = s, shutter_.offsetType = offset; }
    // Takes effect at the next _validate, where the close is requested.
    void closeWhenDone() { close_ = true; }

    void _validate(bool for_real) override
    {
        note("validate");
        RenderScene::_validate(for_real);
        if (close_)
            callCloseAfter(0);
    }
    void _request(int x, int y, int r, int t, ChannelSet c, int count) override
    {
        note("request");
        RenderScene::_request(x, y, r, t, c, count);
    }
    void _open() override { note("open"); }
    void _close() override { note("close"); }
    bool generateRenderPrimitives() override
    {
        note("generate");
        for (int i = 0; i < sceneCount(); ++i)
            times.push_back(sceneAt(i)->time());
        return true;
    }
    void engine(int, int x, int r, ChannelSet channels, Row& row) override
    {
        {
            // Rows can arrive from several render threads at once, so the shared log, thread set
            // and counter are changed under the lock.
            std::lock_guard<std::mutex> g(mutex_);
            // A run of rows becomes a single "row" entry, which keeps the expected order
            // independent of image height and thread count.
            if (events.empty() || events.back() != "row")
                events.push_back("row");
            threads.insert(std::this_thread::get_id());
            ++rows;
        }
        row.erase(channels);
        (void)x, (void)r;
    }

    std::vector<std::string> events;
    std::vector<float> times;
    std::set<std::thread::id> threads;
    int rows = 0;

private:
    void note(const char* e)
    {
        std::lock_guard<std::mutex> g(mutex_);
        events.push_back(e);
    }
    std::mutex mutex_;
    bool close_ = false;
};

void renderAll(Iop& op)
{
    // Has to come first: the box used for the request and the plane is read from info(), which
    // validation fills in.
    op.validate(true);
    op.request(op.info().box(), Mask_RGBA, 1);
    ImagePlane plane(op.info().box(), false, Mask_RGBA);
    op.fetchPlane(plane);
}

// Sets the render thread count for one scope. The member initialiser saves the old count before
// the constructor body changes it, and the destructor restores it even when an ASSERT leaves the
// test early.
struct Threads {
    explicit Threads(int n) : before(renderThreads()) { setRenderThreads(n); }
    ~Threads() { setRenderThreads(before); }
    int before;
};

TEST(RenderBase, RunsValidateRequestOpenOneBuildRowsThenClose)
{
    Threads four(4);
    Triangle tri;
    Recorder op;
    op.set_input(1, &tri);
    op.closeWhenDone();
    renderAll(op);
    ASSERT_FALSE(op.hasError()) << op.errorMessage();
    const std::vector<std::string> want = {"validate", "request", "open", "generate", "row", "close"};
    EXPECT_EQ(op.events, want);
    EXPECT_EQ(op.rows, 1024); // the default 2048 x 1024 without "bg"
    EXPECT_GT(op.threads.size(), 1u);
}

TEST(RenderBase, AClosedRenderOpensAndBuildsAgainBeforeItsNextRows)
{
    Triangle tri;
    Recorder op;
    op.set_input(1, &tri);
    op.closeWhenDone();
    renderAll(op);
    ASSERT_FALSE(op.isOpen());
    renderAll(op); // nothing changed, yet the first render's resources are gone
    // The expected list ends at "row" without a "close" although closeWhenDone() is still set;
    // that request is made only in _validate.
    std::vector<std::string> tail(op.events.end() - 3, op.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"open", "generate", "row"}));
}

TEST(RenderBase, StaysOpenWithoutACloseRequestAndReopensAfterAChange)
{
    Triangle tri;
    Recorder op;
    op.set_input(1, &tri);
    renderAll(op);
    EXPECT_EQ(op.events.back(), "row");
    EXPECT_TRUE(op.isOpen());
    op.setSamples(2);
    // setSamples() only stores a number; the invalidate makes the next renderAll() validate again
    // and use it.
    op.invalidate(Hash(12345));
    renderAll(op);
    // The old render closes before the new one opens; one build each.
    std::vector<std::string> tail(op.events.end() - 4, op.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"close", "open", "generate", "row"}));
}

TEST(RenderBase, SampleScenesSpanTheShutter)
{
    struct Case {
        int samples;
        double shutter;
        int offset;
        std::vector<float> times;
    };
    // The samples divide the shutter evenly with both ends included: 5 samples over 0.5 centred on
    // frame 10 are 0.5 / 4 = 0.125 apart, from 9.75 to 10.25. Start places the span after the
    // frame, End before it. These times are exact in binary, so they can be compared for equality.
    const Case cases[] = {
        {5, 0.5, ShutterControls::Centred, {9.75f, 9.875f, 10.0f, 10.125f, 10.25f}},
        {3, 1.0, ShutterControls::Start, {10.0f, 10.5f, 11.0f}},
        {2, 1.0, ShutterControls::End, {9.0f, 10.0f}},
        {1, 0.5, ShutterControls::Centred, {10.0f}},
        {0, 0.5, ShutterControls::Centred, {10.0f}}, // below 1 counts as 1
    };
    for (const Case& c : cases) {
        Triangle tri;
        Recorder op;
        op.set_input(1, &tri);
        op.setOutputContext(OutputContext(10.0, 1));
        op.setSamples(c.samples);
        op.setShutter(c.shutter, c.offset);
        renderAll(op);
        EXPECT_EQ(op.times, c.times) << c.samples << " samples";
    }
}

TEST(RenderBase, ScenesHoldTheObjectAndTheDefaultCamera)
{
    Triangle tri;
    Recorder op;
    op.set_input(1, &tri);
    renderAll(op);
    ASSERT_EQ(op.sceneCount(), 1);
    Scene* s = op.sceneAt(0);
    ASSERT_EQ(s->objects(), 1u);
    EXPECT_EQ(s->object(0).point_list()->size(), 3u);
    EXPECT_FLOAT_EQ(s->object(0).bbox().max.y, 2.0f);
    CameraOp* cam = s->camera();
    ASSERT_NE(cam, nullptr);
    EXPECT_DOUBLE_EQ(cam->focal_length(), 50.0);
    EXPECT_DOUBLE_EQ(cam->horizontal_aperture(), 24.576);
    EXPECT_DOUBLE_EQ(cam->Near(), 0.1);
    EXPECT_DOUBLE_EQ(cam->Far(), 10000.0);
    EXPECT_TRUE(cam->matrix().isIdentity());
}

TEST(RenderBase, MissingOrWrongInputsAreTheNodesError)
{
    Recorder none;
    // validate() reports the problem through errorMessage() on the op, so the test can go on to
    // read the text.
    none.validate(true);
    EXPECT_NE(none.errorMessage().find("'obj/scn' is not connected"), std::string::npos) << none.errorMessage();

    Recorder wrong;
    Recorder notGeometry;
    wrong.set_input(1, &notGeometry);
    wrong.validate(true);
    EXPECT_NE(wrong.errorMessage().find("input 'obj/scn' must be geometry"), std::string::npos);

    Triangle tri, notCamera;
    Recorder badCam;
    badCam.set_input(1, &tri);
    badCam.set_input(2, &notCamera);
    badCam.validate(true);
    EXPECT_NE(badCam.errorMessage().find("input 'cam' must be a camera"), std::string::npos);
}

TEST(RenderBase, JitterTablesStartAtThePixelCentreAndStayInsideThePixel)
{
    const float* one = Render::jitter_array(1);
    EXPECT_EQ(one[1], 0.0f);
    EXPECT_EQ(one[2], 0.0f);
    for (int n : {2, 16, 67, 200}) {
        const float* t = Render::jitter_array(n);
        // Tables stop at 67 samples: a request for 200 yields 67 entries with weight 1 / 67 each,
        // so the loop must not read up to n.
        int count = n > 67 ? 67 : n;
        std::set<std::pair<float, float>> seen;
        for (int i = 0; i < count; ++i) {
            // Each sample takes three floats: weight, x offset, y offset. Equal weights of 1 /
            // count add up to 1.
            EXPECT_FLOAT_EQ(t[3 * i], 1.0f / count);
            EXPECT_GE(t[3 * i + 1], -0.5f);
            EXPECT_LT(t[3 * i + 1], 0.5f);
            EXPECT_GE(t[3 * i + 2], -0.5f);
            EXPECT_LT(t[3 * i + 2], 0.5f);
            seen.insert({t[3 * i + 1], t[3 * i + 2]});
        }
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(count)) << n;
    }
}

TEST(RenderBase, RandomNumbersAreRepeatableAndBelowOne)
{
    double sum = 0;
    for (int i = 0; i < 1000; ++i) {
        float u = p_random(i % 37, i / 37, i % 5);
        EXPECT_GE(u, 0.0f);
        EXPECT_LT(u, 1.0f);
        EXPECT_EQ(u, p_random(i % 37, i / 37, i % 5));
        sum += u;
    }
    // The mean of 1000 independent uniform numbers has a standard error of about 0.289 /
    // sqrt(1000) = 0.009, so 0.05 leaves ample room while a clearly skewed generator still fails.
    EXPECT_NEAR(sum / 1000, 0.5, 0.05);
    // Swapped arguments must give another number; a generator that merely added up the three would
    // not notice the swap.
    EXPECT_NE(p_random(1, 2, 3), p_random(2, 1, 3));
}

TEST(RenderBase, UnchangedGeometryKeepsItsAddressesAcrossOperators)
{
    Triangle frame1, frame2;
    auto a = frame1.geometry(), b = frame2.geometry();
    ASSERT_TRUE(a && b);
    // Two separate operators with the same points and faces must get the very same objects, not
    // equal copies.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->points.get(), b->points.get());
    EXPECT_EQ(a->primitives[0].get(), b->primitives[0].get());
    EXPECT_LE(frame1.builds + frame2.builds, 1); // none when an earlier test built it
}

TEST(RenderBase, PrimitivesGiveTheirFacesAndNormals)
{
    PolyMesh m;
    const unsigned quad[] = {0, 1, 2, 3}, tri[] = {3, 2, 4};
    m.addFace(quad, 4);
    m.addFace(tri, 3);
    // The two faces have 7 corners but share 5 vertices; the identity map makes vertex and point
    // numbers equal.
    m.vertexToPoint = {0, 1, 2, 3, 4};
    m.finish();
    PointList p{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 2, 0}};
    ASSERT_EQ(m.faceCount(), 2u);
    EXPECT_EQ(m.faceVertexCount(1), 3u);
    unsigned out[3];
    m.faceVertices(1, out);
    EXPECT_EQ(out[0], 3u);
    EXPECT_EQ(out[2], 4u);
    Vector3 n = m.faceNormal(0, &p);
    EXPECT_FLOAT_EQ(n.z, 1.0f);
    // All four corners lie on one line, so the face has no area. Its normal must come out as 0 and
    // not as NaN, which would fail the comparison.
    PointList line{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    Vector3 none = m.faceNormal(0, &line);
    EXPECT_EQ(none.z, 0.0f);
}

} // namespace
