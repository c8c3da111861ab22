// The head-mounted display's GL widget: every 13 ms it reprojects the lat-long frame
// (one panorama, or left and right side by side) into the view of each eye at the head's
// orientation and composes the two eye images into the window.
#pragma once

#include <Outvue/qnDeviceWindow.h>
#include <Outvue/qnOpenHMDDevice.h>

#include <openhmd/openhmd.h>

#include <QTimer>

#include <array>
#include <memory>

class QGLShaderProgram;

namespace Quennel {
namespace Outvue {

// The reprojection's values for one eye, as the program receives them.
struct EyeUniforms {
    float eyeTextureWidth = 0, eyeTextureHeight = 0;
    float textureWidth = 0, textureHeight = 0;
    float focalLength = 0;
    float metricToPixelX = 0, metricToPixelY = 0;
    float pixelToMetricX = 0, pixelToMetricY = 0;
    float displayOffsetX = 0, displayOffsetY = 0;
    float px = 0, py = 0;
    float textureOffset = 0;
    float cameraMatrix[16] = {};
    int invert = 0;
};

EyeUniforms eyeUniforms(const DeviceEye& eye, int frameWidth, int frameHeight, float verticalScale, bool stereo,
                        bool invert, const float (&modelView)[16]);

struct Viewport {
    int x = 0, y = 0, width = 0, height = 0;
};
// Taller than wide turns the picture a quarter turn and stacks the eyes.
bool composedRotated(int widgetWidth, int widgetHeight);
Viewport compositionViewport(int eye, bool rotated, const DeviceEye& left, const DeviceEye& eyeI);

// What the last repaint did, for whoever watches the output. The count and the head's
// orientation are also the widget's properties "repaintCount" and "headRotation" (x, y,
// z, w), which a host without this library's headers can read.
struct RepaintRecord {
    long long count = 0;                            // repaints so far
    std::array<float, 4> rotation = {{0, 0, 0, 1}}; // OpenHMD's quaternion x, y, z, w
    int eyesRendered = 0;
    std::array<EyeUniforms, 2> uniforms;
    std::array<Viewport, 2> viewports;
    bool rotated = false;
};

class OpenHMDWidget : public DeviceGLWidget {
    Q_OBJECT
public:
    OpenHMDWidget(ohmd_device* device, ohmd_context* context, QWidget* parent, const QGLWidget* shareWidget);
    ~OpenHMDWidget() override;

    void setMono(bool mono) { mono_ = mono; }
    bool mono() const { return mono_; }
    const OpenHMDEye& eye(int i) const { return i == 0 ? leftEye_ : rightEye_; }
    const RepaintRecord& lastRepaint() const { return lastRepaint_; }
    QTimer& repaintTimer() { return timer_; }

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    void renderEye(OpenHMDEye& eye);
    void buildReprojection();
    void buildComposition();

    ohmd_device* device_;
    ohmd_context* context_;
    OpenHMDEye leftEye_;
    OpenHMDEye rightEye_;
    GLuint framebuffer_ = 0;
    QTimer timer_;
    std::unique_ptr<QGLShaderProgram> reprojection_;
    std::unique_ptr<QGLShaderProgram> composition_;
    GLuint vertexArray_ = 0;
    bool mono_ = false;
    GLuint vertexBuffers_[2] = {0, 0};
    RepaintRecord lastRepaint_;
};

} // namespace Outvue
} // namespace Quennel
