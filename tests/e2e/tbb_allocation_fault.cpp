// Preloaded into the engine by the end-to-end tests: oneTBB's allocation of
// a task fails once, at the call numbered by TGRX_FAIL_TBB_ALLOCATION
// (1: the first), and says so on the standard error.

#include "foundation/tbb_allocation_faults.hpp"

#include <cstdlib>

namespace
{

struct ArmT
{
    ArmT()
    {
        if (char const* const nth = std::getenv("TGRX_FAIL_TBB_ALLOCATION"))
            tbb_allocation_faults::failAllocation(std::strtol(nth, nullptr, 10));
    }
} g_Arm;

} // namespace
