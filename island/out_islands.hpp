#pragma once
// The out-island walk: turns result islands into the host's out-island
// records. An island of a result set may be derived or merged over several
// generations; the host knows only its own (input) islands, so every island
// yields one record per input island it stems from, carrying the product of
// the transforms on the way down to it.

#include "foundation/array.hpp"
#include "foundation/out_island_records.hpp"
#include "foundation/py_wrapper.hpp"

#include <vector>

namespace tgrx_core
{

class IslandT;
class IslandSetT;
class StringIdMapT;
template <typename T> class IParamsManagerT;

// Appends the records of one island T to records, as options' four send flags
// ask. Ancestry is walked depth first, parents in their stored order; an
// island without parents (an input island) gets a record with its id and the
// composed matrix M_T x M_P1 x ... x M_L. Flags, parameter slots and vertices
// come from T itself.
// OpNotSupportedExceptionT "Operation not supported" when a transform is asked
// for and T or an ancestor carries a rewritten (baked) topology, or when
// vertices are asked for and T's topology cannot be given (several parents).
// On failure records may hold part of T's records: callers append into an
// array of their own.
void appendOutIslandRecords(IslandT const& island, OutIslandsDataT const& options,
                            ArrayT<OutIslandRecordT>& records);

// The payload of the script's send_out_islands: the records of every set, in
// the order given, and, with sendIParams, the indices of the integer
// parameters marked dirty (their marks are cleared) and the String ID map,
// ascending by id. All or nothing: when a walk fails, the exception leaves,
// nothing is returned and no dirty mark is cleared. std::invalid_argument
// "Island set expected" for an empty handle.
OutIslandsDataT buildOutIslandsData(std::vector<PyWrapperT<IslandSetT>> const& sets, bool sendTransform,
                                    bool sendIParams, bool sendFlags, bool sendVertices,
                                    IParamsManagerT<int>& intIParams, StringIdMapT const& stringIds);

} // namespace tgrx_core
