/*
 * Raises the error with which a parameter refuses a value.
 */
#include "foundation/param.hpp"

#include <stdexcept>

namespace tgrx_core
{

void throwInvalidParamValue()
{
    throw std::runtime_error("Invalid value");
}

} // namespace tgrx_core
