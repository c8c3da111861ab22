#pragma once

#include <algorithm>
#include <vector>

namespace Quennel {
namespace MultiView {

// Removes the first entry equal to item; false when the list has none.
template <class T> bool eraseFirst(std::vector<T*>& list, const T* item)
{
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

} // namespace MultiView
} // namespace Quennel
