#pragma once

// Tables worked out once per level size and kept, the latest first, while
// their bytes stay under a bound: each launch of a kernel over a level asks
// for the same table, and the levels of one estimate fit together.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace Qir {
namespace NumericalOptimisation {
namespace Motion {

// The kept table of key, made by make() when none is kept. Table has
// bytes(); Key compares with ==. One list per (Table, Key) type.
template <class Table, class Key, class Make>
std::shared_ptr<const Table> keptTable(const Key& key, std::size_t keptBytes, Make&& make)
{
    struct Kept {
        Key key;
        std::shared_ptr<const Table> table;
    };
    static std::mutex mutex;
    static std::deque<Kept> kept;
    static std::size_t bytes = 0;
    std::lock_guard<std::mutex> lock(mutex);
    for (const Kept& k : kept)
        if (k.key == key)
            return k.table;
    std::shared_ptr<const Table> table = make();
    kept.push_back({key, table});
    bytes += table->bytes();
    while (bytes > keptBytes) {
        bytes -= kept.front().table->bytes();
        kept.pop_front();
    }
    return table;
}

} // namespace Motion
} // namespace NumericalOptimisation
} // namespace Qir
