// Handle selection by marquee, headless GL and helper drawing, textures,
// the display table and the interface preferences.
#include <Norv/Image/Description.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/LUT.h>
#include <Norv/Image/NoIop.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/ViewerGL.h>
#include <Norv/Image/ViewerHarness.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace Norv::Image;

namespace {

// Filled by viewerCallback with each event it receives, so a test clears it just before the
// gesture it wants to check.
std::vector<int> viewerEvents;

// This and otherCallback have the same body but must stay separate functions: the tests ask for
// selected handles by callback, and the callback tells indices 0 and 1 from index 7.
bool pointCallback(ViewerContext*, Knob*, int) { return true; }
bool otherCallback(ViewerContext*, Knob*, int) { return true; }
// Records every event before judging it, so the list also shows events that were refused; only
// HANDLE_SELECTION is accepted.
bool viewerCallback(ViewerContext* ctx, Knob*, int)
{
    viewerEvents.push_back(ctx->what());
    return ctx->what() == ViewerContext::HANDLE_SELECTION;
}

// Two selectable points at (10, 10) and (20, 20), one far away at (90, 90),
// and a viewer-wide handle; draws a circle, text and a line strip.
class PointsKnob : public Knob {
public:
    using Knob::Knob;
    bool build_handle(ViewerContext*) override { return true; }
    // The order of the calls here matters to the recording test, which asks for the first or
    // second call of a name: the second gl_circlef is the one at 20, and the first gl_text is the
    // one without a position.
    void draw_handle(ViewerContext* ctx) override
    {
        for (int i = 0; i < 2; ++i) {
            // Gives 10 for i = 0 and 20 for i = 1, so both points lie inside a marquee from 0 to
            // 30.
            const float p = 10.f + 10.f * i;
            begin_handle(ViewerContext::HANDLE_POINT, ctx, pointCallback, i, p, p);
            gl_circlef(p, p, 0, 1.25f, 0, true, 1);
            end_handle(ctx);
        }
        // Same kind of handle as the points, but with its own callback and index, and outside the
        // first marquee; it shows that a later marquee can add to or drop a selection.
        make_handle(ViewerContext::HANDLE_POINT, ctx, otherCallback, 7, 90, 90);
        make_handle(ViewerContext::HANDLE_VIEWER_MOUSE, ctx, viewerCallback, 0);
        glPushAttrib(GL_LINE_BIT);
        glColor3f(1, 1, 0);
        glBegin(GL_LINE_STRIP);
        glVertex2f(0, 0);
        glVertex3f(4, 5, 6);
        glEnd();
        glPopAttrib();
        glRasterPos3f(1, 2, 0);
        gl_text("cam1");
        gl_text("3.5", 7, 8, 0);
        // Packed with red in the top byte: 0xff gives 1.0, green is 0 and 0x80 gives a blue of
        // 128/255.
        glColor(0xff008000u);
    }
};

class PointsOp : public NoIop {
public:
    using NoIop::NoIop;
    const char* Class() const override { return "T_Points"; }
    int minimum_inputs() const override { return 0; }
    // The name "points" is the one the marquee test passes to node.knob().
    void knobs(Knob_Callback f) override { MakeCustomKnob<PointsKnob>(f, nullptr, "points", nullptr); }
};
// The string has to match both Class() and the name the tests give to Node, which is how the node
// comes to hold a PointsOp.
const Op::Description pointsDescription(
    "T_Points", [](Node* n) -> Op* { return new PointsOp(n); }, "stamp");

// Returns the nth call of that name, counting from 0, or null when there are too few. The pointer
// goes into the given vector, so it holds only while that vector is unchanged.
const DrawCall* find(const std::vector<DrawCall>& calls, const std::string& name, size_t nth = 0)
{
    // nth is lowered only on a matching name, since && stops before it otherwise. With nth = 1 the
    // first match compares 1 with 0 and moves on, and the second match is returned.
    for (const DrawCall& c : calls)
        if (c.name == name && nth-- == 0)
            return &c;
    return nullptr;
}

TEST(ViewerTools, MarqueeSelectsPointsAndSendsTheSelectionEvent)
{
    Node node("T_Points", "P");
    Knob* k = node.knob("points");
    ViewerHarness viewer(*node.firstOp());
    // draw_handle declares the handles, so the viewer draws before the marquee; events sent up to
    // here are then dropped.
    viewer.draw();
    viewerEvents.clear();
    EXPECT_TRUE(viewer.marquee(0, 0, 30, 30));
    // One event for the whole marquee, although it caught two points.
    EXPECT_EQ(viewerEvents, (std::vector<int>{ViewerContext::HANDLE_SELECTION}));
    std::vector<int> selected;
    k->get_selected_indices(pointCallback, selected);
    EXPECT_EQ(selected, (std::vector<int>{0, 1}));
    EXPECT_TRUE(k->is_selected(&viewer.context(), pointCallback, 1));
    EXPECT_FALSE(k->is_selected(&viewer.context(), otherCallback, 7));
    // Shift adds; without it the marquee replaces the selection.
    viewer.marquee(80, 80, 100, 100, ViewerContext::SHIFT);
    EXPECT_TRUE(k->is_selected(&viewer.context(), otherCallback, 7));
    EXPECT_TRUE(k->is_selected(&viewer.context(), pointCallback, 0));
    // Only (20, 20) lies between 15 and 25, so without SHIFT both index 0 and the other callback's
    // index 7 must drop out.
    viewer.marquee(15, 15, 25, 25);
    k->get_selected_indices(pointCallback, selected);
    EXPECT_EQ(selected, (std::vector<int>{1}));
    EXPECT_FALSE(k->is_selected(&viewer.context(), otherCallback, 7));
    k->clear_selected(&viewer.context());
    // The vector still holds 1 from the query above, so finding it empty also shows that the call
    // replaces its contents instead of appending.
    k->get_selected_indices(pointCallback, selected);
    EXPECT_TRUE(selected.empty());
}

TEST(ViewerTools, HeadlessDrawingIsRecordedWithItsArguments)
{
    Node node("T_Points", "P");
    ViewerHarness viewer(*node.firstOp());
    viewer.draw();
    const std::vector<DrawCall>& calls = viewer.drawCalls();
    const DrawCall* circle = find(calls, "gl_circlef", 1);
    ASSERT_NE(circle, nullptr);
    // The values are the arguments in call order, with true and the final integer both recorded as
    // 1: centre 20, 20, 0, then 1.25, 0, 1, 1.
    EXPECT_EQ(circle->values, (std::vector<float>{20, 20, 0, 1.25f, 0, 1, 1}));
    const DrawCall* text = find(calls, "gl_text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "cam1");
    // Text drawn at the current raster position carries no values, which tells it apart from the
    // placed text below.
    EXPECT_TRUE(text->values.empty());
    const DrawCall* placed = find(calls, "gl_text", 1);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->text, "3.5");
    EXPECT_EQ(placed->values, (std::vector<float>{7, 8, 0}));
    ASSERT_NE(find(calls, "glBegin"), nullptr);
    EXPECT_EQ(find(calls, "glBegin")->values, (std::vector<float>{float(GL_LINE_STRIP)}));
    EXPECT_EQ(find(calls, "glPushAttrib")->values, (std::vector<float>{float(GL_LINE_BIT)}));
    EXPECT_EQ(find(calls, "glRasterPos3f")->values, (std::vector<float>{1, 2, 0}));
    EXPECT_EQ(find(calls, "glColor3f")->values, (std::vector<float>{1, 1, 0}));
    const DrawCall* packed = find(calls, "glColor");
    ASSERT_NE(packed, nullptr);
    EXPECT_FLOAT_EQ(packed->values[0], 1.f);
    EXPECT_FLOAT_EQ(packed->values[2], 128 / 255.f);
    EXPECT_NE(find(calls, "glEnd"), nullptr);
    EXPECT_NE(find(calls, "glPopAttrib"), nullptr);
    // Vertices: the strip's and the circle's bounding corners.
    bool strip = false;
    // The strip's corner shares the name "vertex" with other recorded points, so the test searches
    // for its values instead of relying on its place in the list.
    for (const DrawCall& c : calls)
        strip = strip || (c.name == "vertex" && c.values == std::vector<float>{4, 5, 6});
    EXPECT_TRUE(strip);
    // Outside a pass nothing is recorded and nothing breaks.
    gl_circlef(1, 1, 0, 1, 0, true, 1);
    glBegin(GL_LINES);
    glEnd();
}

// A pick area whose only geometry is a helper's quad.
int quadPushes = 0;
// Accepts every event but counts only pushes, so other events sent during a click do not disturb
// the count.
bool quadCallback(ViewerContext* ctx, Knob*, int)
{
    if (ctx->what() == ViewerContext::PUSH)
        ++quadPushes;
    return true;
}
class QuadKnob : public Knob {
public:
    using Knob::Knob;
    bool build_handle(ViewerContext*) override { return true; }
    void draw_handle(ViewerContext* ctx) override
    {
        // No position is passed here, unlike the point handles, so the quad from 30 to 40 is all
        // that can place the area.
        begin_handle(ViewerContext::HANDLE_PICK_AREA, ctx, quadCallback, 0);
        gl_quadi(30, 30, 40, 40);
        end_handle(ctx);
    }
};
class QuadOp : public NoIop {
public:
    using NoIop::NoIop;
    const char* Class() const override { return "T_Quad"; }
    int minimum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override { MakeCustomKnob<QuadKnob>(f, nullptr, "quad", nullptr); }
};
const Op::Description quadDescription(
    "T_Quad", [](Node* n) -> Op* { return new QuadOp(n); }, "stamp");

TEST(ViewerTools, HelperGeometryGrowsPickAreas)
{
    Node node("T_Quad", "Q");
    ViewerHarness viewer(*node.firstOp());
    viewer.context().icon_size(1);
    viewer.draw();
    quadPushes = 0;
    // (60, 60) lies outside the quad and (35, 35) in its middle. The count of 1 shows that the
    // missed push never reached the callback.
    EXPECT_FALSE(viewer.push(60, 60, 1));
    EXPECT_TRUE(viewer.push(35, 35, 1));
    EXPECT_EQ(quadPushes, 1);
}

TEST(ViewerTools, TexturesWithoutAContext)
{
    // Starting from 0 lets the checks below catch a glGenTextures that leaves the names untouched.
    GLuint names[2] = {0, 0};
    glGenTextures(2, names);
    EXPECT_NE(names[0], 0u);
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(glIsTexture(names[0]), GL_TRUE);
    EXPECT_EQ(glIsTexture(names[1] + 1000), GL_FALSE);
    // The calls from here to the upload have no expectations of their own; they have to get
    // through without a GL context.
    glBindTexture(GL_TEXTURE_2D, names[0]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const float pixel[4] = {1, 0, 0, 1};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_FLOAT, pixel);
    glDeleteTextures(2, names);
    EXPECT_EQ(glIsTexture(names[0]), GL_FALSE);
    glDeleteTextures(2, names); // twice is harmless
    // The count says one name but there is no list, and the headless call has to accept that.
    glDeleteTextures(1, nullptr);
}

// A row goes through tables instead of the curve: every value must get the
// single value's byte, most of all just below and above a byte's edge.
TEST(ViewerTools, TableRowsGiveTheSingleValuesBytes)
{
    for (LUT* lut : {LUT::getLut(0), LUT::Linear()}) {
        // Both zeros, values outside 0 to 1, a NaN, the smallest positive float, the sRGB curve's
        // change from line to power, and the largest float below 1.
        std::vector<float> values = {0.f, -0.f, 1.f, 2.f, -1.f, std::nanf(""), 1e-45f, 0.0031308f, 0.99999994f};
        // 0x3f800000 is the bit pattern of 1.0. Positive floats sort like their bits, so this
        // walks from the smallest up to 1 in about 260,000 samples, with as many for each power of
        // two.
        for (std::uint32_t bits = 1; bits < 0x3f800000u; bits += 4099) {
            float v;
            std::memcpy(&v, &bits, sizeof v);
            values.push_back(v);
        }
        for (int b = 1; b < 256; ++b) {
            // The least value of byte b, found by the single-value curve.
            std::uint32_t lo = 0, hi = 0x3f800000u;
            // Binary search on bit patterns, which relies on the curve never falling. Everything
            // below lo gives less than b, and hi gives at least b or is still 1.0. The first mid
            // is 0x1fc00000, about 8e-20; a byte below b there moves lo to 0x1fc00001.
            while (lo < hi) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                float m;
                std::memcpy(&m, &mid, sizeof m);
                if (lut->to_byte(m) >= b)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            // Two floats below the edge, the edge itself and two above, where a table that rounds
            // differently from the curve would show first.
            for (std::uint32_t near = lo - 2; near <= lo + 2; ++near) {
                float v;
                std::memcpy(&v, &near, sizeof v);
                values.push_back(v);
            }
        }
        // Eight at a time where the processor can, and one at a time.
        for (bool wide : {true, false}) {
            setWideTableRows(wide);
            std::vector<unsigned char> bytes(values.size());
            lut->to_byte(bytes.data(), values.data(), static_cast<int>(values.size()));
            // Switched back before the checks, because a failing ASSERT leaves the test at once
            // and would carry the setting into later tests.
            setWideTableRows(true);
            for (std::size_t i = 0; i < values.size(); ++i)
                ASSERT_EQ(bytes[i], lut->to_byte(values[i])) << values[i] << (wide ? " wide" : " one at a time");
            // Rows shorter than a block and with a part block at their end.
            for (int n = 1; n <= 20; ++n) {
                // The last 20 values are the five around each edge of bytes 252 to 255, so short
                // rows are tested on edges too.
                const float* from = values.data() + values.size() - 20;
                // The extra byte holds 7 as a guard behind the row. Lengths 1 to 20 cover less
                // than one block of eight, whole blocks, and remainders such as 20 = 8 + 8 + 4.
                std::vector<unsigned char> part(static_cast<std::size_t>(n) + 1, 7);
                setWideTableRows(wide);
                lut->to_byte(part.data(), from, n);
                setWideTableRows(true);
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(part[i], lut->to_byte(from[i])) << n << " values, " << i;
                ASSERT_EQ(part[n], 7) << n << " values: one byte past the row written";
            }
        }
    }
}

TEST(ViewerTools, DisplayTableAndPreferences)
{
    LUT* lut = LUT::getLut(0);
    ASSERT_NE(lut, nullptr);
    // An index without a table gives null, so callers have to check.
    EXPECT_EQ(LUT::getLut(3), nullptr);
    EXPECT_EQ(lut->to_byte(0.f), 0);
    EXPECT_EQ(lut->to_byte(1.f), 255);
    EXPECT_EQ(lut->to_byte(-2.f), 0);
    EXPECT_EQ(lut->to_byte(7.f), 255);
    EXPECT_GT(lut->to_byte(0.5f), 128); // a display curve lifts the middle
    const float row[6] = {0.f, 9.f, 1.f, 9.f, 0.25f, 9.f};
    unsigned char bytes[3] = {1, 1, 1};
    // With a stride of 2 the row reads 0, 1 and 0.25 and skips the nines. Were the stride ignored,
    // the third byte would come from 1 instead of 0.25.
    lut->to_byte(bytes, row, 3, 2);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 255);
    EXPECT_EQ(bytes[2], lut->to_byte(0.25f));
    Hash plain, withLut;
    lut->append(withLut);
    // The table has to change the hash, or results made with and without it could not be told
    // apart.
    EXPECT_NE(plain, withLut);
    EXPECT_EQ(GetUIntPreference(kUIFontSize), 12u);
    // An unknown name gives 0 instead of an error, so 0 cannot be told from a preference set to 0.
    EXPECT_EQ(GetUIntPreference("noSuchPreference"), 0u);
}

