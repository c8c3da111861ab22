// The road's rig at one key for tests and benchmarks: the six 110-degree
// rectilinear views of 512 x 512 cut from the courtyard panorama, written as
// EXR files and read into a camera solver "Solver" whose rig comes from its
// inputs (one lens for all; nodal, known focal length, no lens distortion).
#pragma once

#include <CameraSolver/CameraSolverPlugin.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>

#include <OpenImageIO/imageio.h>
#include <Panorama/ImageProjection.h>
#include <TestSupport/ScratchDir.h>
#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include "Qir/Image.h"
#include "Qir/QirLibrary.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace roadrig {

namespace NI = Norv::Image;
namespace QR = Quennel::Research;
using Qir::Image::Image;

// Image side in pixels and number of views. kPoses, the cut files and the solver's inputs all run
// over the same index, so a new view needs a pose as well as a higher count.
constexpr int kCam = 512, kCameras = 6;
// Degrees, stored in the reverse of setRotation's order: cut passes the second number first, so
// {90, 0} becomes setRotation(0, 90, 0) and {0, 90} becomes setRotation(90, 0, 0).
const float kPoses[kCameras][2] = {{0.f, 0.f}, {90.f, 0.f}, {180.f, 0.f}, {270.f, 0.f}, {0.f, 90.f}, {0.f, -90.f}};
// Half of the 36-wide sensor over the tangent of half the 110-degree view: 18 / tan(55 degrees) =
// 18 / 1.4281, about 12.604. The cutting and the solver's rig both take it from here, so the two
// agree.
const double kFocal = 18.0 / std::tan(55.0 * 3.14159265358979 / 180.0);

// Returns false when the file can't be opened or read, and out is assigned after the read has
// succeeded, so a failure leaves it as it was.
inline bool readExr(const std::string& path, Image& out)
{
    auto in = OIIO::ImageInput::open(path);
    if (!in)
        return false;
    const OIIO::ImageSpec& spec = in->spec();
    // The cast comes first so that the whole product is computed as size_t instead of int.
    std::vector<float> pixels(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
    if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data()))
        return false;
    out = Image(Qir::Image::Info(0, 0, spec.width, spec.height, 3, Qir::Pixel::eFloat32),
                *QirLibrary::GetCurrentCPUContext());
    // The image has three channels whatever the file has. The min repeats the last channel of a
    // narrower file, so grey fills all three, and a fourth channel is dropped.
    for (int y = 0; y < spec.height; ++y)
        for (int x = 0; x < spec.width; ++x)
            for (int c = 0; c < 3; ++c)
                *static_cast<float*>(out.address(x, y, c)) =
                    pixels[(static_cast<std::size_t>(y) * spec.width + x) * spec.nchannels +
                           std::min(c, spec.nchannels - 1)];
    return true;
}

