/*
 * Merges two codes by rank: NOT_SET yields to the other code, and otherwise the first table entry
 * equal to either one wins.
 */
#include "foundation/ret_code.hpp"

#include <array>

namespace tgrx_core
{

namespace
{
// Graver first; not the numeric order.
constexpr std::array<TGRX_RETCODE, 8> kPriority = {FATAL_ERROR, INVALID_ISLANDS,    INVALID_INPUT, NO_SIUTABLE_DEVICE,
                                                   NO_UVS,      CANCELLED, NO_SPACE, WARNING};
} // namespace

void appendRetCode(TGRX_RETCODE& target, TGRX_RETCODE other)
{
    if (other == NOT_SET)
        return;
    if (target == NOT_SET)
    {
        target = other;
        return;
    }
    // SUCCESS is not in the table, so this pair would otherwise end as FATAL_ERROR.
    if (target == SUCCESS && other == SUCCESS)
        return;
    // SUCCESS with WARNING gives WARNING; CANCELLED with NO_SPACE gives CANCELLED.
    for (TGRX_RETCODE code : kPriority)
    {
        if (code == target || code == other)
        {
            target = code;
            return;
        }
    }
    // Codes outside the enumeration.
    target = FATAL_ERROR;
}

TGRX_RETCODE appendRetCodes(TGRX_RETCODE a, TGRX_RETCODE b)
{
    appendRetCode(a, b);
    return a;
}

} // namespace tgrx_core
