// The 3-D nodes: geometry from files and primitives, cameras, lights, the
// scene collector and the material classes.
#include "TestSupport.h"

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/AxisOp.h>
#include <Norv/Image/GeoOp.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Material.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Row.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

using namespace Norv::Image;

namespace {

// Builds small node graphs in memory, asks a named node for its operator at a frame, and checks
// the scene, image row or knob values that come out. Most geometry tests go the same way: graphOf
// turns a list of nodes into a graph, geoOf fetches the operator, and appendToScene fills a Scene
// whose objects and lights are then compared with known numbers. Mesh tests compare the reader
// with objCounts, a second, much simpler reading of the same OBJ text. The mesh files come from
// the folder named here, so tests that use it need those models installed.
const std::string kModels = "/usr/share/assimp/models/";

// A node is written as class, name, inputs, knobs, with inputs given by node name and knob values
// as script text. The built-in classes are registered on every call, before the graph is made, so
// a test can run alone or in any order.
std::unique_ptr<Ambrel::Graph> graphOf(const std::vector<Ambrel::ScriptNode>& nodes)
{
    Ambrel::registerBuiltinNodes();
    Ambrel::Script script;
    script.path = "scene.json";
    script.nodes = nodes;
    return Ambrel::Graph::fromScript(script);
}

// The name must be in the graph, since the result of find is used unchecked. A node that is not
// geometry gives null through the cast. Callers keep the graph alive for as long as they use the
// operator.
GeoOp* geoOf(const Ambrel::Graph& g, const char* name, double frame = 1)
{
    return dynamic_cast<GeoOp*>(g.find(name)->op(OutputContext(frame, 1)));
}

// What an OBJ file lists: its distinct "v" positions (points are shared by
// position) and its faces of three or more corners not all on one line.
std::pair<std::size_t, std::size_t> objCounts(const std::string& path)
{
    // A file that cannot be opened yields no lines, and so the counts 0 and 0.
    std::ifstream in(path);
    std::string line;
    // Tuples compare with <, under which -0 and 0 are equivalent, so both land on one entry.
    std::set<std::tuple<float, float, float>> positions;
    // Faces refer to positions by their place in the file, so repeats must stay here even though
    // the set drops them.
    std::vector<std::tuple<float, float, float>> listed;
    std::size_t f = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        // The whole tag is compared, so "vn" and "vt" lines are passed over.
        if (tag == "v") {
            float x, y, z;
            words >> x >> y >> z;
            positions.insert({x, y, z});
            listed.push_back({x, y, z});
        } else if (tag == "f") {
            std::vector<std::tuple<float, float, float>> corners;
            std::string w;
            // A corner may read "7/2/3". stoul stops at the slash and gives 7, which is entry 6
            // here because OBJ counts from 1. An index outside the positions read so far makes
            // at() throw.
            while (words >> w)
                corners.push_back(listed.at(std::stoul(w) - 1));
            // An area when some two corners span a triangle with the first.
            bool area = false;
            // Pairs (k, j) with k < j are tried against corner 0. With fewer than three corners
            // there is no pair, so the face is not counted. Testing pairs, and not one summed
            // normal, keeps a crossed quad whose two halves cancel.
            for (std::size_t k = 1; k < corners.size(); ++k)
                for (std::size_t j = k + 1; j < corners.size(); ++j) {
                    const auto [ax, ay, az] = corners[0];
                    const auto [bx, by, bz] = corners[k];
                    const auto [cx, cy, cz] = corners[j];
                    // The subtraction is done in double, so the products below do not underflow to
                    // zero for tiny faces as they could in float.
                    const double u[3] = {double(bx) - ax, double(by) - ay, double(bz) - az};
                    const double v[3] = {double(cx) - ax, double(cy) - ay, double(cz) - az};
                    // The cross product of u and v is non-zero when one of its three components
                    // has unequal products. Once area is true it stays true for the remaining
                    // pairs.
                    area =
                        area || u[1] * v[2] != u[2] * v[1] || u[2] * v[0] != u[0] * v[2] || u[0] * v[1] != u[1] * v[0];
                }
            // The bool adds 1 or 0.
            f += area;
        }
    }
    return {positions.size(), f};
}

