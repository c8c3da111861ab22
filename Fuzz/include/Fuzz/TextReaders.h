// The suite's text readers, each fed one input as a user's file or script would
// give it. Whatever the bytes, a reader returns: a crash, a sanitizer report, a
// hang or an exception other than the reader's own refusal is a fault. The
// fuzz targets and the corpus test call the same functions.
#pragma once

#include <string>
#include <vector>

namespace TessimFuzz {

// True when the reader took the input; false when it refused it.
bool readRigText(const std::string& text);       // the camera solver's cameraRig knob
bool readControlPoints(const std::string& text); // its controlPoints knob
bool importPTGui(const std::string& text);       // the three template importers, from a file
bool importNokiaOZO(const std::string& text);
bool importGoogleJump(const std::string& text);
bool readRigMetaData(const std::string& text); // ModifyMetaData's text, then the rig read from it
bool readScript(const std::string& text);      // a script file's JSON
// ReadMesh's checks of a geometry file; the first byte picks the name's extension
// ('p' .ply, 's' .stl, 'o' .off, 'g' .glb, else .obj), the rest is the file.
bool checkMeshHeader(const std::string& bytes);
bool readTracksTable(const std::string& text); // the tracker's "tracks" knob in a script, loaded, validated, saved

struct Reader {
    const char* name; // also the folder of its corpus
    bool (*read)(const std::string& text);
};
const std::vector<Reader>& readers();
const Reader* findReader(const std::string& name);

} // namespace TessimFuzz
