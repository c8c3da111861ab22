/*
 * Turns the exception being handled into a message by rethrowing it and matching its type, with a
 * fixed text for types it does not know.
 */
#include "PluginBase/qirRenderError.h"

#include <exception>

#include "Base/qnException.h"
#include "libTessimVR/Base/qnLibraryException.h"

namespace Quennel {
namespace AmbrelPlugins {

const char* unknownRenderErrorMessage() { return "Exception while running kernel on device"; }

std::string currentRenderErrorMessage()
{
    try {
        // Without an active exception this bare throw ends the program through std::terminate, so
        // the function may only be called while a catch block is handling one.
        throw;
    } catch (const Base::Exception& e) {
        return e.userMessage();
    } catch (Exceptions::ExceptionI& e) {
        return e.getMessage();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return unknownRenderErrorMessage();
    }
}

} // namespace AmbrelPlugins
} // namespace Quennel