// A linear search that returns the first attribute of that name, or null when there is none, so
// callers test the pointer before reading through it.
const AttribContext* attribute(const GeoInfo& g, const char* name)
{
    for (int i = 0; i < g.get_attribcontext_count(); ++i)
        if (g.get_attribcontext(i)->name == name)
            return g.get_attribcontext(i);
    return nullptr;
}

// An OBJ file of the given text read through ReadMesh into a scene.
struct ReadObj {
    // path is made from dir, so dir has to stay declared before it: members are initialised in
    // declaration order, whatever this list says. Errors are not checked here; each test looks at
    // op->hasError() first.
    explicit ReadObj(const std::string& text) : path(dir.file("mesh.obj"))
    {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the graph reads it.
        std::ofstream(path) << text;
        graph = graphOf({{"ReadMesh", "Mesh", {}, {{"file", path}}}});
        op = geoOf(*graph, "Mesh");
        op->appendToScene(scene);
    }
    AmbrelTest::ScratchDir dir;
    std::string path;
    std::unique_ptr<Ambrel::Graph> graph;
    GeoOp* op = nullptr;
    Scene scene;
};

// The expected counts are worked out from the file itself, so a different release of the models
// does not need new numbers here.
TEST(SceneNodes, ReadMeshGivesTheFilesPointsFacesNormalsAndUvs)
{
    for (const char* file : {"OBJ/WusonOBJ.obj", "OBJ/spider.obj"}) {
        SCOPED_TRACE(file);
        const std::string path = kModels + file;
        auto g = graphOf({{"ReadMesh", "Mesh", {}, {{"file", path}}}});
        Scene scene;
        GeoOp* op = geoOf(*g, "Mesh");
        op->appendToScene(scene);
        // A failed read stops this test with the operator's own message, before the scene is
        // indexed.
        ASSERT_FALSE(op->hasError()) << op->errorMessage();
        ASSERT_EQ(scene.objects(), 1u);
        const GeoInfo& geo = scene.object(0);
        auto [points, faces] = objCounts(path);
        EXPECT_EQ(geo.point_list()->size(), points);
        ASSERT_EQ(geo.primitives(), 1u);
        EXPECT_EQ(geo.primitive(0)->faceCount(), faces);
        const AttribContext* n = attribute(geo, "N");
        const AttribContext* uv = attribute(geo, "uv");
        // Both pointers are read through below, so a missing attribute has to end the test here.
        ASSERT_TRUE(n && uv);
        EXPECT_EQ(n->type, NORMAL_ATTRIB);
        EXPECT_EQ(uv->type, VECTOR4_ATTRIB);
        EXPECT_EQ(n->group, Group_Vertices);
        // There is one normal per vertex, meaning per face corner, and not per point. Faces that
        // share a point can therefore carry different normals there.
        EXPECT_EQ(n->attribute->size(), geo.vertices());
    }
}

// A reader that split faces into triangles would turn this 66-corner outline into 64 faces, so a
// face count of 1 shows the polygon was left as it was.
TEST(SceneNodes, ReadMeshKeepsPolygonsWhole)
{
    auto g = graphOf({{"ReadMesh", "Mesh", {}, {{"file", kModels + "OBJ/concave_polygon.obj"}}}});
    Scene scene;
    geoOf(*g, "Mesh")->appendToScene(scene);
    ASSERT_EQ(scene.objects(), 1u);
    const Primitive* p = scene.object(0).primitive(0);
    ASSERT_EQ(p->faceCount(), 1u);
    // The file's one face lists 66 corners over its 64 points (it passes two points twice).
    EXPECT_EQ(p->faceVertexCount(0), 66u);
    // Passing a point twice adds a corner but no point: 66 corners, 64 points.
    EXPECT_EQ(scene.object(0).point_list()->size(), 64u);
}

