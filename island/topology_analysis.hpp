#pragma once
// Topology analysis of an island set: the outline (cached geometry) of every
// island, computed in parallel on oneTBB workers (under the process-wide
// parallelism limit), with progress logged to the host as
// "Topology analysis: N%". Islands whose outline is invalid are collected and
// raised together, so that the script learns which islands are broken.
// The engine's packer object runs it for the script's parse_island_topology.

#include "foundation/operation_services.hpp"

#include <cstdint>
#include <string>

namespace tgrx_core
{

class IslandSetT;

// Progress steps of the log messages, in percent.
inline constexpr std::int32_t kTopologyProgressStep = 10;

// Holds the set's access lock (none for a protected set) for the whole call;
// the workers never call into the interpreter. After the loop, in this order
// of precedence:
// - std::runtime_error "Error during topology parsing" when an island failed
//   otherwise than with InvalidIslandsErrorT, or adding it to the error or
//   sending progress failed (such an island is not counted in the progress);
//   "Error during topology parsing: out of memory" when one of those
//   failures was an allocation;
// - InvalidTopologyExtendedErrorT "Topology error" carrying the islands whose
//   geometry failed with InvalidIslandsErrorT, in the order of failure;
// - OpCancelledExceptionT when services.isCancelled(): islands not yet started
//   when the flag was seen are skipped, and the outline being computed stops
//   between its steps (faces with many corners take long).
// Geometries computed before a failure or cancellation stay cached.
void parseIslandTopology(IslandSetT const& set, OperationServicesT& services);

// "Topology analysis: <percent>%", written into buffer (which keeps its storage).
void formatTopologyProgress(std::int32_t percent, std::string& buffer);

} // namespace tgrx_core
