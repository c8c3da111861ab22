#pragma once
// Facts about the running host application.
namespace Norv {
namespace Image {
namespace Application {

// Whether the host runs with its interactive interface. Off by default (a
// command-line render); the host turns it on with its interface, tests when
// they need interface-only services such as the disk cache.
bool IsGUIActive();
void setGUIActive(bool active);

// Sets the switch for its lifetime and restores the former value after.
class ScopedGUIActive {
public:
    explicit ScopedGUIActive(bool active = true) : previous_(IsGUIActive()) { setGUIActive(active); }
    ~ScopedGUIActive() { setGUIActive(previous_); }
    ScopedGUIActive(const ScopedGUIActive&) = delete;
    ScopedGUIActive& operator=(const ScopedGUIActive&) = delete;

private:
    bool previous_;
};

} // namespace Application
} // namespace Image
} // namespace Norv