// Face "1 2 3 4" runs (0,0), (1,1), (1,0), (0,1): triangle 1 2 3 has cross product -1 and triangle
// 1 3 4 has +1, so the sum is 0 though neither is flat. Faces "1 2 5 6" and "1 5 2" lie on the
// line y = x and go. Face "1 3 4" stays, leaving two faces of 4 and 3 corners, in file order.
TEST(SceneNodes, ReadMeshLeavesOutFacesOnALineAndKeepsACrossedQuad)
{
    // A crossed quad has no Newell normal, but both its triangles have area.
    ReadObj r("v 0 0 0\nv 1 1 0\nv 1 0 0\nv 0 1 0\nv 2 2 0\nv 3 3 0\nf 1 2 3 4\nf 1 2 5 6\nf 1 5 2\nf 1 3 4\n");
    ASSERT_FALSE(r.op->hasError()) << r.op->errorMessage();
    ASSERT_EQ(r.scene.objects(), 1u);
    const Primitive* p = r.scene.object(0).primitive(0);
    ASSERT_EQ(p->faceCount(), 2u);
    EXPECT_EQ(p->faceVertexCount(0), 4u);
    EXPECT_EQ(p->faceVertexCount(1), 3u);
    // The counting helper must follow the same rule as the reader, or the comparison on the model
    // files would mean nothing.
    EXPECT_EQ(objCounts(r.path).second, 2u);
}

// Points are one by position: a position listed twice, and -0 beside 0, give one point.
TEST(SceneNodes, ReadMeshSharesPointsByPosition)
{
    ReadObj r("v 0 0 0\nv 1 0 0\nv 0 1 0\nv -0 0 -0\nv 1 0 0\nv 0 0 1\nf 1 2 3\nf 4 5 6\n");
    ASSERT_FALSE(r.op->hasError()) << r.op->errorMessage();
    ASSERT_EQ(r.scene.objects(), 1u);
    const GeoInfo& geo = r.scene.object(0);
    EXPECT_EQ(geo.point_list()->size(), 4u);
    const Primitive* p = geo.primitive(0);
    ASSERT_EQ(p->faceCount(), 2u);
    // Three entries are enough because both faces are triangles. What is filled in are vertex
    // numbers, and vertexToPoint then leads from a vertex to its point.
    unsigned first[3], second[3];
    p->faceVertices(0, first);
    p->faceVertices(1, second);
    EXPECT_EQ(p->vertexToPoint[second[0]], p->vertexToPoint[first[0]]);
    EXPECT_EQ(p->vertexToPoint[second[1]], p->vertexToPoint[first[1]]);
    // Points are numbered in order of first appearance: (0,0,0) is 0, (1,0,0) is 1, (0,1,0) is 2,
    // and the last line's (0,0,1) is 3.
    EXPECT_EQ(p->vertexToPoint[second[2]], 3u);
}

// The curve moves x from 0 at frame 1 to 5 at frame 2, while the file stays the same. The two
// operators must then share one point list, one primitive and one out_id, and differ in matrix.
// Copying the points for each frame, or moving them by the transform, would break this.
TEST(SceneNodes, UnchangedGeometryKeepsItsAddressesOverFrames)
{
    auto g = graphOf({{"ReadMesh",
                       "Mesh",
                       {},
                       {{"file", kModels + "OBJ/spider.obj"}, {"transform", "{translate {{curve 1 0 2 5} 0 0}}"}}}});
    Scene one, two;
    geoOf(*g, "Mesh", 1)->appendToScene(one);
    geoOf(*g, "Mesh", 2)->appendToScene(two);
    ASSERT_EQ(one.objects(), 1u);
    ASSERT_EQ(two.objects(), 1u);
    EXPECT_EQ(one.object(0).point_list(), two.object(0).point_list());
    // The storage is compared as well as the list object, so a list refilled into new memory would
    // be noticed.
    EXPECT_EQ(&one.object(0).point_list()->front(), &two.object(0).point_list()->front());
    EXPECT_EQ(one.object(0).primitive(0), two.object(0).primitive(0));
    EXPECT_EQ(one.object(0).out_id, two.object(0).out_id);
    EXPECT_NE(one.object(0).matrix, two.object(0).matrix); // the transform moved
}

