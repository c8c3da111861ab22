/*
 * Restores the context on the surface it had at entry; when none was current then, leaving changes
 * nothing.
 */
#include "qnCurrentContext.h"

#include <QOpenGLContext>

namespace Quennel {
namespace Outvue {

KeepCurrentContext::KeepCurrentContext() : context_(QOpenGLContext::currentContext())
{
    if (context_)
        surface_ = context_->surface();
}

KeepCurrentContext::~KeepCurrentContext()
{
    if (context_ && surface_)
        context_->makeCurrent(surface_);
}

} // namespace Outvue
} // namespace Quennel
