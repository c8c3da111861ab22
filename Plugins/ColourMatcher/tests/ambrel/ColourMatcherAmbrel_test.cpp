#include <gtest/gtest.h>
TEST(ColourMatcherAmbrel, Placeholder) {}