TEST(SceneNodes, PrimitivesGiveTheirCountsAndBoxes)
{
    struct Case {
        const char* cls;
        std::vector<std::pair<std::string, std::string>> knobs;
        std::size_t points, faces;
        Vector3 lo, hi;
    };
    // A plane of 2 rows and 3 columns has (2+1) * (3+1) = 12 points and 2 * 3 = 6 faces; width
    // runs along x and depth along z, with y at 0. A sphere of 4 rows and 4 columns has 3 inner
    // rings of 4 points plus 2 poles, 14 in all, and 4 * 4 = 16 faces. Its middle ring lies on the
    // equator, so the box reaches the full radius on every axis.
    const Case cases[] = {
        {"Cube", {{"size", "2"}}, 8, 6, {-1, -1, -1}, {1, 1, 1}},
        {"Plane", {{"width", "4"}, {"depth", "2"}, {"rows", "2"}, {"columns", "3"}}, 12, 6, {-2, 0, -1}, {2, 0, 1}},
        {"Sphere", {{"radius", "2"}, {"rows", "4"}, {"columns", "4"}}, 14, 16, {-2, -2, -2}, {2, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        auto g = graphOf({{c.cls, "Shape", {}, c.knobs}});
        Scene scene;
        geoOf(*g, "Shape")->appendToScene(scene);
        ASSERT_EQ(scene.objects(), 1u);
        const GeoInfo& geo = scene.object(0);
        EXPECT_EQ(geo.point_list()->size(), c.points);
        EXPECT_EQ(geo.primitive(0)->faceCount(), c.faces);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(geo.bbox().min[i], c.lo[i], 1e-5f) << i;
            EXPECT_NEAR(geo.bbox().max[i], c.hi[i], 1e-5f) << i;
        }
        EXPECT_NE(attribute(geo, "uv"), nullptr);
    }
}

// Sizes a knob takes but 32-bit points overflow fail naming the knob, as a
// transform past the floats does, instead of an empty render.
TEST(SceneNodes, PrimitiveSizesPastTheFloatsFailNamingTheKnob)
{
    struct Case {
        const char* cls;
        const char* knob;
        const char* value;
        const char* error; // empty: valid
    };
    // The largest 32-bit float is about 3.4e38, so 3e38 passes and 3.5e38 fails. A sphere of
    // radius 3e38 is 6e38 across and is still valid: the limit is on the knob's value, not on the
    // extent. 1e-39 is below the normal float range but still finite, so it is valid too.
    const Case cases[] = {
        {"Sphere", "radius", "1e39", "radius: not finite as a 32-bit float (it is 1e+39)"},
        {"Sphere", "radius", "1e300", "radius: not finite as a 32-bit float (it is 1e+300)"},
        {"Sphere", "radius", "3e38", ""},
        {"Cube", "size", "1e39", "size: not finite as a 32-bit float (it is 1e+39)"},
        {"Cube", "size", "3e38", ""},
        {"Plane", "width", "1e39", "width: not finite as a 32-bit float (it is 1e+39)"},
        {"Plane", "depth", "3.5e38", "depth: not finite as a 32-bit float (it is 3.5e+38)"},
        {"Plane", "depth", "1e-39", ""},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.cls) + " " + c.knob + " " + c.value;
        auto g = graphOf({{c.cls, "Shape", {}, {{c.knob, c.value}}}});
        GeoOp* op = geoOf(*g, "Shape");
        ASSERT_NE(op, nullptr) << what;
        // The geometry has to be asked for first, because the message read below comes from that
        // attempt.
        const bool made = op->geometry() != nullptr;
        if (!*c.error) {
            EXPECT_TRUE(made) << what << ": " << op->errorMessage();
            continue;
        }
        EXPECT_FALSE(made) << what;
        EXPECT_EQ(op->errorMessage(), c.error) << what;
    }
}

