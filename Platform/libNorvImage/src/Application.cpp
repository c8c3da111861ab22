/*
 * Keeps one process-wide flag for an active GUI, false at start and atomic, so threads can share
 * it.
 */
#include <Norv/Image/Application.h>

#include <atomic>

namespace Norv {
namespace Image {

namespace {
std::atomic<bool> gGUIActive{false};
}

bool Application::IsGUIActive() { return gGUIActive.load(); }
void Application::setGUIActive(bool active) { gGUIActive.store(active); }

} // namespace Image
} // namespace Norv
