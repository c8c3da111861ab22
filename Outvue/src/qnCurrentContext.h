// The OpenGL context current on entry, made current again on leaving. Kept apart from
// GLEW: Qt's context header and GLEW's do not mix in one file.
#pragma once

class QOpenGLContext;
class QSurface;

namespace Quennel {
namespace Outvue {

class KeepCurrentContext {
public:
    KeepCurrentContext();
    ~KeepCurrentContext();
    KeepCurrentContext(const KeepCurrentContext&) = delete;
    KeepCurrentContext& operator=(const KeepCurrentContext&) = delete;

private:
    QOpenGLContext* context_;
    QSurface* surface_ = nullptr;
};

} // namespace Outvue
} // namespace Quennel