// The Constant sits on the cube's first input and must turn up as the object's material.
// receive_shadows is left unset, which shows that turning cast_shadows off does not turn it off as
// well.
TEST(SceneNodes, GeometryKnobsReachTheRecord)
{
    auto g = graphOf({{"Constant", "Look", {}, {}},
                      {"Cube",
                       "Box",
                       {"Look"},
                       {{"render", "false"}, {"cast_shadows", "false"}, {"transform", "{translate {1 2 3}}"}}}});
    Scene scene;
    geoOf(*g, "Box")->appendToScene(scene);
    const GeoInfo& geo = scene.object(0);
    EXPECT_EQ(geo.render_mode, 0);
    EXPECT_FALSE(geo.cast_shadows);
    EXPECT_TRUE(geo.receive_shadows);
    // The translation sits in elements 12 to 14 of the array, so {1 2 3} puts 1 at 12 and 3 at 14.
    EXPECT_FLOAT_EQ(geo.matrix.array()[12], 1.0f);
    EXPECT_FLOAT_EQ(geo.matrix.array()[14], 3.0f);
    ASSERT_NE(geo.material, nullptr);
    EXPECT_STREQ(geo.material->Class(), "Constant");
}

// World reaches Ball and Sun through the nested scene Inner. Objects and lights are gathered
// separately, and lights keep input order: Lamp, Spot, then Sun from Inner.
TEST(SceneNodes, SceneCollectsObjectsAndLights)
{
    auto g = graphOf({{"Cube", "Box", {}, {}},
                      {"Sphere", "Ball", {}, {}},
                      {"PointLight", "Lamp", {}, {}},
                      {"SpotLight", "Spot", {}, {{"cone_angle", "40"}}},
                      {"DirectionalLight", "Sun", {}, {}},
                      {"Scene", "Inner", {"Ball", "Sun"}, {}},
                      {"Scene", "World", {"Box", "Lamp", "Spot", "Inner"}, {}}});
    Scene scene;
    geoOf(*g, "World")->appendToScene(scene);
    EXPECT_EQ(scene.objects(), 2u);
    ASSERT_EQ(scene.lights().size(), 3u);
    EXPECT_EQ(scene.lights()[0]->lightType(), LightOp::Point);
    EXPECT_EQ(scene.lights()[1]->lightType(), LightOp::Spot);
    EXPECT_EQ(scene.lights()[2]->lightType(), LightOp::Directional);
    EXPECT_DOUBLE_EQ(scene.lights()[1]->knob("cone_angle")->get_value(), 40.0);
    EXPECT_EQ(g->find("World")->op(OutputContext(1, 1))->maximum_inputs(), 64);
}

