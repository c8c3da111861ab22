#pragma once
// The options record of a structure-and-motion solve. The solver owns its meaning; the
// camera code reads a few fields to choose camera parameterisations.
#include <map>

namespace Quennel {
namespace MultiView {

class Sequence;

// The solver's options record, in its own field order. The camera code reads some fields
// under other names:
//
//   focalFromRootCamera  = commonFocalLength      rootView        = primaryView
//   knownFocalPrior      = focalLengthPrior       numViews        = numberOfViews
//   knownFocal           = fixedFocalLength       pathTolerance   = motionTolerance
//   fixedCentre          = fixedPosition          thresholdScale  = resectionTolerance
//   fixedRotation        = fixedRotation          lensDistortionType = lensMode
//   metric               = metric                 rigConstraints  = keys of secondaryViewFlags
//   printWarnings        = printDiagnostics       verbose         = printDetails
struct StructureAndMotionOptions {
    bool commonFocalLength = false;
    bool focalLengthPrior = false;
    bool fixedFocalLength = false;
    bool fixedPosition = false;
    bool fixedRotation = false;
    bool metric = false;
    bool useKeyFrame = false;
    int keyFrame = 0;
    unsigned primaryView = 0;
    int numberOfViews = 0;
    bool unusedFlag = false; // read by none of the solver's stages
    float motionTolerance = 0.0f;
    float resectionTolerance = 1.0f;
    int firstFrame = 0;
    int lastFrame = 0;
    bool singleFrame = false;
    unsigned motionType = 0; // 0 nodal, 1 free, 2 on a line, 3 in a plane
    unsigned lensMode = 3;   // 0 none, 1 keep, 2 refine, 3 estimate and refine
    Sequence* sequence = nullptr;
    std::map<int, int> secondaryViewFlags; // only the keys matter to the camera code
    std::map<int, int> unusedViewFlags;    // read by none of the solver's stages
    bool printDiagnostics = false;
    bool printDetails = false;
    unsigned resultFlags = 0;

    int getCameraParameterizationType() const;
};

} // namespace MultiView
} // namespace Quennel
