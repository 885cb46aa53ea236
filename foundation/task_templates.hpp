#pragma once
// The layers between TaskT and a concrete task: TaskWithResultT<R> holds the
// task's result of type R; TaskWithResultAndConfigT<R, C> also gives the run
// configuration as the kind C the task needs.

#include "foundation/errors.hpp"
#include "foundation/run_config.hpp"
#include "foundation/task.hpp"
#include "foundation/task_result.hpp"
#include "foundation/task_run_entry.hpp"

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

namespace tgrx_core
{

template <typename R> class TaskWithResultT : public TaskT
{
    static_assert(std::is_base_of_v<TaskResultT, R>, "a task result derives from TaskResultT");
    static_assert(std::is_constructible_v<R, TGRX_RETCODE>, "a task result can be made from a code alone");

public:
    using TaskT::TaskT;

    bool hasResult() const override { return static_cast<bool>(m_Result.load()); }

    // The current result, null until one is stored. Safe from any thread; the
    // object is never changed once stored (a new store replaces the handle),
    // so a handle taken earlier stays valid and unchanged.
    std::shared_ptr<R> getResult() const { return m_Result.load(); }

protected:
    void setResult(TGRX_RETCODE retCode) override { m_Result.store(std::make_shared<R>(retCode)); }

    // Stores a result that the work produced.
    void replaceResult(std::shared_ptr<R> result) { m_Result.store(std::move(result)); }

private:
    // Written by the task's threads while scripts may read it.
    std::atomic<std::shared_ptr<R>> m_Result;
};

template <typename R, typename C> class TaskWithResultAndConfigT : public TaskWithResultT<R>
{
    static_assert(std::is_base_of_v<RunConfigT, C>, "a task configuration derives from RunConfigT");

public:
    using TaskWithResultT<R>::TaskWithResultT;

    // The current run's configuration as a C; TaskValidationErrorT "Invalid
    // config provided" when the task is not running, has no configuration or
    // one of another kind.
    C& checkConfig() override
    {
        TaskRunEntryT* const entry = this->getRunEntry();
        C* const config = entry != nullptr ? dynamic_cast<C*>(entry->getConfig()) : nullptr;
        if (config == nullptr)
            throwTaskValidationError("Invalid config provided");
        return *config;
    }
};

} // namespace tgrx_core
