// Material nodes: pass input 0's pixels through; renderers read their knobs
// and inputs by class name.
#include "BuiltinOps.h"

#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/Description.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Material.h>

#include <cstring>

namespace Ambrel {

using namespace Norv::Image;

namespace {

// Knob storage with one layout for every material class. A slot has no fixed meaning: the knobs
// function of each kMaterials row decides which slots it binds, so number[0] is a shininess in one
// class and a line width in another.
struct MaterialStore {
    // Rows 0 and 4 start white because Phong binds both, as 'color' and 'diffuse'; the other rows
    // start at zero. UVTile2 splits row 3 into two pairs.
    float colour[6][4] = {{1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}};
    double number[8] = {};
    int menu[4] = {};
    bool check[2] = {};
    ChannelSet channels = Mask_RGB;
};

// One row of the class table. knobs is a plain function pointer, so the lambdas in the table
// cannot capture anything and reach their storage only through s.
struct MaterialSpec {
    const char* name;
    int minInputs, maxInputs;
    // Entries a row does not list are null, which MaterialNode::input_label takes as 'no label of
    // our own'. An empty string is a label and is returned as it stands.
    const char* labels[5];
    void (*knobs)(Knob_Callback f, MaterialStore& s);
    const char* help;
};

// The null entry ends the list. The knob is bound to an int, menu[0], whose initial 0 corresponds
// to 'red', so reordering the names changes the default.
const char* const kShininessChannels[] = {"red", "green", "blue", "alpha", "luminance", "average", nullptr};

// Shared by Specular, BasicMaterial and Phong. It takes number[0], number[1] and menu[0], so a
// class that calls it must keep its own knobs off those slots.
void shininessKnobs(Knob_Callback f, MaterialStore& s)
{
    // Zero counts as not set: the store starts at 0, so the knob is declared over a 10, while a
    // value that is already nonzero is kept.
    s.number[0] = s.number[0] == 0 ? 10 : s.number[0];
    s.number[1] = s.number[1] == 0 ? 10 : s.number[1];
    Double_knob(f, &s.number[0], "min_shininess", "min shininess");
    SetRange(f, 2, 100);
    Double_knob(f, &s.number[1], "max_shininess", "max shininess");
    SetRange(f, 2, 100);
    Enumeration_knob(f, &s.menu[0], kShininessChannels, "shininess_channel", "shininess channel");
}

// Declares a colour together with the 'channels' knob. A class should call it once and add further
// colours with Color_knob, as BasicMaterial and Phong do, or 'channels' would be declared twice.
void colourChannels(Knob_Callback f, MaterialStore& s, const char* name, const char* label, float* colour)
{
    Color_knob(f, colour, name, label);
    ChannelMask_knob(f, &s.channels, "channels", "channels");
}

// Both projection classes take the same knobs.
void projectionKnobs(Knob_Callback f, MaterialStore& s)
{
    static const char* const on[] = {"both", "front", "back", nullptr};
    Bool_knob(f, &s.check[0], "crop", "crop");
    Enumeration_knob(f, &s.menu[0], on, "project_on", "project on");
}

// The position of a row is the template argument of its builder, and registration, class name,
// help, inputs and knobs all come from that row. A new material therefore needs only a new row,
// with at most five labels.
const MaterialSpec kMaterials[] = {
    {"Project3D",
     2,
     2,
     {"", "cam"},
     projectionKnobs,
     "Projects input 0 through the camera on input 1 onto the surface."},
    {"Project3D2",
     2,
     2,
     {"", "cam"},
     projectionKnobs,
     "Projects input 0 through the camera on input 1 onto the surface."},
    {"Diffuse",
     1,
     2,
     {"", "mapD"},
     [](Knob_Callback f, MaterialStore& s) { colourChannels(f, s, "white", "white", s.colour[0]); },
     "Diffuse (Lambert) shading of input 0, coloured by 'white' or the map."},
    {"Specular",
     1,
     3,
     {"", "mapS", "mapSh"},
     [](Knob_Callback f, MaterialStore& s) {
         colourChannels(f, s, "white", "white", s.colour[0]);
         shininessKnobs(f, s);
     },
     "Specular highlights over input 0."},
    {"BasicMaterial",
     1,
     5,
     {"", "mapD", "mapE", "mapS", "mapSh"},
     [](Knob_Callback f, MaterialStore& s) {
         // Uses row 4, the slot Phong also binds to 'diffuse', which starts white; row 0 stays
         // unbound in this class.
         colourChannels(f, s, "diffuse", "diffuse", s.colour[4]);
         Color_knob(f, s.colour[1], "specular", "specular");
         Color_knob(f, s.colour[2], "emission", "emission");
         shininessKnobs(f, s);
     },
     "Diffuse, emission and specular shading in one node."},
    {"Phong",
     1,
     5,
     {"", "mapD", "mapE", "mapS", "mapSh"},
     [](Knob_Callback f, MaterialStore& s) {
         colourChannels(f, s, "color", "color", s.colour[0]);
         Color_knob(f, s.colour[4], "diffuse", "diffuse");
         Color_knob(f, s.colour[1], "specular", "specular");
         Color_knob(f, s.colour[2], "emission", "emission");
         shininessKnobs(f, s);
     },
     "Phong shading: diffuse times colour, emission and specular."},
    {"MergeMat",
     2,
     2,
     {"B", "A"},
     [](Knob_Callback f, MaterialStore& s) {
         static const char* const ops[] = {"none", "replace", "over", "stencil", "mask", "plus", "max", "min", nullptr};
         // Index 0 is replaced by 2 before the knob is declared, which makes 'over' the default
         // instead of 'none'. Inserting an operation ahead of 'over' would shift that default.
         s.menu[0] = s.menu[0] == 0 ? 2 : s.menu[0];
         Enumeration_knob(f, &s.menu[0], ops, "operation", "operation");
     },
     "Composites material A (input 1) with material B (input 0)."},
    {"Reflection",
     1,
     1,
     {""},
     [](Knob_Callback f, MaterialStore& s) {
         // The default is written before the knob is bound, so the knob is declared over 1 and not
         // over the store's 0. The rows below set their defaults in the same order.
         s.number[0] = 1;
         Double_knob(f, &s.number[0], "reflection_value", "value");
         Color_knob(f, s.colour[0], "reflection_color", "color");
     },
     "Mirror reflection over input 0."},
    {"Refraction",
     1,
     1,
     {""},
     [](Knob_Callback f, MaterialStore& s) {
         s.number[0] = 1;
         s.number[1] = 1.1;
         Double_knob(f, &s.number[0], "refraction_value", "value");
         Double_knob(f, &s.number[1], "refraction_index", "index");
     },
     "Refraction through the surface, over input 0."},
    {"AmbientOcclusion",
     1,
     1,
     {""},
     [](Knob_Callback f, MaterialStore& s) {
         s.number[0] = 16;
         s.number[1] = 1;
         s.number[2] = 1;
         s.number[3] = 0.01;
         s.number[4] = 10;
         Double_knob(f, &s.number[0], "samples", "samples");
         Double_knob(f, &s.number[1], "spread", "spread");
         Double_knob(f, &s.number[2], "falloff", "falloff");
         Double_knob(f, &s.number[3], "near", "near");
         Double_knob(f, &s.number[4], "far", "far");
     },
     "Darkens input 0's shading where the surface is occluded."},
    {"Emission",
     1,
     2,
     {"", "map"},
     [](Knob_Callback f, MaterialStore& s) {
         // Only the first three components become 0.25; the fourth keeps its 0. Without this line
         // emission would start black, since row 2 is zero.
         s.colour[2][0] = s.colour[2][1] = s.colour[2][2] = 0.25f;
         colourChannels(f, s, "emission", "emission", s.colour[2]);
     },
     "Light given off by the surface, over input 0."},
    {"FillMat",
     1,
     1,
     {""},
     [](Knob_Callback f, MaterialStore& s) {
         // Widens the store's default of Mask_RGB, so that the fill covers alpha as well. This has
         // to come before the channel knob is bound.
         s.channels = Mask_RGBA;
         AColor_knob(f, s.colour[5], "color", "color");
         ChannelMask_knob(f, &s.channels, "channels", "channels");
     },
     "Fills the surface with one colour, over input 0."},
    {"BlendMat",
     1,
     1,
     {""},
     [](Knob_Callback f, MaterialStore& s) {
         static const char* const ops[] = {"none", "replace", "modulate", "plus", "under", "minus", nullptr};
         Enumeration_knob(f, &s.menu[0], ops, "surfaceblend", "operation");
     },
     "Blends the surface's vertex colour with the material on input 0."},
    {"UVTile2",
     1,
     1,
     {""},
     [](Knob_Callback f, MaterialStore& s) {
         static const char* const wraps[] = {"clamp", "repeat", "mirror", nullptr};
         s.number[0] = 1001;
         // Row 3 holds two pairs: elements 0 and 1 are the translation, left at 0, and elements 2
         // and 3 the scale, which needs 1 to leave coordinates unscaled.
         s.colour[3][2] = s.colour[3][3] = 1; // scale
         Double_knob(f, &s.number[0], "udim", "udim");
         Bool_knob(f, &s.check[0], "udim_enable", "udim enable");
         Double_knob(f, &s.number[1], "tile_u", "tile u");
         Double_knob(f, &s.number[2], "tile_v", "tile v");
         Enumeration_knob(f, &s.menu[0], wraps, "wrap_u", "wrap u");
         Enumeration_knob(f, &s.menu[1], wraps, "wrap_v", "wrap v");
         XY_knob(f, &s.colour[3][0], "translate", "translate");
         XY_knob(f, &s.colour[3][2], "scale", "scale");
     },
     "Maps one texture tile (or UDIM) of the surface's coordinates onto input 0."},
    {"Wireframe",
     1,
     1,
     {""},
     [](Knob_Callback f, MaterialStore& s) {
         static const char* const ops[] = {"opaque", "see through", nullptr};
         s.number[0] = 1;
         Color_knob(f, s.colour[0], "line_color", "line color");
         Double_knob(f, &s.number[0], "line_width", "line width");
         Enumeration_knob(f, &s.menu[0], ops, "operation", "operation");
     },
     "Wireframe over input 0 (drawn as the material below by renderers that do not draw lines)."},
    {"Displacement", 1, 1, {""}, [](Knob_Callback, MaterialStore&) {}, "Displacement: input 0 shaded unchanged."},
};

// Serves all the material classes; what sets them apart is the spec row. spec_ is a reference, so
// the row must outlive the node, which the static table kMaterials does.
class MaterialNode : public Material {
public:
    MaterialNode(Node* node, const MaterialSpec& spec) : Material(node), spec_(spec) {}
    const char* Class() const override { return spec_.name; }
    const char* node_help() const override { return spec_.help; }
    int minimum_inputs() const override { return spec_.minInputs; }
    int maximum_inputs() const override { return spec_.maxInputs; }
    // The bound of 5 is the size of labels. For Diffuse, input 1 gives 'mapD', while input 2 finds
    // a null entry and goes to the base class.
    const char* input_label(int input, char* buffer) const override
    {
        return input >= 0 && input < 5 && spec_.labels[input] ? spec_.labels[input]
                                                              : Material::input_label(input, buffer);
    }
    void knobs(Knob_Callback f) override { spec_.knobs(f, store_); }

private:
    const MaterialSpec& spec_;
    MaterialStore store_;
};

template <int I> Op* buildMaterial(Node* node) { return new MaterialNode(node, kMaterials[I]); }

template <int... I> void registerAll(std::integer_sequence<int, I...>, const char* stamp)
{
    // Being static, the array is built on the first call and lives until the program ends; a later
    // call registers nothing more and its stamp is ignored.
    static const Description descriptions[] = {Description(kMaterials[I].name, buildMaterial<I>, stamp)...};
    (void)descriptions;
}

} // namespace

void registerMaterialNodes(const char* stamp)
{
    // Counted from the table at compile time, so it follows when rows are added or removed.
    constexpr int count = sizeof(kMaterials) / sizeof(kMaterials[0]);
    registerAll(std::make_integer_sequence<int, count>(), stamp);
}

} // namespace Ambrel
