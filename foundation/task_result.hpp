#pragma once
// TaskResultT: what a finished task leaves behind, at least its return code.
// Results of concrete tasks derive from it.

#include "foundation/ret_code.hpp"

namespace tgrx_core
{

class TaskResultT
{
public:
    TaskResultT() = default;
    explicit TaskResultT(TGRX_RETCODE retCode) : m_RetCode(retCode) {}
    virtual ~TaskResultT() = default;

    TGRX_RETCODE getRetCode() const { return m_RetCode; }
    void setRetCode(TGRX_RETCODE retCode) { m_RetCode = retCode; }

    // Merges the other result's code into this one (the graver code wins; a
    // NOT_SET other leaves this code as it is).
    void append(TaskResultT const& other);

private:
    TGRX_RETCODE m_RetCode = NOT_SET;
};

} // namespace tgrx_core