TEST(ViewerTools, HeadlessViewerStateAndNodeSelection)
{
    EXPECT_EQ(activeViewerContext(), nullptr);
    ViewerContext ctx;
    EXPECT_EQ(ctx.gain(), 1.f);
    EXPECT_EQ(ctx.gamma(), 1.f);
    setActiveViewerContext(&ctx);
    EXPECT_EQ(activeViewerContext(), &ctx);
    // The active context is a plain pointer to the local ctx, so it is reset before ctx goes out
    // of scope; the first check of this test also needs it null.
    setActiveViewerContext(nullptr);
    EXPECT_FALSE(Op::ambrelBusy());
    Op::setAmbrelBusy(true);
    EXPECT_TRUE(Op::ambrelBusy());
    // The flag is static and outlives this test, so it is put back.
    Op::setAmbrelBusy(false);
    Node node("T_Points", "P");
    // The state is set on the node and read through its op, so each check asks again after the
    // change.
    EXPECT_FALSE(node.firstOp()->node_selected());
    node.setSelected(true);
    EXPECT_TRUE(node.firstOp()->node_selected());
    EXPECT_FALSE(node.firstOp()->node_disabled());
    node.setDisabled(true);
    EXPECT_TRUE(node.firstOp()->node_disabled());
}

TEST(ViewerTools, ViewerAreasAndACentreRequest)
{
    ViewerContext ctx;
    // A new context has empty areas until a viewer sets them.
    EXPECT_TRUE(ctx.viewport().is_empty());
    EXPECT_TRUE(ctx.displayArea().is_empty());
    ctx.viewport(Box(0, 0, 800, 600));
    ctx.displayArea(Box(10, 20, 790, 580));
    EXPECT_EQ(ctx.viewport(), Box(0, 0, 800, 600));
    // The fourth number of a Box is its top, here 580.
    EXPECT_EQ(ctx.displayArea().t(), 580);
    EXPECT_FALSE(ctx.centreRequested());
    ctx.requestCentre(200, 300);
    // A new pass keeps the request until the viewer has followed it.
    ctx.beginPass(ViewerContext::DRAW_LINES);
    EXPECT_TRUE(ctx.centreRequested());
    EXPECT_EQ(ctx.requestedCentreX(), 200.f);
    EXPECT_EQ(ctx.requestedCentreY(), 300.f);
    // The request ends only with this call, not by being read.
    ctx.clearCentreRequest();
    EXPECT_FALSE(ctx.centreRequested());
}

} // namespace
