/*
 * Checks how two return codes merge through appendRetCode: a table fixes the winner of chosen
 * pairs in both orders, and a triple loop checks that grouping does not change the result.
 */
#include "foundation/ret_code.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tgrx_core;

namespace
{
TGRX_RETCODE merged(TGRX_RETCODE a, TGRX_RETCODE b)
{
    // appendRetCode writes the result into its first argument; a is a by-value copy, so the
    // caller's code stays untouched.
    appendRetCode(a, b);
    return a;
}
} // namespace

TEST(RetCode, MergeTable)
{
    struct Case
    {
        TGRX_RETCODE a, b, expected;
    } const cases[] = {
        {SUCCESS, WARNING, WARNING},
        {SUCCESS, NO_SPACE, NO_SPACE},
        {SUCCESS, SUCCESS, SUCCESS},
        {CANCELLED, NO_SPACE, CANCELLED},
        {NO_UVS, INVALID_INPUT, INVALID_INPUT},
        {NO_SIUTABLE_DEVICE, INVALID_INPUT, INVALID_INPUT},
        {WARNING, FATAL_ERROR, FATAL_ERROR},
        {NOT_SET, NOT_SET, NOT_SET},
        {NOT_SET, NO_UVS, NO_UVS},
        {static_cast<TGRX_RETCODE>(42), SUCCESS, FATAL_ERROR},
        {static_cast<TGRX_RETCODE>(42), WARNING, WARNING},
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(merged(c.a, c.b), c.expected) << c.a << " + " << c.b;
        EXPECT_EQ(merged(c.b, c.a), c.expected) << c.b << " + " << c.a;
    }
}

TEST(RetCode, MergeIsAssociativeOverTheEnumeration)
{
    std::vector<TGRX_RETCODE> codes;
    // Walking the integers up to WARNING would miss an enumerator with a higher value.
    for (int c = NOT_SET; c <= WARNING; ++c)
        codes.push_back(static_cast<TGRX_RETCODE>(c));
    for (auto a : codes)
        for (auto b : codes)
            for (auto c : codes)
                EXPECT_EQ(merged(merged(a, b), c), merged(a, merged(b, c)));
}
