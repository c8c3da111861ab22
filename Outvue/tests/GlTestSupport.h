// What the window and OpenGL tests share: an X server and a QApplication of the process's
// own (set up before the first test), GL widgets to draw in, and read-backs.
#pragma once

#include <GL/glew.h>

#include <QGLWidget>

#include <functional>
#include <memory>
#include <vector>

namespace OutvueTest {

// A hidden GL widget whose context is current, GLEW set up.
std::unique_ptr<QGLWidget> currentGLWidget();

// Level 0 of a 2D texture of the current context.
std::vector<unsigned char> readTextureRGBA8(GLuint name, GLenum target, int width, int height);
std::vector<unsigned char> readTextureRGB8(GLuint name, int width, int height);

// Probe index of OpenHMD's placeholder headset ("Dummy" in older releases, "HMD Null
// Device" in newer ones); -1 when OpenHMD lists none.
int placeholderHeadset();

// Lets Qt deliver what is queued (shows, repaints), `rounds` times.
void processEvents(int rounds = 3);

// Lets Qt deliver events until `done` holds or about `maxMilliseconds` pass (a window's new
// size reaches its widgets as an event from the X server, late on a loaded machine); the
// last value of `done`.
bool processEventsUntil(const std::function<bool()>& done, int maxMilliseconds = 30000);

} // namespace OutvueTest
