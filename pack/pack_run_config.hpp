#pragma once
// PackRunConfigT: how one run of a pack task goes: the heuristic search's
// time limits and options, and the script's real-time result handler. The
// engine runs every task with its own clone, so the script may change its
// object while the task runs.

#include "foundation/param.hpp"
#include "foundation/run_config.hpp"
#include "foundation/script_object.hpp"

#include <memory>

namespace tgrx_core
{

// Setters of the validated values throw std::runtime_error "Invalid value"
// outside their range and keep the old value.
class PackRunConfigT : public RunConfigT
{
public:
    PackRunConfigT();

    // Same asyn flag, parameters and handler objects (shared, not copied).
    std::unique_ptr<RunConfigT> clone() const override;

    // Seconds the heuristic search goes on, -1..3600: -1 switches it off (the
    // first result ends the task), 0 sets no time limit.
    int getHeuristicSearchTime() const { return m_HeuristicSearchTime.get(); }
    void setHeuristicSearchTime(int seconds) { m_HeuristicSearchTime.set(seconds); }
    // Seconds without a new result after which the heuristic search ends,
    // 0..3600; 0 sets no limit.
    int getHeuristicMaxWaitTime() const { return m_HeuristicMaxWaitTime.get(); }
    void setHeuristicMaxWaitTime(int seconds) { m_HeuristicMaxWaitTime.set(seconds); }
    bool getHeuristicAllowMixedScales() const { return m_HeuristicAllowMixedScales.get(); }
    void setHeuristicAllowMixedScales(bool allow) { m_HeuristicAllowMixedScales.set(allow); }
    bool getAdvancedHeuristic() const { return m_AdvancedHeuristic.get(); }
    void setAdvancedHeuristic(bool enable) { m_AdvancedHeuristic.set(enable); }
    // True: every better result goes to the result handler as it is found.
    bool getRealtimeSolution() const { return m_RealtimeSolution.get(); }
    void setRealtimeSolution(bool enable) { m_RealtimeSolution.set(enable); }

    bool heuristicSearchEnabled() const { return getHeuristicSearchTime() >= 0; }

    // The handler is called as handler(arg, task, result). Both replace the
    // earlier objects; nothing checks that the handler is callable. Empty
    // handles stand for None.
    void setResultHandler(ScriptObjectHandleT handler, ScriptObjectHandleT arg);
    ScriptObjectHandleT const& getResultHandler() const { return m_ResultHandler; }
    ScriptObjectHandleT const& getResultHandlerArg() const { return m_ResultHandlerArg; }

private:
    ParamT<int> m_HeuristicSearchTime;
    ParamT<int> m_HeuristicMaxWaitTime;
    ParamT<bool> m_HeuristicAllowMixedScales;
    ParamT<bool> m_AdvancedHeuristic;
    ParamT<bool> m_RealtimeSolution;
    ScriptObjectHandleT m_ResultHandler;
    ScriptObjectHandleT m_ResultHandlerArg;
};

} // namespace tgrx_core
