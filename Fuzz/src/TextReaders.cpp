/*
 * Passes one text to one of the suite's parsers and answers whether it was taken. A refusal comes
 * back as false; where a parser refuses by exception, only that exception type is caught, so
 * others reach the caller. After a text is taken, several of the functions go on to use the
 * result, writing it back or querying it, so that the code behind the parser runs on the same
 * input. readers() ties each function to a name and findReader() looks it up. Template folders and
 * the tracker's registration are kept in function-local statics and outlast a single call.
 */
#include <Fuzz/TextReaders.h>

#include <CameraSolver/CameraRigKnob.h>
#include <CameraSolver/ControlPointsKnob.h>
#include <CameraSolver/GoogleJumpImporter.h>
#include <CameraSolver/NokiaOZOImporter.h>
#include <CameraSolver/PTGuiImporter.h>
#include <libTessimVR/Rig/qnMetaDataHandler.h>
#include <ambrel/MeshFileCheck.h>
#include <Tracker/Tracker4Iop.h>
#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/MetaDataText.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <Norv/Image/MetaData.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace TessimFuzz {

namespace {

using namespace Quennel::Research;

// The importers read files: one per process, in a folder of its own that goes with the process.
class TemplateFile {
public:
    TemplateFile()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessim-fuzz-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
        // pattern holds the real folder name afterwards.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a folder for the template file");
        folder_ = pattern;
    }
    ~TemplateFile()
    {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(folder_, ec);
    }
    const std::string& write(const std::string& text)
    {
        path_ = folder_ + "/template.txt";
        // The same file is overwritten for every input. The unnamed stream closes at the end of
        // this statement, so the text is on file before an importer opens it; binary mode keeps
        // the bytes unchanged.
        std::ofstream(path_, std::ios::binary) << text;
        return path_;
    }

private:
    std::string folder_, path_;
};

template <class Importer> bool import(const std::string& text)
{
    // Static within a template, so each importer type has its own folder, made on its first input
    // and removed at normal exit.
    static TemplateFile file;
    Importer importer(file.write(text));
    const bool imported = importer.importTemplate();
    // The rig is asked for only after a successful import; its value is dropped, the point being
    // that building it runs.
    if (imported)
        importer.getRigDefinition();
    return imported;
}

// A knob's text read, and written back when it was taken.
template <class Knob> bool readKnobText(const char* name, const std::string& text)
{
    Knob knob(nullptr, name);
    std::istringstream is(text);
    if (!knob.readText(is))
        return false;
    // The written text is thrown away: this exercises the writer on whatever the reader accepted
    // and does not compare the two.
    std::ostringstream again;
    knob.writeText(again);
    return true;
}

} // namespace

bool readRigText(const std::string& text) { return readKnobText<CameraRigKnob>("cameraRig", text); }
bool readControlPoints(const std::string& text) { return readKnobText<ControlPointsKnob>("controlPoints", text); }

bool importPTGui(const std::string& text) { return import <PTGuiImporter>(text); }
bool importNokiaOZO(const std::string& text) { return import <NokiaOZOImporter>(text); }
bool importGoogleJump(const std::string& text) { return import <GoogleJumpImporter>(text); }

bool readRigMetaData(const std::string& text)
{
    Norv::Image::MetaData::Bundle bundle;
    try {
        Ambrel::applyMetaDataText(text, bundle);
    } catch (const Ambrel::MetaDataTextError&) {
        return false;
    }
    MetaDataHandler handler(nullptr);
    handler.setMetaDataBundle(bundle);
    // The camera count comes from the input and sets the length of the loop below, so a count the
    // handler objects to is refused before the loop starts.
    if (!handler.numberCamerasProblem().empty())
        return false;
    handler.getRigRotation();
    handler.getRigPosition();
    // The cameras as the operators read them, one by one.
    for (unsigned long i = 1, n = handler.getNumberCameras(); i <= n; ++i) {
        handler.getCamera(static_cast<int>(i));
        handler.getLinks(static_cast<int>(i));
    }
    return true;
}

bool readScript(const std::string& text)
{
    try {
        Ambrel::parseScript(text, "fuzz.json");
    } catch (const Ambrel::ScriptError&) {
        return false;
    }
    return true;
}

bool checkMeshHeader(const std::string& bytes)
{
    // The first byte selects the extension, so an empty input has nothing to check.
    if (bytes.empty())
        return false;
    const char* extension = bytes[0] == 'p'   ? ".ply"
                            : bytes[0] == 's' ? ".stl"
                            : bytes[0] == 'o' ? ".off"
                            : bytes[0] == 'g' ? ".glb"
                                              : ".obj";
    // The selecting byte is dropped for .obj as well: "xv 0 0 0" is checked as "v 0 0 0".
    return Ambrel::checkMeshBytes(bytes.substr(1), extension).problem.empty();
}

bool readTracksTable(const std::string& text)
{
    // The plug-in file registers the tracker when the host loads it; here it is linked in.
    static const bool registered = [] {
        // Runs inside the initializer of a static, so many inputs in one process register the
        // class once.
        static const Norv::Image::Description tracker(Tracker4Iop::registeredClassName().c_str(), buildTracker, "fuzz");
        Ambrel::registerBuiltinNodes();
        return true;
    }();
    (void)registered;
    Ambrel::Script script;
    script.path = "fuzz.json";
    // The script is built in memory instead of parsed, so the input reaches the "tracks" knob byte
    // for byte, with no JSON escaping. The Constant gives the tracker an input.
    script.nodes.push_back({"Constant", "Plate", {}, {{"format", "{64 32 1}"}}});
    script.nodes.push_back({Tracker4Iop::registeredClassName(), "T", {"Plate"}, {{"tracks", text}}});
    std::unique_ptr<Ambrel::Graph> graph;
    try {
        graph = Ambrel::Graph::fromScript(script);
    } catch (const Ambrel::ScriptError&) {
        return false;
    }
    // The tracks as the operator takes them at two frames, then the table saved.
    for (double frame : {1.0, 2.0})
        if (Norv::Image::Op* op = graph->find("T")->op(Norv::Image::OutputContext(frame, 1)))
            op->validate(true);
    // Saving is run for its own work; the resulting script is dropped.
    graph->toScript();
    return true;
}

const std::vector<Reader>& readers()
{
    // The names must match the corpus folders and the reader name given to the fuzz target's
    // build.
    static const std::vector<Reader> all = {
        {"rig-text", readRigText},     {"control-points", readControlPoints}, {"ptgui", importPTGui},
        {"nokia-ozo", importNokiaOZO}, {"google-jump", importGoogleJump},     {"rig-metadata", readRigMetaData},
        {"script", readScript},        {"mesh-header", checkMeshHeader},      {"tracks-table", readTracksTable},
    };
    return all;
}

const Reader* findReader(const std::string& name)
{
    // The pointer returned leads into the static list and stays valid for the rest of the program.
    for (const Reader& r : readers())
        if (name == r.name)
            return &r;
    return nullptr;
}

} // namespace TessimFuzz
