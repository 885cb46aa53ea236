/*
 * Merges one result's return code into another in place through appendRetCode.
 */
#include "foundation/task_result.hpp"

namespace tgrx_core
{

void TaskResultT::append(TaskResultT const& other) { appendRetCode(m_RetCode, other.m_RetCode); }

} // namespace tgrx_core
