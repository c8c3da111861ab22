#include "Profile/qnArena.h"

#include "Base/qnException.h"

namespace Quennel {
namespace Base {

Arena::Arena(unsigned long capacity, unsigned int alignment) { resize(capacity, alignment); }

Arena::~Arena() = default;

void Arena::resize(unsigned long capacity, unsigned int alignment)
{
    if (_arenaPos.load() != 0) {
        Assert failure;
        failure.addInfo("AssertCondition", "_arenaPos.value() == 0");
        // The arena belongs to the base types; its throw site is reported
        // under their path although this folder builds it.
        throwDecorated(failure, "Core/Base/src/qnArena", 36,
                       "void Quennel::Base::Arena::resize(unsigned long, unsigned int)");
    }
    if (capacity != _arenaCapacity) {
        _arenaMemory.reset();
        _arenaCapacity = 0;
        if (capacity != 0)
            _arenaMemory.reset(new unsigned char[capacity]); // uninitialised on purpose
    }
    _arenaCapacity = capacity;
    _alignment = alignment == 0 ? 1 : alignment;
    _arenaPos.store(0);
}

void* Arena::allocate(unsigned long size)
{
    // A request larger than the whole buffer can never fit; refusing it
    // before rounding also keeps the rounding below from wrapping to a
    // small room near 2^64. The position is still pushed past the end so
    // that the arena stays full, as after any other failure.
    if (size > _arenaCapacity) {
        _arenaPos.store(_arenaCapacity + 1 > _arenaCapacity ? _arenaCapacity + 1 : _arenaCapacity,
                        std::memory_order_relaxed);
        return nullptr;
    }
    // A request of 0 bytes takes no room, whatever the alignment.
    const unsigned long room = size == 0 ? 0 : _alignment * ((size - 1) / _alignment + 1);
    const unsigned long end = _arenaPos.fetch_add(room) + room;
    if (end > _arenaCapacity || end < room)
        return nullptr;
    if (!_arenaMemory)
        return nullptr;
    return _arenaMemory.get() + (end - room);
}

void Arena::reset() { _arenaPos.store(0); }

void Arena::release()
{
    _arenaPos.store(0);
    resize(0, 0);
}

} // namespace Base
} // namespace Quennel
