/*
 * Holds the out-of-line throw that coordSpaceIndex reaches for values outside 0 and 1.
 */
#include "island/topology/topology_records.hpp"

#include <stdexcept>

namespace tgrx_core
{

void throwInvalidCoordSpace()
{
    throw std::invalid_argument("coordinate space");
}

} // namespace tgrx_core
