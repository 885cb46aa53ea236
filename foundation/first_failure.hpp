#pragma once
// The first failure, in item order, among items worked on in parallel, with
// its reason: what the host is told then is the same at any thread count.
// One reason is kept, not one per item: memory may be short as items fail.

#include <cstddef>
#include <limits>
#include <mutex>
#include <new>
#include <string>

namespace tgrx_core
{

class FirstFailureT
{
public:
    // From any thread: item index failed for reason (null: none given). A
    // reason that finds no memory to be kept is kept empty.
    void record(std::size_t index, char const* reason) noexcept
    {
        std::lock_guard<std::mutex> const held(m_Mutex);
        ++m_Count;
        if (index >= m_Index)
            return;
        m_Index = index;
        try
        {
            m_Reason = reason != nullptr ? reason : "";
        }
        catch (std::bad_alloc const&)
        {
            m_Reason.clear();
        }
    }

    // Once the parallel work has ended: how many items failed, the first of
    // them (meaningless without failures) and its reason.
    std::size_t count() const { return m_Count; }
    std::size_t index() const { return m_Index; }
    std::string& reason() { return m_Reason; }

private:
    std::mutex m_Mutex;
    std::size_t m_Count = 0;
    std::size_t m_Index = std::numeric_limits<std::size_t>::max();
    std::string m_Reason;
};

} // namespace tgrx_core
