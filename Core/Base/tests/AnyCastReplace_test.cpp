/*
 * Checks that a second cast registered for the same pair of types takes over in later assignments.
 * The factor makes the registrations tell apart: the same source value 3 gives 6 under factor 2
 * and 9 under factor 3.
 */
#include <gtest/gtest.h>

#include "Base/qnAny.h"
#include "Base/qnAnyTypeManagement.h"

using namespace Quennel::Base;

namespace {
// Replaces a pair that no other test relies on: the change lasts for the process.
template <int Factor> struct Scaling : AnyCast {
    Scaling() : AnyCast(typeid(unsigned short), typeid(short)) {}
    void cast(const void* source, void* target) const override
    {
        *static_cast<short*>(target) = static_cast<short>(Factor * *static_cast<const unsigned short*>(source));
    }
};
} // namespace

TEST(AnyCastRegistration, ALaterCastForAPairReplacesTheEarlier)
{
    // Assignment converts into the type already held, so small must hold a short first for the
    // cast to be used.
    Any small;
    small.set(static_cast<short>(0));
    Any three;
    three.set(static_cast<unsigned short>(3));
    ASSERT_TRUE(Impl::AnyTypeRegistry::registerCast(std::make_unique<Scaling<2>>()));
    small = three;
    EXPECT_EQ(small.ref<short>(), 6);
    ASSERT_TRUE(Impl::AnyTypeRegistry::registerCast(std::make_unique<Scaling<3>>()));
    small = three;
    EXPECT_EQ(small.ref<short>(), 9);
}
