/*
 * Fixes the range and default of a pack run's options, and makes the separate copy that a run
 * works on.
 */
#include "pack/pack_run_config.hpp"

#include <utility>

namespace tgrx_core
{

namespace
{
constexpr ParamDescT<int> kHeuristicSearchTimeDesc{-1, 3600, -1, "heuristic_search_time"};
constexpr ParamDescT<int> kHeuristicMaxWaitTimeDesc{0, 3600, 0, "heuristic_max_wait_time"};
constexpr ParamDescT<bool> kHeuristicAllowMixedScalesDesc{false, true, false, "heuristic_allow_mixed_scales"};
constexpr ParamDescT<bool> kAdvancedHeuristicDesc{false, true, false, "advanced_heuristic"};
constexpr ParamDescT<bool> kRealtimeSolutionDesc{false, true, false, "realtime_solution"};
} // namespace

PackRunConfigT::PackRunConfigT()
    : m_HeuristicSearchTime(kHeuristicSearchTimeDesc), m_HeuristicMaxWaitTime(kHeuristicMaxWaitTimeDesc),
      m_HeuristicAllowMixedScales(kHeuristicAllowMixedScalesDesc),
      m_AdvancedHeuristic(kAdvancedHeuristicDesc), m_RealtimeSolution(kRealtimeSolutionDesc)
{
}

std::unique_ptr<RunConfigT> PackRunConfigT::clone() const
{
    // The copy constructor duplicates the values and handles, so later setter calls on this object
    // leave the clone unchanged.
    return std::unique_ptr<RunConfigT>(new PackRunConfigT(*this));
}

void PackRunConfigT::setResultHandler(ScriptObjectHandleT handler, ScriptObjectHandleT arg)
{
    // An empty handler turns real-time calls off, because PackTaskT::storeResult tests it before
    // it queues a result.
    m_ResultHandler = std::move(handler);
    m_ResultHandlerArg = std::move(arg);
}

} // namespace tgrx_core
