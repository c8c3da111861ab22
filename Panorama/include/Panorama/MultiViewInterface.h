#pragma once
// How the stitching engine finds the operator input that carries a camera.

namespace Quennel {
namespace Research {

class MultiViewInterface {
public:
    // Operator input number of camera (from 0) and sub-input (eye or time sample).
    virtual int inputForCamera(int camera, int subInput) = 0;
    virtual int numberOfCameras() = 0;

protected:
    // Never deleted through this interface.
    ~MultiViewInterface() = default;
};

} // namespace Research
} // namespace Quennel
