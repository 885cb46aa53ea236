#pragma once
// RunConfigT: how a task is to be run. The engine object runs every task with
// its own copy (cloneShared), so later changes to the script's object do not
// reach a running task. Derived configurations add their settings and
// override clone.

#include <memory>

namespace tgrx_core
{

class RunConfigT
{
public:
    RunConfigT() = default;
    virtual ~RunConfigT() = default;

    // A new object of the same dynamic type copying every field.
    virtual std::unique_ptr<RunConfigT> clone() const;

    // clone, shared. A derived configuration that does not override clone
    // would be cut down to its base here; that is refused with
    // std::logic_error instead of reaching the task as the wrong kind.
    std::shared_ptr<RunConfigT> cloneShared() const;

    // True asks for an asynchronous start (the starting call returns at
    // once); false makes the starting call wait for the task.
    bool getAsyn() const { return m_Asyn; }
    void setAsyn(bool asyn) { m_Asyn = asyn; }

private:
    bool m_Asyn = false;
};

} // namespace tgrx_core