// Packs the three floats of each pixel side by side, row after row, which is the contiguous layout
// write_image expects by default. Pixels are addressed from (0, 0), so the image's box has to
// start there, as it does for the images cut returns.
inline void writeExr(const std::string& path, const Image& image)
{
    const int w = image.box().width(), h = image.box().height();
    std::vector<float> pixels(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
                    *static_cast<const float*>(image.address(x, y, c));
    auto out = OIIO::ImageOutput::create(path);
    // The file is closed when out is destroyed at the end of the function, before the graph's Read
    // nodes are made.
    if (out && out->open(path, OIIO::ImageSpec(w, h, 3, OIIO::TypeDesc::FLOAT)))
        out->write_image(OIIO::TypeDesc::FLOAT, pixels.data());
}

// Camera i of the rig cut out of the lat-long panorama.
inline Image cut(const Image& panorama, int i)
{
    using namespace Qir::ImageProjection;
    CameraParameters latLong, camera;
    latLong.setProjectionType(eLatLong);
    camera.setProjectionType(eRectilinear);
    camera.setFocalLength(static_cast<float>(kFocal));
    // A square sensor for a square image, so the 110 degrees hold both across and down.
    camera.setSensorSize(36.f, 36.f);
    camera.setRotation(kPoses[i][1], kPoses[i][0], 0.f);
    Image out(Qir::Image::Info(0, 0, kCam, kCam, 3, Qir::Pixel::eFloat32), *QirLibrary::GetCurrentCPUContext());
    ProjectFromTo p;
    p.firstCamera() = latLong;
    p.secondCamera() = camera;
    p.setOutputDevice(QirLibrary::GetCurrentCPUContext().get());
    p.setProcessingDevice(QirLibrary::GetCurrentCPUContext().get());
    const int w = panorama.box().width(), h = panorama.box().height();
    p.setInputSize(w, h);
    p.setOutputSize(kCam, kCam);
    p.setFilterType(eBicubicFilter);
    // The map depends on the cameras and sizes set above, so it is computed after them and before
    // resample uses it.
    p.computeMap();
    p.resample(panorama, out, out.box(), {w, h});
    return out;
}

// The graph, or none when the footage is missing; the cut files live in dir
// until the rig goes.
struct RoadRig {
    // When the footage can't be read the constructor returns early and leaves scratch, graph and
    // op null. Callers have to test op before they use the rig.
    explicit RoadRig(const std::string& footage)
    {
        // Static, so a second rig in the same process reuses the description, and it outlives the
        // graphs built from it.
        static const NI::Description description(QR::cameraSolverClassName(), QR::buildCameraSolverPlugin,
                                                 QR::cameraSolverBuildStamp());
        Ambrel::registerBuiltinNodes();
        {
            // A first operator registers the kernels that the cutting uses.
            Ambrel::Script first;
            first.nodes.push_back({"S_RezavoVezuzo1_0", "First", {}, {}});
            Ambrel::Graph::fromScript(first);
        }
        Image panorama;
        if (!readExr(footage, panorama))
            return;
        // Made after the footage has been read, so a run without footage creates no directory.
        scratch = std::make_unique<TessimTest::ScratchDir>("camerasolver-road");
        dir = scratch->path();
        Ambrel::Script script;
        std::vector<std::string> inputs;
        for (int i = 0; i < kCameras; ++i) {
            const std::string file = (dir / ("cam" + std::to_string(i + 1) + ".exr")).string();
            writeExr(file, cut(panorama, i));
            inputs.push_back("Cam" + std::to_string(i + 1));
            // The names go into inputs in the order of kPoses, so Cam1 is pose 0 and the solver's
            // first input.
            script.nodes.push_back({"Read", inputs.back(), {}, {{"file", file}}});
        }
        // These settings repeat what cut used: rectilinear, 36 x 36, kFocal. Changing one side
        // alone would give the solver a rig that doesn't match its pictures. Values with spaces
        // are braced to stay one value.
        script.nodes.push_back({"S_RezavoVezuzo1_0",
                                "Solver",
                                inputs,
                                {{"setCameras", "true"},
                                 {"rigLensType", "Rectilinear"},
                                 {"rigSensorSize", "{36 36}"},
                                 {"rigFocalLength", std::to_string(kFocal)},
                                 {"layoutType", "{Nodal Layout}"},
                                 {"focalLengthType", "{Known Focal Length}"},
                                 {"lensDistortionType", "{No Lens Distortion}"}}});
        graph = Ambrel::Graph::fromScript(script);
        op = dynamic_cast<QR::CameraSolverPlugin*>(graph->find("Solver")->firstOp());
        op->knob_changed(NI::Knob::showPanel);
        op->validate(true);
    }
    // The graph goes while the files its Read nodes name still exist; scratch is destroyed after
    // this body.
    ~RoadRig() { graph.reset(); }
    RoadRig(const RoadRig&) = delete;
    RoadRig& operator=(const RoadRig&) = delete;

    std::unique_ptr<TessimTest::ScratchDir> scratch;
    std::filesystem::path dir;
    std::unique_ptr<Ambrel::Graph> graph;
    // Borrowed from graph and valid as long as it is. Null means that there was no footage.
    QR::CameraSolverPlugin* op = nullptr;
};

} // namespace roadrig
