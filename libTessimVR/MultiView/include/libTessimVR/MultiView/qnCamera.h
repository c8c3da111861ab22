#pragma once
// One image of one rig view at one frame time: its images, features, links and its camera
// matrices in pixel and in normalised coordinates (the box mapped to [-1, 1]).
//
// Other texts name these fields differently: viewIndex = view, frameTime = frame,
// imageBox = box, scale = analysisScale, oriented = pointsOriented, flag = keyFrame.
#include "libTessimVR/MultiView/qnCameraMatrix.h"
#include "libTessimVR/MultiView/qnFeatures.h"
#include "libTessimVR/MultiView/qnLensModel.h"

#include <libTessimVR/Base/qnPixel.h>
#include <libTessimVR/Base/qnTexture.h>

#include <vector>

namespace Quennel {
namespace MultiView {

// Inclusive corners: width x1 - x0 + 1, height y1 - y0 + 1.
struct Box2i {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};

class Camera {
public:
    int view = 0;
    double frame = 0.0;
    QnTexture<float> image;
    QnTexture<KvVec2, KvVec2> gradient;
    QnMipTex<float> imagePyramid;
    QnMipTex<KvVec2, KvVec2> gradientPyramid;
    double analysisScale = 1.0; // working-image pixels per box unit, never above 1
    Box2i box;
    double pixelAspect = 1.0;
    std::vector<Feature*> features; // owned
    std::vector<Camera*> links;     // not owned
    CameraMatrix pixelMatrix;
    CameraMatrix normalisedMatrix;
    double knownFocalLength = -1.0; // pixels; -1 when unknown
    bool pointsOriented = false;
    bool keyFrame = false;
    double scratchCounter = 0.0;
    std::vector<FeaturePosition> savedPositions; // measured positions while undistorted

    // The box becomes (0, 0, trunc(W / downscale) - 1, trunc(H / downscale) - 1).
    Camera(int view, const Box2i& sourceBox, double frame, float downscale);
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    // Leaves its partners' link lists, then deletes its features.
    ~Camera();

    // Projection setters keep both matrices in step for the current box.
    void setPixelProjection(const Matrix34& P);
    void setNormalisedProjection(const Matrix34& P);
    // Maps the pixel span [x0, x1 + 1] to [-1, 1]; the setters use the box size only.
    Matrix33 getNormalisationMatrix() const;
    Matrix33 getKnownCalibration() const;

    FeaturePosition getUndistortedPosition(const Feature& feature, const LensModel& lens) const;
    FeaturePosition getDistortedPosition(FeaturePosition position, const LensModel& lens) const;
    bool undistortFeatures(const LensModel& lens);
    bool restoreFeaturePositions();
    LensDistortion makeLensDistortion(const LensModel& lens) const;

    void orientPoints();
    bool isPointBehind(const HomogeneousPoint& point) const;
    bool hasMorePointsBehind() const;

    void addFeature(Feature* feature);
    // Deletes the feature and takes out every entry of it.
    void deleteFeature(Feature* feature);
    void deleteUntrackedFeatures();
    // maskScale is mask pixels per box unit.
    void removeMaskedFeatures(const QnTexture<float>& mask, bool removeWhereSet, float maskScale);
    void scaleFeatures(float factor);
    void addLink(Camera* camera);
    void removeLink(Camera* camera);
    bool hasLink(const Camera* camera) const;

    // Drops the pixels of the four images (pyramid levels included).
    void releaseImages();

    // Working image (at most 720 x 576 for inputScale 1), its gradient and, in the mip-mapped
    // form, both full-resolution pyramids; inputScale is input pixels per box unit. The
    // input's origins and starts are restored on every exit; the mip-mapped form leaves its
    // edge modes clamped.
    void setImage(QnMipTex<float>& input, bool blur, float inputScale);
    void setImage(QnTexture<float>& input, bool blur, float inputScale);
    // maskScale is mask pixels per box unit.
    void applyGradientMask(const QnTexture<float>& mask, float maskScale);

private:
    template <class Predicate> void deleteFeaturesWhere(Predicate pick);
};

} // namespace MultiView
} // namespace Quennel
