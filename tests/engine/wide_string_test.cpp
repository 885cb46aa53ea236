#include "engine/wide_string.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tgrx_core;

TEST(WideString, ConvertsInTheCurrentLocaleAndRefusesWhatDoesNotConvert)
{
    // The process runs in the "C" locale: ASCII only.
    EXPECT_EQ(toWideString("/opt/engine/engine"), L"/opt/engine/engine");
    EXPECT_EQ(toWideString(""), L"");
    EXPECT_THROW(toWideString("/opt/h\xc3\xa9te/engine"), std::runtime_error);
    EXPECT_THROW(toWideString(nullptr), std::invalid_argument);
}
