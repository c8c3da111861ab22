/*
 * Checks how the frameless output window answers the mouse and how it passes textures on to its
 * OpenGL widget. The helpers send synthetic events in global coordinates straight to the window,
 * so a drag takes effect without an event loop. Expected sizes follow from the start geometry that
 * window() sets.
 */
#include "GlTestSupport.h"

#include <Outvue/qnDeviceWindow.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>

#include <gtest/gtest.h>

using Quennel::Outvue::DeviceGLWidget;
using Quennel::Outvue::DeviceWindow;

namespace {

// The local position is worked out from the window's place at the time of the call, so it stays
// right while a drag moves the window. A move event names no button of its own; what is held goes
// in the buttons argument.
void mouse(QWidget& w, QEvent::Type type, QPoint global, Qt::MouseButtons buttons)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(w.mapFromGlobal(global)), QPointF(global), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

void drag(QWidget& w, QPoint from, QPoint to)
{
    mouse(w, QEvent::MouseButtonPress, from, Qt::LeftButton);
    mouse(w, QEvent::MouseMove, to, Qt::LeftButton);
    // After the release no button is held any more, hence the empty button state.
    mouse(w, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

// A window at (100, 100), 400 x 300: its last pixel is (499, 399).
std::unique_ptr<DeviceWindow> window()
{
    std::unique_ptr<DeviceWindow> w(new DeviceWindow);
    w->setGeometry(100, 100, 400, 300);
    return w;
}

} // namespace

TEST(DeviceWindow, FramelessWithItsPreferredSize)
{
    DeviceWindow w;
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w.isWindow());
    EXPECT_EQ(w.sizeHint(), QSize(1280, 720));
    EXPECT_TRUE(w.windowTitle().isEmpty());
}

TEST(DeviceWindow, CornerDragResizesDownToTheMinimum)
{
    auto w = window();
    // The pointer alone would ask for 201 x 151, so the result shows the minimum size of 320 x 200
    // taking over.
    drag(*w, QPoint(495, 395), QPoint(300, 250));
    EXPECT_EQ(w->size(), QSize(320, 200));
    EXPECT_EQ(w->pos(), QPoint(100, 100));
    // The last pixel is now (419, 299), which puts this press 4 pixels inside the corner. The
    // window then reaches to the pointer: 700 - 100 by 650 - 100.
    drag(*w, QPoint(415, 295), QPoint(700, 650));
    EXPECT_EQ(w->size(), QSize(600, 550));
}

TEST(DeviceWindow, TheResizeCornerIsFifteenPixels)
{
    struct Case {
        int fromCorner;
        bool resizes;
    };
    // 15 and 16 are the two sides of the boundary. At 15 the press is at (484, 384) and the drag
    // ends at (514, 404), giving 414 x 304; at 16 the same drag moves the window by (30, 20)
    // instead.
    for (const Case c : {Case{15, true}, Case{16, false}, Case{0, true}, Case{40, false}}) {
        // A new window for each case, since the drag before changed the geometry that the press
        // point is computed from.
        auto w = window();
        const QPoint press(499 - c.fromCorner, 399 - c.fromCorner);
        drag(*w, press, press + QPoint(30, 20));
        if (c.resizes) {
            EXPECT_EQ(w->pos(), QPoint(100, 100)) << c.fromCorner;
            // The corner follows the pointer, wherever in the zone the press was.
            EXPECT_EQ(w->size(), QSize(press.x() + 30 - 100, press.y() + 20 - 100)) << c.fromCorner;
        } else {
            EXPECT_EQ(w->pos(), QPoint(130, 120)) << c.fromCorner;
            EXPECT_EQ(w->size(), QSize(400, 300)) << c.fromCorner;
        }
    }
}

TEST(DeviceWindow, DoubleClicksToggleFullScreen)
{
    auto w = window();
    const QRect before = w->geometry();
    mouse(*w, QEvent::MouseButtonDblClick, QPoint(200, 200), Qt::LeftButton);
    EXPECT_TRUE(w->isFullScreenMode());
    EXPECT_EQ(w->geometry(), w->screen()->availableGeometry());

    // Full screen ignores drags and presses.
    const QRect full = w->geometry();
    drag(*w, QPoint(300, 300), QPoint(350, 330));
    // Starts 2 pixels from the corner, where a normal window would resize.
    drag(*w, full.bottomRight() - QPoint(2, 2), QPoint(500, 400));
    EXPECT_EQ(w->geometry(), full);

    mouse(*w, QEvent::MouseButtonDblClick, QPoint(200, 200), Qt::LeftButton);
    EXPECT_FALSE(w->isFullScreenMode());
    EXPECT_EQ(w->geometry(), before);
}

TEST(DeviceWindow, OnlyTheLeftButtonDrags)
{
    auto w = window();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(110, 110), Qt::RightButton, Qt::RightButton,
                      Qt::NoModifier);
    QApplication::sendEvent(w.get(), &press);
    // No button is held in this move, so a window that had taken the right press as the start of a
    // drag would show it here.
    mouse(*w, QEvent::MouseMove, QPoint(150, 150), Qt::NoButton);
    EXPECT_EQ(w->geometry(), QRect(100, 100, 400, 300));
}

TEST(DeviceWindow, TheGLWidgetFillsTheWindowAndGetsItsTextures)
{
    auto w = window();
    w->setTexture(5, true, 2.0f); // nothing to pass it to yet
    // Made without a parent; setGLWidget() puts it under the window, which then deletes it, so the
    // test does not.
    auto* gl = new DeviceGLWidget(nullptr, nullptr);
    w->setGLWidget(gl);
    EXPECT_EQ(gl->parentWidget(), w.get());
    w->show();
    w->resize(640, 360);
    OutvueTest::processEvents();
    EXPECT_EQ(gl->size(), QSize(640, 360));

    // The texture is made in the widget's own context, where its name is valid. setTexture() is
    // given no size, so the 24 x 12 expected below has to be read from the texture itself.
    gl->makeCurrent();
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 24, 12, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    gl->doneCurrent();

    // Connected only now, so the count starts with the next setTexture() call.
    int emitted = 0;
    QObject::connect(gl, &DeviceGLWidget::textureChanged, [&] { ++emitted; });
    w->setTexture(name, true, 2.0f);
    EXPECT_EQ(gl->textureName(), name);
    EXPECT_EQ(gl->textureWidth(), 24);
    EXPECT_EQ(gl->textureHeight(), 12);
    EXPECT_TRUE(gl->invert());
    EXPECT_EQ(gl->verticalScale(), 2.0f);
    EXPECT_EQ(emitted, 1);

    // Name 0: the size stays, the signal still comes.
    w->setTexture(0, false, 1.0f);
    EXPECT_EQ(gl->textureName(), 0u);
    EXPECT_EQ(gl->textureWidth(), 24);
    EXPECT_EQ(gl->textureHeight(), 12);
    EXPECT_FALSE(gl->invert());
    EXPECT_EQ(gl->verticalScale(), 1.0f);
    EXPECT_EQ(emitted, 2);
}
