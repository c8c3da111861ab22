// Its own executable: the value-type registry must not exist before the test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Base/qnAny.h"
#include "Base/qnAnyTypeManagement.h"

using namespace Quennel::Base;

// Eight threads meet at a countdown and then all use the value-type registry at once, so its
// first-time setup runs under contention. Each one looks up a type by name and converts an int to
// a double.
TEST(AnyRegistryFirstUse, ThreadsArrivingTogetherSeeAFilledRegistry)
{
    std::atomic<int> waiting{8};
    // Plain int, not bool: vector<bool> packs bits, so threads writing neighbouring results would
    // race.
    std::vector<int> found(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            --waiting;
            while (waiting.load() > 0) {
            }
            Any value;
            value.set(std::string("x"));
            Any number;
            number.set(t);
            Any converted;
            converted.set(0.0);
            converted = number;
            found[t] = Impl::AnyTypeRegistry::findTypeByName(AnyTypeNames::TimeBase) != nullptr &&
                       converted.ref<double>() == t;
        });
    for (std::thread& t : threads)
        t.join();
    for (int ok : found)
        EXPECT_TRUE(ok);
}
