/*
 * Shows an OpenGL texture in a frameless window that the mouse moves, resizes and switches to the
 * whole available screen area. The window passes texture, size and repaint requests on to its GL
 * widget and drops them while it has none. The widget measures the texture in its own context and
 * keeps the first output error.
 */
#include <Outvue/qnDeviceWindow.h>

#include <Outvue/qnFrameFit.h>

#include <QScreen>
#include <QMouseEvent>

#include <algorithm>
#include <iostream>

namespace Quennel {
namespace Outvue {

DeviceGLWidget::DeviceGLWidget(QWidget* parent, const QGLWidget* shareWidget)
    : QGLWidget(parent, shareWidget, Qt::WindowFlags())
{}

void DeviceGLWidget::setTexture(GLuint name, bool invert, float verticalScale)
{
    textureName_ = name;
    invert_ = invert;
    // Name 0 skips the query and leaves the old texture size in place. After the query no context
    // is current, so a caller that needs one must make it current again.
    if (name != 0) {
        makeCurrent();
        glBindTexture(GL_TEXTURE_2D, name);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &textureWidth_);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &textureHeight_);
        glBindTexture(GL_TEXTURE_2D, 0);
        doneCurrent();
    }
    verticalScale_ = verticalScale;
    emit textureChanged();
}

void DeviceGLWidget::noteOutputError(const std::string& text)
{
    // Only the first error is kept and printed; later ones return here.
    if (!outputError_.empty())
        return;
    outputError_ = text;
    std::cerr << "ERROR: " << text << "\n";
}

bool DeviceGLWidget::checkGLErrors(const std::string& during)
{
    // The bound of 16 ends the loop even if glGetError() keeps returning an error, as it may
    // without a current context.
    GLenum first = GL_NO_ERROR;
    // A context keeps several error flags; each call clears one.
    for (int i = 0; i < 16; ++i) {
        const GLenum e = glGetError();
        if (e == GL_NO_ERROR)
            break;
        if (first == GL_NO_ERROR)
            first = e;
    }
    if (first == GL_NO_ERROR)
        return true;
    noteOutputError("OpenGL error " + glErrorText(first) + " " + during);
    return false;
}

DeviceWindow::DeviceWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
{
    setObjectName("OutvueDeviceWindow");
    setWindowTitle(QString());
}

void DeviceWindow::setGLWidget(DeviceGLWidget* widget)
{
    glWidget_ = widget;
    if (widget) {
        // Changing the parent hides a widget in Qt, so it has to be shown again afterwards.
        widget->setParent(this);
        widget->resize(width(), height());
    }
}

void DeviceWindow::setTexture(GLuint name, bool invert, float verticalScale)
{
    if (glWidget_)
        glWidget_->setTexture(name, invert, verticalScale);
}

void DeviceWindow::update()
{
    if (glWidget_)
        glWidget_->update();
}

void DeviceWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (glWidget_)
        glWidget_->resize(width(), height());
}

bool DeviceWindow::inResizeCorner(const QPoint& global) const
{
    // With frame.right() at 799, x from 784 up is inside, as 799 - 784 = 15.
    const QRect frame = frameGeometry();
    return frame.right() - global.x() < 16 && frame.bottom() - global.y() < 16;
}

void DeviceWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || fullScreen_)
        return;
    resizing_ = inResizeCorner(event->globalPos());
    // The pointer keeps its place in the window while dragging: a press at (130, 90) in a window
    // at (100, 50) stores (30, 40), and moving to (200, 100) puts the window at (170, 60).
    dragOffset_ = event->globalPos() - frameGeometry().topLeft();
    event->accept();
}

void DeviceWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (fullScreen_)
        return;
    const QPoint global = event->globalPos();
    if (event->buttons() & Qt::LeftButton) {
        const QRect frame = frameGeometry();
        if (resizing_)
            resize(std::max(global.x() - frame.left(), 320), std::max(global.y() - frame.top(), 200));
        else
            move(global - dragOffset_);
        event->accept();
        return;
    }
    const bool corner = inResizeCorner(global);
    if (corner && !resizing_)
        setCursor(Qt::SizeFDiagCursor);
    else if (!corner && resizing_)
        setCursor(Qt::ArrowCursor);
}

void DeviceWindow::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    if (resizing_)
        setCursor(Qt::ArrowCursor);
}

void DeviceWindow::mouseDoubleClickEvent(QMouseEvent*)
{
    if (fullScreen_) {
        setGeometry(savedGeometry_);
        fullScreen_ = false;
        return;
    }
    // Saved before setGeometry() replaces it, so the next double click can bring it back.
    savedGeometry_ = geometry();
    setGeometry(screen()->availableGeometry());
    fullScreen_ = true;
}

} // namespace Outvue
} // namespace Quennel
