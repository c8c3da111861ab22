/*
 * Packs the free quantities of a set of cameras into one flat vector for a minimiser and writes
 * such a vector back. setRig takes a working copy of the cameras, getParameters and setParameters
 * walk the same sequence of blocks, and updateRig copies the result into a rig. Each block setter
 * takes an offset and hands back the start of the next block, and a block that is held fixed takes
 * no room. When distortion is free, getParameters has to run before setParameters, since reading
 * that block also records the baselines that writing it relies on.
 */
#include "libTessimVR/Rig/qnCameraRigParameterizer.h"

#include "libTessimVR/MultiView/qnCameraMatrix.h"

namespace Quennel {
namespace Research {

// Rotations travel as three unconstrained axis-angle numbers. Whatever step a minimiser takes,
// rotationExp turns them back into a rotation, which nine independently varied matrix entries
// would not guarantee.
vnl_double_3 rotationLog(const vnl_matrix_fixed<double, 3, 3>& R)
{
    const MultiView::Vector3 r = MultiView::axisAngleFromRotation(R);
    return vnl_double_3(r[0], r[1], r[2]);
}

vnl_matrix_fixed<double, 3, 3> rotationExp(const vnl_double_3& r)
{
    return MultiView::rotationFromAxisAngle(MultiView::Vector3(r[0], r[1], r[2]));
}

CameraRigParameterizer::CameraRigParameterizer() = default;
CameraRigParameterizer::~CameraRigParameterizer() = default;

// The whole rig is copied, while the second argument only selects which cameras vary. Those
// indices are later used on cameras_ without a check, so each must be below the rig's camera
// count.
void CameraRigParameterizer::setRig(const CameraRigDefinition& rig, const std::vector<unsigned long>& cameras)
{
    cameras_ = rig.getCameras();
    optimised_ = cameras;
}

void CameraRigParameterizer::setRig(const CameraRigDefinition& rig)
{
    std::vector<unsigned long> all(rig.getNumberCameras());
    for (unsigned long i = 0; i < all.size(); ++i)
        all[i] = i;
    setRig(rig, all);
}

unsigned CameraRigParameterizer::getNumberFocalLengthParameters() const
{
    if (!focalFree_)
        return 0;
    return sharedFocal_ ? 1u : static_cast<unsigned>(optimised_.size());
}

unsigned CameraRigParameterizer::getNumberRotationParameters() const
{
    return rotationFree_ ? static_cast<unsigned>(3 * optimised_.size()) : 0u;
}

unsigned CameraRigParameterizer::getNumberPositionParameters() const
{
    return positionFree_ ? static_cast<unsigned>(3 * optimised_.size()) : 0u;
}

unsigned CameraRigParameterizer::getNumberLensDistortionParameters() const
{
    if (!lensFree_)
        return 0;
    const unsigned d = static_cast<unsigned>(coefficients_);
    // With two coefficients and four optimised cameras this gives 8 for separate lenses and 2 for
    // a shared one.
    return sharedLens_ ? d : static_cast<unsigned>(d * optimised_.size());
}

// The centre shift has no sharing switch of its own here; it is shared exactly when the lens is.
unsigned CameraRigParameterizer::getNumberCentreShiftParameters() const
{
    if (!centreShiftCounts())
        return 0;
    return sharedLens_ ? 2u : static_cast<unsigned>(2 * optimised_.size());
}

// Must equal the combined length of the blocks, because getParameters allocates by it and append
// writes through a running index. Four optimised cameras with a shared focal length and free
// rotation and position, and nothing else free, give 1 + 12 + 12 = 25.
unsigned CameraRigParameterizer::getNumberParameters() const
{
    return getNumberFocalLengthParameters() + getNumberRotationParameters() + getNumberPositionParameters() +
           getNumberLensDistortionParameters() + getNumberCentreShiftParameters();
}

namespace {
void append(vnl_vector<double>& x, unsigned& at, const vnl_vector<double>& block)
{
    for (unsigned i = 0; i < block.size(); ++i)
        x[at++] = block[i];
}
} // namespace

vnl_vector<double> CameraRigParameterizer::getParameters()
{
    vnl_vector<double> x(getNumberParameters());
    unsigned at = 0;
    append(x, at, getFocalLengthParameters());
    append(x, at, getRotationParameters());
    append(x, at, getPositionParameters());
    append(x, at, getLensDistortionParameters());
    append(x, at, getCentreShiftParameters());
    return x;
}

void CameraRigParameterizer::setParameters(const vnl_vector<double>& x)
{
    // The vector carries no labels, so this order has to stay that of getParameters. Focal length
    // also comes before distortion, which may rewrite it when it is not free.
    unsigned at = 0;
    at = setFocalLengthParameters(x, at);
    at = setRotationParameters(x, at);
    at = setPositionParameters(x, at);
    at = setLensDistortionParameters(x, at);
    setCentreShiftParameters(x, at);
}

void CameraRigParameterizer::updateRig(CameraRigDefinition& rig, const vnl_vector<double>& x)
{
    setParameters(x);
    // Cameras outside the optimised selection are written too, with the state they had at setRig.
    // An index the rig does not have is ignored by its setter.
    for (unsigned long i = 0; i < cameras_.size(); ++i)
        rig.setCamera(i, cameras_[i]);
}

// Focal length ------------------------------------------------------------------------------

vnl_vector<double> CameraRigParameterizer::getSharedFocalLengthParameters() const
{
    if (!focalFree_ || !sharedFocal_)
        return vnl_vector<double>();
    // The starting value is the mean over the whole rig, while the matching setter writes to the
    // optimised cameras only.
    double sum = 0.0;
    for (const CameraDefinition& c : cameras_)
        sum += c.getFocalLength();
    vnl_vector<double> x(1, cameras_.empty() ? 0.0 : sum / static_cast<double>(cameras_.size()));
    return x;
}

unsigned CameraRigParameterizer::setSharedFocalLengthParameters(const vnl_vector<double>& x, unsigned offset)
{
    if (!focalFree_ || !sharedFocal_)
        return offset;
    for (unsigned long i : optimised_) {
        cameras_[i].setFocalLength(x[offset]);
        // The field of view depends on the focal length and has to be refreshed after each change,
        // or the two would disagree.
        cameras_[i].setFieldOfViewFromFocalLength();
    }
    // One slot is consumed however many cameras read it, in step with the count of 1 for a shared
    // focal length.
    return offset + 1;
}

vnl_vector<double> CameraRigParameterizer::getFocalLengthParameters() const
{
    if (!focalFree_)
        return vnl_vector<double>();
    if (sharedFocal_)
        return getSharedFocalLengthParameters();
    vnl_vector<double> x(static_cast<unsigned>(optimised_.size()));
    for (unsigned k = 0; k < optimised_.size(); ++k)
        x[k] = cameras_[optimised_[k]].getFocalLength();
    return x;
}

unsigned CameraRigParameterizer::setFocalLengthParameters(const vnl_vector<double>& x, unsigned offset)
{
    if (!focalFree_)
        return offset;
    if (sharedFocal_)
        return setSharedFocalLengthParameters(x, offset);
    for (unsigned long i : optimised_) {
        cameras_[i].setFocalLength(x[offset++]);
        cameras_[i].setFieldOfViewFromFocalLength();
    }
    return offset;
}

// Rotation and position ---------------------------------------------------------------------

vnl_vector<double> CameraRigParameterizer::getRotationParameters() const
{
    if (!rotationFree_)
        return vnl_vector<double>();
    vnl_vector<double> x(static_cast<unsigned>(3 * optimised_.size()));
    // Slots follow the position in optimised_, not the camera index: with optimised_ = {0, 2},
    // camera 2 occupies entries 3 to 5.
    for (unsigned k = 0; k < optimised_.size(); ++k) {
        const vnl_double_3 r = rotationLog(cameras_[optimised_[k]].getWorldToCameraRotation());
        for (unsigned j = 0; j < 3; ++j)
            x[3 * k + j] = r[j];
    }
    return x;
}

unsigned CameraRigParameterizer::setRotationParameters(const vnl_vector<double>& x, unsigned offset)
{
    if (!rotationFree_)
        return offset;
    for (unsigned long i : optimised_) {
        cameras_[i].setRotationFromExtrinsics(rotationExp(vnl_double_3(x[offset], x[offset + 1], x[offset + 2])));
        offset += 3;
    }
    return offset;
}

vnl_vector<double> CameraRigParameterizer::getPositionParameters() const
{
    if (!positionFree_)
        return vnl_vector<double>();
    vnl_vector<double> x(static_cast<unsigned>(3 * optimised_.size()));
    for (unsigned k = 0; k < optimised_.size(); ++k) {
        const vnl_double_3 p = cameras_[optimised_[k]].getPosition();
        for (unsigned j = 0; j < 3; ++j)
            x[3 * k + j] = p[j];
    }
    return x;
}

unsigned CameraRigParameterizer::setPositionParameters(const vnl_vector<double>& x, unsigned offset)
{
    if (!positionFree_)
        return offset;
    // Same camera order as the getter, so x[offset] is the first coordinate of the first optimised
    // camera.
    for (unsigned long i : optimised_) {
        cameras_[i].setPosition(x[offset], x[offset + 1], x[offset + 2]);
        offset += 3;
    }
    return offset;
}

// Lens distortion ---------------------------------------------------------------------------
// The coefficients travel normalised by the distortion factor at radius 1, and when the focal
// length is not free it follows them, so that f (1 + K1 + K2 + K3) keeps its value.

vnl_double_3 CameraRigParameterizer::meanDistortion() const
{
    vnl_double_3 m(0.0, 0.0, 0.0);
    for (const CameraDefinition& c : cameras_)
        m += c.getDistortion();
    if (!cameras_.empty())
        m /= static_cast<double>(cameras_.size());
    return m;
}

vnl_vector<double> CameraRigParameterizer::getSharedLensDistortionParameters() const
{
    if (!lensFree_ || !sharedLens_)
        return vnl_vector<double>();
    const vnl_double_3 m = meanDistortion();
    // The raw coefficients are averaged first and the mean is then normalised, which is not the
    // same as averaging normalised coefficients.
    const double M = 1.0 + m[0] + m[1] + m[2];
    vnl_vector<double> x(static_cast<unsigned>(coefficients_));
    for (unsigned j = 0; j < coefficients_; ++j)
        x[j] = m[j] / M;
    return x;
}

// Not const, because it records for each camera the two baselines that the setter starts from: the
// product f (1 + S) and all three normalised coefficients. This happens before the shared case
// branches off, since the setter needs them there as well.
vnl_vector<double> CameraRigParameterizer::getLensDistortionParameters()
{
    if (!lensFree_)
        return vnl_vector<double>();
    const unsigned n = static_cast<unsigned>(cameras_.size());
    baseFocalLengths_.set_size(n);
    normalisedCoefficients_.set_size(3 * n);
    for (unsigned j = 0; j < n; ++j) {
        const vnl_double_3 K = cameras_[j].getDistortion();
        const double S = K[0] + K[1] + K[2];
        // With K = (0.2, 0.05, 0) and f = 1000, S is 0.25, the baseline is 1250 and the normalised
        // coefficients are (0.16, 0.04, 0).
        baseFocalLengths_[j] = cameras_[j].getFocalLength() * (1.0 + S);
        for (unsigned i = 0; i < 3; ++i)
            normalisedCoefficients_[3 * j + i] = K[i] / (1.0 + S);
    }
    if (sharedLens_)
        return getSharedLensDistortionParameters();
    const unsigned d = static_cast<unsigned>(coefficients_);
    vnl_vector<double> x(static_cast<unsigned>(d * optimised_.size()));
    for (unsigned k = 0; k < optimised_.size(); ++k)
        for (unsigned i = 0; i < d; ++i)
            x[d * k + i] = normalisedCoefficients_[3 * optimised_[k] + i];
    return x;
}

unsigned CameraRigParameterizer::setSharedLensDistortionParameters(const vnl_vector<double>& x, unsigned offset)
{
    if (!lensFree_ || !sharedLens_)
        return offset;
    return setLensDistortionParameters(x, offset);
}

unsigned CameraRigParameterizer::setLensDistortionParameters(const vnl_vector<double>& x, unsigned offset)
{
    if (!lensFree_)
        return offset;
    const unsigned d = static_cast<unsigned>(coefficients_);
    for (unsigned k = 0; k < optimised_.size(); ++k) {
        const unsigned long c = optimised_[k];
        CameraDefinition& camera = cameras_[c];
        double v[3];
        // Coefficients beyond the free ones keep their recorded normalised value, or zero if
        // nothing was recorded. It is that normalised value which stays fixed; the raw one still
        // changes with l.
        for (unsigned i = 0; i < 3; ++i)
            v[i] = 3 * c + i < normalisedCoefficients_.size() ? normalisedCoefficients_[3 * c + i] : 0.0;
        // A shared lens makes every camera read the same d values; otherwise camera k has its own
        // run of d.
        const unsigned from = sharedLens_ ? offset : offset + d * k;
        for (unsigned i = 0; i < d; ++i)
            v[i] = x[from + i];
        // Inverts the normalisation: the sum of the v is S / (1 + S), so l equals 1 / (1 + S) and
        // v / l gives K back. For (0.16, 0.04, 0), l is 0.8 and the result is (0.2, 0.05, 0). The
        // sum must differ from 1.
        const double l = 1.0 - (v[0] + v[1] + v[2]);
        camera.setDistortion(v[0] / l, v[1] / l, v[2] / l);
        // With the focal length held out of the vector, it is rebuilt from the baseline, here 1250
        // * 0.8 = 1000. When it is free, its own block has already set it and it must not be
        // overwritten.
        if (!focalFree_ && c < baseFocalLengths_.size()) {
            camera.setFocalLength(baseFocalLengths_[c] * l);
            camera.setFieldOfViewFromFocalLength();
        }
    }
    return offset + (sharedLens_ ? d : static_cast<unsigned>(d * optimised_.size()));
}

// Centre shift ------------------------------------------------------------------------------

vnl_vector<double> CameraRigParameterizer::getSharedCentreShiftParameters() const
{
    if (!centreShiftCounts() || !sharedLens_)
        return vnl_vector<double>();
    // Starts from the mean shift of the whole rig; an empty rig yields two zeros, so the block
    // still has its counted length.
    vnl_vector<double> x(2, 0.0);
    for (const CameraDefinition& c : cameras_) {
        x[0] += c.getCentreShift()[0];
        x[1] += c.getCentreShift()[1];
    }
    if (!cameras_.empty())
        x /= static_cast<double>(cameras_.size());
    return x;
}

unsigned CameraRigParameterizer::setSharedCentreShiftParameters(const vnl_vector<double>& x, unsigned offset)
{
    if (!centreShiftCounts() || !sharedLens_)
        return offset;
    for (unsigned long i : optimised_)
        cameras_[i].setCentreShift(x[offset], x[offset + 1]);
    return offset + 2;
}

vnl_vector<double> CameraRigParameterizer::getCentreShiftParameters() const
{
    if (!centreShiftCounts())
        return vnl_vector<double>();
    if (sharedLens_)
        return getSharedCentreShiftParameters();
    vnl_vector<double> x(static_cast<unsigned>(2 * optimised_.size()));
    for (unsigned k = 0; k < optimised_.size(); ++k) {
        x[2 * k] = cameras_[optimised_[k]].getCentreShift()[0];
        x[2 * k + 1] = cameras_[optimised_[k]].getCentreShift()[1];
    }
    return x;
}

unsigned CameraRigParameterizer::setCentreShiftParameters(const vnl_vector<double>& x, unsigned offset)
{
    if (!centreShiftCounts())
        return offset;
    if (sharedLens_)
        return setSharedCentreShiftParameters(x, offset);
    for (unsigned long i : optimised_) {
        cameras_[i].setCentreShift(x[offset], x[offset + 1]);
        offset += 2;
    }
    return offset;
}

} // namespace Research
} // namespace Quennel