// Scenes that share inputs: each node counts once, in the order of the first
// path that reaches it, depth first, however many paths reach it; a chain of
// scenes far deeper than a stack holds is gathered too.
TEST(SceneNodes, ANodeReachedByManyPathsIsGatheredOnce)
{
    // From D0, Left gives Ball and Lamp, then Right adds Box because Lamp and Left were already
    // met, and Sun comes last. That makes the objects Ball, Box and the lights Lamp, Sun.
    std::vector<Ambrel::ScriptNode> nodes = {{"Cube", "Box", {}, {}},
                                             {"Sphere", "Ball", {}, {}},
                                             {"PointLight", "Lamp", {}, {}},
                                             {"DirectionalLight", "Sun", {}, {}},
                                             {"Scene", "Left", {"Ball", "Lamp"}, {}},
                                             {"Scene", "Right", {"Lamp", "Box", "Left"}, {}},
                                             {"Scene", "D0", {"Left", "Right", "Ball", "Sun", "Left"}, {}}};
    // Each scene lists the one before it twice, so 2 to the power 60 paths lead from D60 to D0. A
    // walk that followed every path would not finish in any useful time.
    for (int i = 1; i <= 60; ++i) {
        const std::string before = "D" + std::to_string(i - 1);
        nodes.push_back({"Scene", "D" + std::to_string(i), {before, before}, {}});
    }
    auto g = graphOf(nodes);
    Scene scene;
    geoOf(*g, "D60")->appendToScene(scene);
    ASSERT_EQ(scene.objects(), 2u);
    EXPECT_STREQ(scene.object(0).source->Class(), "Sphere");
    EXPECT_STREQ(scene.object(1).source->Class(), "Cube");
    ASSERT_EQ(scene.lights().size(), 2u);
    EXPECT_EQ(scene.lights()[0]->lightType(), LightOp::Point);
    EXPECT_EQ(scene.lights()[1]->lightType(), LightOp::Directional);

    std::vector<Ambrel::ScriptNode> chain = {{"Sphere", "Ball", {}, {}}, {"Scene", "C0", {"Ball"}, {}}};
    for (int i = 1; i <= 100000; ++i)
        chain.push_back({"Scene", "C" + std::to_string(i), {"C" + std::to_string(i - 1)}, {}});
    // Building the graph has to cope with the 100001 nested scenes too, not just the gathering.
    auto deep = graphOf(chain);
    Scene one;
    geoOf(*deep, "C100000")->appendToScene(one);
    EXPECT_EQ(one.objects(), 1u);
}

TEST(SceneNodes, CameraValuesAndTheirErrors)
{
    struct Case {
        const char* knob;
        const char* value;
        const char* error; // empty: valid
    };
    // A single zero component is enough to refuse win_scale.
    const Case cases[] = {{"focal_length", "35", ""},
                          {"focal_length", "0", "focal_length"},
                          {"horizontal_aperture", "-1", "horizontal_aperture"},
                          {"near", "0", "near"},
                          {"far", "0.05", "far"},
                          {"win_scale", "{0 1}", "win_scale"}};
    for (const Case& c : cases) {
        auto g = graphOf({{"Camera", "Cam", {}, {{c.knob, c.value}}}});
        auto* cam = dynamic_cast<CameraOp*>(g->find("Cam")->op(OutputContext(1, 1)));
        ASSERT_NE(cam, nullptr);
        cam->validate(true);
        if (!*c.error) {
            EXPECT_FALSE(cam->hasError()) << cam->errorMessage();
            // The one valid case sets 35, so that number is fixed here. Another valid case with a
            // different knob or value would need its own expectation.
            EXPECT_DOUBLE_EQ(cam->focal_length(), 35.0);
        } else {
            // rfind with position 0 matches at the start alone, so the message must begin with the
            // knob's name.
            EXPECT_EQ(cam->errorMessage().rfind(c.error, 0), 0u) << c.knob << ": " << cam->errorMessage();
        }
    }
}

// Seen as images, the materials hand on what their first input gives. The plate's green 0.5 and
// alpha 1 must come out unchanged at row 1.
TEST(SceneNodes, MaterialClassesPassTheirImageThrough)
{
    const char* classes[] = {"Project3D", "Project3D2", "Diffuse",    "Specular",         "BasicMaterial", "Phong",
                             "MergeMat",  "Reflection", "Refraction", "AmbientOcclusion", "Emission",      "FillMat",
                             "BlendMat",  "UVTile2",    "Wireframe",  "Displacement"};
    for (const char* cls : classes) {
        SCOPED_TRACE(cls);
        auto g = graphOf({{"Constant", "Plate", {}, {{"color", "{0.25 0.5 0.75 1}"}, {"format", "{4 2 1}"}}},
                          {cls, "Look", {"Plate"}, {}}});
        auto* m = dynamic_cast<Material*>(g->find("Look")->op(OutputContext(1, 1)));
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->Class(), cls);
        // The row covers x from 0 up to but not including 4, the same span asked of get and the
        // plate's width.
        Row row(0, 4);
        m->get(1, 0, 4, Mask_RGBA, row);
        EXPECT_FLOAT_EQ(row[Chan_Green][2], 0.5f);
        EXPECT_FLOAT_EQ(row[Chan_Alpha][3], 1.0f);
    }
}

