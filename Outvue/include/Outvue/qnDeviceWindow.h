// The output of a device: a frameless top-level window holding one GL widget that draws
// the texture handed to it. The window can be dragged, resized from its bottom-right
// corner and toggled to fill its screen by a double click.
#pragma once

#include <GL/glew.h>

#include <QGLWidget>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <string>

namespace Quennel {
namespace Outvue {

class DeviceGLWidget : public QGLWidget {
    Q_OBJECT
public:
    DeviceGLWidget(QWidget* parent, const QGLWidget* shareWidget);
    // Name 0 (nothing to show) keeps the last texture's size.
    void setTexture(GLuint name, bool invert, float verticalScale);

    float verticalScale() const { return verticalScale_; }
    int textureWidth() const { return textureWidth_; }
    int textureHeight() const { return textureHeight_; }
    GLuint textureName() const { return textureName_; }
    bool invert() const { return invert_; }

    // The first failure of the output (an OpenGL error of a repaint or an upload, a frame
    // that cannot be shown); "" while there is none. The first is also written to
    // standard error, once.
    const std::string& outputError() const { return outputError_; }
    void noteOutputError(const std::string& text);
    // Takes every pending OpenGL error of the current context; the first becomes the output
    // error (when there is none yet), named with `during`. True when there was none.
    bool checkGLErrors(const std::string& during);

signals:
    void textureChanged();

protected:
    float verticalScale_ = 1.0f;
    int textureWidth_ = 0;
    int textureHeight_ = 0;
    GLuint textureName_ = 0;
    bool invert_ = false; // rows run bottom to top
    std::string outputError_;
};

class DeviceWindow : public QWidget {
    Q_OBJECT
public:
    DeviceWindow();
    void setGLWidget(DeviceGLWidget* widget);
    DeviceGLWidget* glWidget() const { return glWidget_; }
    void setTexture(GLuint name, bool invert, float verticalScale);
    QSize sizeHint() const override { return QSize(1280, 720); }
    bool isFullScreenMode() const { return fullScreen_; }

public slots:
    void update();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool inResizeCorner(const QPoint& global) const;

    QPoint dragOffset_;
    QRect savedGeometry_;
    bool fullScreen_ = false;
    bool resizing_ = false;
    DeviceGLWidget* glWidget_ = nullptr;
};

} // namespace Outvue
} // namespace Quennel
