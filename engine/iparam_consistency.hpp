#pragma once
// The report of an island parameter whose values disagree within islands.
// The host assigns parameter values per face, but a parameter means one value
// per island; the operation stops at the first such parameter and shows the
// user which islands to fix: every input island comes back with SELECTED
// cleared except the inconsistent ones, followed by log lines that explain
// the problem. The caller then ends the operation with INVALID_ISLANDS.

#include "island/iparam_descriptor.hpp"
#include "island/island_set.hpp"

#include <string>

namespace tgrx_core
{

class PackerT;

// "Inconsistent islands error"
extern char const* const kInconsistentIslandsStatus;

// The three-line explanation (each line ends in a line feed), naming the
// parameter by its label.
std::string inconsistentIslandsExplanation(std::string const& label);

// Builds the explanation for the record's parameter and reports it.
template <typename T>
void checkIParamConsistency(PackerT& packer, IslandSetHandleT const& inputIslands,
                            IslandSetHandleT const& inconsistent, IParamDescriptorT<T> const& record);

// Sends the input islands, then the inconsistent ones again, with flags only
// (SELECTED on the inconsistent islands alone; the flags of the shared
// islands change for good), a STATUS log with the status text and one ERROR
// log per line of the explanation.
void reportInconsistentIslands(PackerT& packer, IslandSetHandleT const& inputIslands,
                               IslandSetHandleT const& inconsistent, std::string const& status,
                               std::string const& explanation);

extern template void checkIParamConsistency<int>(PackerT&, IslandSetHandleT const&, IslandSetHandleT const&,
                                                 IParamDescriptorT<int> const&);
extern template void checkIParamConsistency<std::string>(PackerT&, IslandSetHandleT const&,
                                                         IslandSetHandleT const&,
                                                         IParamDescriptorT<std::string> const&);

} // namespace tgrx_core
