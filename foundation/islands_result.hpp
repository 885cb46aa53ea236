#pragma once
// IslandsResultT: a task result that also carries an island set.

#include "foundation/py_wrapper.hpp"
#include "foundation/task_result.hpp"

#include <utility>

namespace tgrx_core
{

class IslandSetT;

class IslandsResultT : public TaskResultT
{
public:
    IslandsResultT() = default;
    explicit IslandsResultT(TGRX_RETCODE retCode) : TaskResultT(retCode) {}

    // Empty until an island set is given.
    PyWrapperT<IslandSetT> const& getIslands() const { return m_Islands; }
    void setIslands(PyWrapperT<IslandSetT> islands) { m_Islands = std::move(islands); }

    // Merges the codes as TaskResultT::append does, then appends the other
    // result's islands (when it holds a set) to this result's set, creating
    // an empty set of our own first when this result holds none, so the
    // other's set is never shared.
    // Defined by the island-set library, which knows how to append island sets.
    void append(IslandsResultT const& other);

private:
    PyWrapperT<IslandSetT> m_Islands;
};

} // namespace tgrx_core
