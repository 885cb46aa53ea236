#pragma once
// Return codes of operations, tasks and work items, and their merge.

#include <cstdint>

namespace tgrx_core
{

enum TGRX_RETCODE : std::int32_t
{
    NOT_SET = -1,
    SUCCESS = 0,
    FATAL_ERROR = 1,
    NO_SPACE = 2,
    CANCELLED = 3,
    INVALID_ISLANDS = 4,
    NO_SIUTABLE_DEVICE = 5,
    NO_UVS = 6,
    INVALID_INPUT = 7,
    WARNING = 8,
};

// Merges other into target so that the graver outcome survives. Commutative,
// and associative over the enumeration's codes.
void appendRetCode(TGRX_RETCODE& target, TGRX_RETCODE other);
// a merged with b, as appendRetCode does, returned as a new code.
TGRX_RETCODE appendRetCodes(TGRX_RETCODE a, TGRX_RETCODE b);

// True for the codes that come with a usable layout: SUCCESS and NO_SPACE.
constexpr bool solutionAvailable(TGRX_RETCODE code)
{
    return (static_cast<std::int32_t>(code) & ~2) == 0;
}

} // namespace tgrx_core