// The nodes have no inputs: knobs must be there on a bare node, before anything is connected. A
// name the class lacks gives null.
TEST(SceneNodes, MaterialKnobsByName)
{
    struct Case {
        const char* cls;
        std::vector<const char*> knobs;
    };
    const Case cases[] = {
        {"Diffuse", {"white", "channels"}},
        {"Specular", {"white", "channels", "min_shininess", "max_shininess", "shininess_channel"}},
        {"BasicMaterial", {"diffuse", "channels", "specular", "emission", "min_shininess", "max_shininess"}},
        {"Phong", {"color", "channels", "diffuse", "specular", "emission", "shininess_channel"}},
        {"MergeMat", {"operation"}},
        {"Reflection", {"reflection_value", "reflection_color"}},
        {"Refraction", {"refraction_value", "refraction_index"}},
        {"AmbientOcclusion", {"samples", "spread", "falloff", "near", "far"}},
        {"Emission", {"emission", "channels"}},
        {"FillMat", {"color", "channels"}},
        {"BlendMat", {"surfaceblend"}},
        {"UVTile2", {"udim", "udim_enable", "tile_u", "tile_v", "wrap_u", "wrap_v", "translate", "scale"}},
        {"Wireframe", {"line_color", "line_width", "operation"}},
        {"Project3D", {"crop", "project_on"}},
    };
    for (const Case& c : cases) {
        auto g = graphOf({{c.cls, "Look", {}, {}}});
        for (const char* k : c.knobs)
            EXPECT_NE(g->find("Look")->knob(k), nullptr) << c.cls << "." << k;
    }
    auto fill = graphOf({{"FillMat", "Look", {}, {}}});
    EXPECT_EQ(fill->find("Look")->knob("color")->num_components(), 4);
    EXPECT_EQ(fill->find("Look")->knob("channels")->get_value(3), Chan_Alpha);
}

// Old has a three-value color and a separate alpha of 0.5, which must end up as component 3 of
// color and in the alpha channel. New names two channels for four values: 1 goes to green, 2 to
// alpha, and 3 and 4 go nowhere.
TEST(SceneNodes, ConstantColourHasFourComponentsAndOldAlphaLoadsIntoTheFourth)
{
    auto g = graphOf({{"Constant", "Old", {}, {{"color", "{0.25 0.5 0.75}"}, {"alpha", "0.5"}, {"format", "{4 2 1}"}}},
                      {"Constant",
                       "New",
                       {},
                       {{"color", "{1 2 3 4}"}, {"channels", "rgba.green rgba.alpha"}, {"format", "{4 2 1}"}}}});
    Knob* colour = g->find("Old")->knob("color");
    ASSERT_EQ(colour->num_components(), 4);
    EXPECT_DOUBLE_EQ(colour->get_value(3), 0.5);
    auto* old = dynamic_cast<Iop*>(g->find("Old")->op(OutputContext(1, 1)));
    Row row(0, 4);
    old->get(0, 0, 4, Mask_RGBA, row);
    EXPECT_FLOAT_EQ(row[Chan_Blue][1], 0.75f);
    EXPECT_FLOAT_EQ(row[Chan_Alpha][1], 0.5f);
    // Components go to the channels in order.
    auto* picked = dynamic_cast<Iop*>(g->find("New")->op(OutputContext(1, 1)));
    picked->validate(true);
    // Choosing channels also limits what the node says it makes, so red is absent and not merely
    // zero.
    EXPECT_FALSE(picked->channels().contains(Chan_Red));
    Row r2(0, 4);
    picked->get(0, 0, 4, Mask_RGBA, r2);
    EXPECT_FLOAT_EQ(r2[Chan_Green][0], 1.0f);
    EXPECT_FLOAT_EQ(r2[Chan_Alpha][0], 2.0f);
    EXPECT_EQ(g->find("New")->knob("channels")->get_value(1), Chan_Alpha);
}

} // namespace
