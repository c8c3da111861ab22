/*
 * Draws a panorama for a headset in two passes, repeated by a timer. The first pass reprojects the
 * frame texture into one texture per eye, using the head pose that paintGL() has just updated; the
 * second places both eye textures next to each other in the window, turned a quarter if the window
 * is upright. initializeGL() must have built the programs, the eye textures and the quad's buffers
 * before either pass runs. lastRepaint_ collects what each repaint used, so that it can be checked
 * from outside.
 */
#include <Outvue/qnOpenHMDWidget.h>

#include <Outvue/qnGLFormats.h>
#include <Outvue/qnOpenHMDApi.h>

#include <QGLShaderProgram>
#include <QVariant>

#include <algorithm>

namespace Quennel {
namespace Outvue {

namespace {

// Corners in triangle strip order: bottom left, bottom right, top left, top right. The first pass
// reads these arrays from client memory, the second from buffers filled with the same data.
const GLfloat kQuadPositions[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
const GLfloat kQuadTexCoords[8] = {0, 0, 1, 0, 0, 1, 1, 1};

const char* kReprojectionVertex = "void main() { gl_TexCoord[0].st = gl_MultiTexCoord0.st; gl_Position = gl_Vertex; }";

// Each eye pixel casts a ray through its point of the image plane and looks its longitude
// and latitude up in the panorama. The plane's Y grows with the pixel row, so that the
// eye image's top row (drawn at the top of the window) looks up.
const char* kReprojectionFragment = R"(
uniform float gEyeTextureWidth;
uniform float gEyeTextureHeight;
uniform float gTextureWidth;
uniform float gTextureHeight;
uniform float gFocalLength;
uniform float gMetricToPixelX;
uniform float gMetricToPixelY;
uniform float gPixelToMetricX;
uniform float gPixelToMetricY;
uniform float gDisplayOffsetX;
uniform float gDisplayOffsetY;
uniform float gPx;
uniform float gPy;
uniform float gTextureOffset;
uniform mat4 gCameraMatrix;
uniform sampler2D gTexture;
uniform int gInvert;
void main() {
    float x = gl_TexCoord[0].s * gEyeTextureWidth;
    float y = gl_TexCoord[0].t * gEyeTextureHeight;
    float X = (gEyeTextureWidth - x - gPx) * gPixelToMetricX - gDisplayOffsetX;
    float Y = (y - gPy) * gPixelToMetricY - gDisplayOffsetY;
    vec3 d;
    for (int j = 0; j < 3; ++j)
        d[j] = gCameraMatrix[j][0] * X + gCameraMatrix[j][1] * Y + gCameraMatrix[j][2] * gFocalLength;
    float R = length(d);
    float theta = acos(d.y / R);
    float phi = atan(d.z / d.x) + 3.14159265359 / 2.0;
    if (d.x < 0.0)
        phi += 3.14159265359;
    float U = gTextureOffset + phi * gMetricToPixelX / gTextureWidth;
    float V = theta * gMetricToPixelY / gTextureHeight;
    if (gInvert == 1)
        V = 1.0 - V;
    // A hundredth of a texel of rounding leaves the poles in the picture.
    float slack = 0.01 / gTextureHeight;
    if (V > 1.0 + slack || V < -slack)
        gl_FragColor = vec4(0.0, 0.0, 0.0, 0.0);
    else
        gl_FragColor = texture2D(gTexture, vec2(U, V));
}
)";

const char* kCompositionVertex =
    "#version 120\n"
    "attribute vec2 va_Vertex; attribute vec2 va_TexCoord; void main() { gl_TexCoord[0].st = va_TexCoord; "
    "gl_Position = vec4(va_Vertex, 0.0, 1.0); }";

// With gRotate the window's bottom left corner samples (0, 1) and its top left corner (1, 1), so
// the eye image's top edge lies along the left side: a quarter turn counterclockwise.
const char* kCompositionFragment =
    "#version 120\n"
    "uniform sampler2D gTexture; uniform bool gRotate; void main() { vec2 finalCoord = gRotate ? "
    "vec2(gl_TexCoord[0].t, 1.0 - gl_TexCoord[0].s) : gl_TexCoord[0].st; gl_FragColor = texture2D( gTexture, "
    "finalCoord ); }";

} // namespace

// Computes everything the reprojection shader needs without touching OpenGL. Focal length, screen
// size and display offsets are all divided by 1000; they must keep one common unit, because the
// ray's direction depends on their ratios.
EyeUniforms eyeUniforms(const DeviceEye& eye, int frameWidth, int frameHeight, float verticalScale, bool stereo,
                        bool invert, const float (&modelView)[16])
{
    EyeUniforms u;
    const float w = float(eye.textureWidth()), h = float(eye.textureHeight());
    const float W = float(frameWidth), H = float(frameHeight);
    u.eyeTextureWidth = w;
    u.eyeTextureHeight = h;
    u.textureWidth = W;
    u.textureHeight = H;
    u.focalLength = eye.focalLength() / 1000.0f;
    // The full turn spans the whole width and the half turn the whole height: texel i
    // covers [i, i + 1) and is looked up at its centre i + 0.5, as the operators do.
    const float P = stereo ? W * 0.5f : W;
    // Longitude runs from 0 to 2 pi in the shader. A stereo frame 8192 wide gives P = 4096 and
    // about 651.9 texels per radian, so a full turn covers 0.5 of the texture's width.
    u.metricToPixelX = float(double(P) / 6.28318530718);
    // At a vertical scale of 1 the lower pole lands on V = 1. At 2 the horizon already does, and
    // the shader paints everything beyond it black.
    u.metricToPixelY = float(double(verticalScale) * double(H) / 3.14159265359);
    u.pixelToMetricX = eye.screenWidth() / 1000.0f / w;
    u.pixelToMetricY = eye.screenHeight() / 1000.0f / h;
    u.displayOffsetX = eye.displayOffsetX() / 1000.0f;
    u.displayOffsetY = eye.displayOffsetY() / 1000.0f;
    // The optical axis goes through the middle of the eye texture: at a width of 960, px is 480,
    // and the shader's X falls from plus to minus half the screen width as the column grows.
    u.px = w * 0.5f;
    u.py = h * 0.5f;
    // In a stereo frame the left eye's panorama is the left half and the right eye's the right
    // half; in mono both eyes start at 0.
    u.textureOffset = stereo && eye.index() != 0 ? 0.5f : 0.0f;
    for (int i = 0; i < 16; ++i)
        u.cameraMatrix[i] = modelView[i];
    u.invert = invert ? 1 : 0;
    return u;
}

// A square window counts as not rotated.
bool composedRotated(int widgetWidth, int widgetHeight) { return widgetHeight > widgetWidth; }

// The second eye starts where the left one ends. With eyes of 960 x 1080 the viewports begin at x
// = 0 and x = 960; rotated they are 1080 x 960 and begin at y = 0 and y = 960. OpenGL counts y
// from the bottom, so the left eye is then the lower one.
Viewport compositionViewport(int i, bool rotated, const DeviceEye& left, const DeviceEye& eyeI)
{
    if (rotated)
        return {0, i * left.textureWidth(), eyeI.textureHeight(), eyeI.textureWidth()};
    return {i * left.textureWidth(), 0, eyeI.textureWidth(), eyeI.textureHeight()};
}

OpenHMDWidget::OpenHMDWidget(ohmd_device* device, ohmd_context* context, QWidget* parent, const QGLWidget* shareWidget)
    : DeviceGLWidget(parent, shareWidget), device_(device), context_(context), timer_(this)
{
    connect(&timer_, SIGNAL(timeout()), this, SLOT(updateGL()));
    // An interval of 13 ms asks for about 77 repaints a second, whether or not a new frame has
    // come, because the head moves between frames.
    timer_.setInterval(13);
    timer_.start();
}

OpenHMDWidget::~OpenHMDWidget()
{
    timer_.stop();
    // The eyes delete their textures after this body, with this context still current.
    makeCurrent();
    // The programs are OpenGL objects too, so they are released here while the context is current
    // rather than left to the members' own destruction.
    reprojection_.reset();
    composition_.reset();
    if (framebuffer_)
        glDeleteFramebuffers(1, &framebuffer_);
    if (vertexArray_)
        glDeleteVertexArrays(1, &vertexArray_);
    // Both buffers come from one glGenBuffers call, so the first name answers for the two.
    if (vertexBuffers_[0])
        glDeleteBuffers(2, vertexBuffers_);
}

void OpenHMDWidget::buildReprojection()
{
    // These shaders name no GLSL version and read gl_Vertex and gl_MultiTexCoord0, so they are fed
    // by the fixed-function client arrays that paintGL() enables.
    reprojection_.reset(new QGLShaderProgram(context()));
    reprojection_->addShaderFromSourceCode(QGLShader::Vertex, kReprojectionVertex);
    reprojection_->addShaderFromSourceCode(QGLShader::Fragment, kReprojectionFragment);
    reprojection_->link();
}

void OpenHMDWidget::buildComposition()
{
    composition_.reset(new QGLShaderProgram(context()));
    composition_->addShaderFromSourceCode(QGLShader::Vertex, kCompositionVertex);
    composition_->addShaderFromSourceCode(QGLShader::Fragment, kCompositionFragment);
    glBindFragDataLocation(composition_->programId(), 0, "out_FragColor");
    // Attribute locations take effect only at the next link, so they are bound before it. The
    // numbers must match the order of vertexBuffers_, since the loop below uses one index for
    // both.
    composition_->bindAttributeLocation("va_Vertex", 0);
    composition_->bindAttributeLocation("va_TexCoord", 1);
    composition_->link();

    glGenBuffers(2, vertexBuffers_);
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffers_[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof kQuadPositions, kQuadPositions, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffers_[1]);
    glBufferData(GL_ARRAY_BUFFER, sizeof kQuadTexCoords, kQuadTexCoords, GL_STATIC_DRAW);
    glGenVertexArrays(1, &vertexArray_);
    glBindVertexArray(vertexArray_);
    for (GLuint attribute = 0; attribute < 2; ++attribute) {
        glBindBuffer(GL_ARRAY_BUFFER, vertexBuffers_[attribute]);
        glEnableVertexAttribArray(attribute);
        // The vertex array object remembers the buffer bound at this call for each attribute, so
        // paintGL() needs to bind nothing but the array object.
        glVertexAttribPointer(attribute, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    glBindVertexArray(0);
    // renderEye() passes plain memory addresses to glVertexPointer(); with a buffer still bound
    // they would be taken as offsets into it.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void OpenHMDWidget::initializeGL()
{
    OpenGL::initGlew();
    buildReprojection();
    // setup() supplies the texture sizes used in the loop below, so it must run first.
    leftEye_.setup(0, device_);
    rightEye_.setup(1, device_);
    glGenFramebuffers(1, &framebuffer_);
    for (OpenHMDEye* eye : {&leftEye_, &rightEye_}) {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // A null pointer only reserves the storage; renderEye() fills it.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, eye->textureWidth(), eye->textureHeight(), 0, GL_RGB, GL_UNSIGNED_BYTE,
                     nullptr);
        glGenerateMipmap(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, 0);
        // From here on the eye owns the texture and deletes it in its destructor.
        eye->setTexture(texture);
    }
    buildComposition();
    checkGLErrors("while setting up the eyes");
}

// Expects paintGL() to have updated the OpenHMD context, enabled the client arrays and bound the
// frame texture to unit 0. One framebuffer serves both eyes, with the eye's texture attached for
// the length of the call.
void OpenHMDWidget::renderEye(OpenHMDEye& eye)
{
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, eye.texture(), 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glViewport(0, 0, eye.textureWidth(), eye.textureHeight());
    reprojection_->bind();
    float modelView[16] = {};
    openHMD().deviceGetf(
        device_, eye.index() == 0 ? OHMD_LEFT_EYE_GL_MODELVIEW_MATRIX : OHMD_RIGHT_EYE_GL_MODELVIEW_MATRIX, modelView);
    const EyeUniforms u = eyeUniforms(eye, textureWidth_, textureHeight_, verticalScale_, !mono_, invert_, modelView);
    QGLShaderProgram& p = *reprojection_;
    p.setUniformValue("gEyeTextureWidth", u.eyeTextureWidth);
    p.setUniformValue("gEyeTextureHeight", u.eyeTextureHeight);
    p.setUniformValue("gTextureWidth", u.textureWidth);
    p.setUniformValue("gTextureHeight", u.textureHeight);
    p.setUniformValue("gFocalLength", u.focalLength);
    p.setUniformValue("gMetricToPixelX", u.metricToPixelX);
    p.setUniformValue("gMetricToPixelY", u.metricToPixelY);
    p.setUniformValue("gPixelToMetricX", u.pixelToMetricX);
    p.setUniformValue("gPixelToMetricY", u.pixelToMetricY);
    p.setUniformValue("gDisplayOffsetX", u.displayOffsetX);
    p.setUniformValue("gDisplayOffsetY", u.displayOffsetY);
    p.setUniformValue("gPx", u.px);
    p.setUniformValue("gPy", u.py);
    p.setUniformValue("gTextureOffset", u.textureOffset);
    // The matrix is passed as OpenHMD delivers it. The shader multiplies by its transpose, which
    // for a rotation is the inverse and turns a ray of the eye into one of the panorama; the
    // fourth row and column are not used.
    glUniformMatrix4fv(p.uniformLocation("gCameraMatrix"), 1, GL_FALSE, u.cameraMatrix);
    p.setUniformValue("gTexture", 0);
    p.setUniformValue("gInvert", u.invert);
    glVertexPointer(2, GL_FLOAT, 0, kQuadPositions);
    glTexCoordPointer(2, GL_FLOAT, 0, kQuadTexCoords);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    reprojection_->release();
    // Detached again because the second pass samples this texture, which must not be a render
    // target at the same time.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    lastRepaint_.uniforms[size_t(eye.index())] = u;
    ++lastRepaint_.eyesRendered;
}

void OpenHMDWidget::paintGL()
{
    // renderEye() counts this up again, to 1 in mono and 2 in stereo.
    lastRepaint_.eyesRendered = 0;
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glBindTexture(GL_TEXTURE_2D, textureName_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // One update serves both eyes, so that their matrices and the recorded rotation belong to the
    // same pose.
    openHMD().ctxUpdate(context_);
    // The head's orientation this repaint shows, for whoever watches the output.
    float rotation[4] = {0, 0, 0, 1};
    openHMD().deviceGetf(device_, OHMD_ROTATION_QUAT, rotation);
    std::copy(rotation, rotation + 4, lastRepaint_.rotation.begin());
    ++lastRepaint_.count;
    setProperty("headRotation", QVariantList{rotation[0], rotation[1], rotation[2], rotation[3]});
    setProperty("repaintCount", lastRepaint_.count);
    renderEye(leftEye_);
    if (!mono_)
        renderEye(rightEye_);
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glBindTexture(GL_TEXTURE_2D, 0);

    composition_->bind();
    glBindVertexArray(vertexArray_);
    const bool rotated = composedRotated(width(), height());
    lastRepaint_.rotated = rotated;
    // Both viewports are drawn even in mono, where the left eye's texture is shown twice. Their
    // sizes come from the eye textures and not from the widget, so the picture fills the window
    // only if that has the headset's resolution.
    for (int i = 0; i < 2; ++i) {
        const OpenHMDEye& eyeI = i == 0 ? leftEye_ : rightEye_;
        const Viewport v = compositionViewport(i, rotated, leftEye_, eyeI);
        glViewport(v.x, v.y, v.width, v.height);
        lastRepaint_.viewports[size_t(i)] = v;
        glBindTexture(GL_TEXTURE_2D, mono_ ? leftEye_.texture() : eyeI.texture());
        composition_->setUniformValue("gTexture", 0);
        composition_->setUniformValue("gRotate", rotated);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    glBindVertexArray(0);
    composition_->release();
    checkGLErrors("during a repaint");
}

} // namespace Outvue
} // namespace Quennel
