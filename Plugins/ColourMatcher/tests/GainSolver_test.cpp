#include <gtest/gtest.h>
TEST(ColourMatcherGainSolver, Placeholder) {}
