#pragma once
// What the task tests share: a gate between threads, and the book of started
// tasks a test host keeps the way the engine object does.

#include "foundation/run_config.hpp"
#include "foundation/task.hpp"
#include "foundation/task_host.hpp"
#include "foundation/task_run_entry.hpp"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace tgrx_core
{

// A one-way signal between threads. Waiting is a Boost.Thread interruption
// point, so a stopped task blocked on it ends.
class GateT
{
public:
    void open()
    {
        boost::lock_guard<boost::mutex> guard(m_Mutex);
        m_Open = true;
        m_Condition.notify_all();
    }
    void wait()
    {
        boost::unique_lock<boost::mutex> held(m_Mutex);
        while (!m_Open)
            m_Condition.wait(held);
    }

private:
    boost::mutex m_Mutex;
    boost::condition_variable m_Condition;
    bool m_Open = false;
};

// Entries are started under the book's mutex and recorded before it is
// released; a host's end hook takes the same mutex.
class TaskBookT
{
public:
    // Starts the task for the host with a copy of the configuration (none for
    // a null one) and, unless the copy asks for an asynchronous start, waits
    // for it.
    void run(TaskHostT* host, std::shared_ptr<TaskT> const& task, RunConfigT const* config)
    {
        auto entry = std::make_unique<TaskRunEntryT>(host, task, config ? config->cloneShared() : nullptr);
        TaskRunEntryT* const started = entry.get();
        {
            boost::lock_guard<boost::mutex> guard(m_Mutex);
            entry->start();
            m_Entries.push_back(std::move(entry));
        }
        if (started->getConfig() == nullptr || !started->getConfig()->getAsyn())
            task->waitForFinish();
    }

    // Stops and joins every task thread (each task once); the tasks stay.
    void stopTasks()
    {
        std::set<std::shared_ptr<TaskT>> tasks;
        {
            boost::lock_guard<boost::mutex> guard(m_Mutex);
            for (auto const& entry : m_Entries)
                tasks.insert(entry->getTask()->shared_from_this());
        }
        for (auto const& task : tasks)
            task->requestStop();
        for (auto const& task : tasks)
            task->join();
    }

    // Drops the entries, and with them the book's hold on their tasks.
    void clear()
    {
        boost::lock_guard<boost::mutex> guard(m_Mutex);
        m_Entries.clear();
    }

    std::size_t size()
    {
        boost::lock_guard<boost::mutex> guard(m_Mutex);
        return m_Entries.size();
    }

    boost::mutex& mutex() { return m_Mutex; }

private:
    boost::mutex m_Mutex;
    std::vector<std::unique_ptr<TaskRunEntryT>> m_Entries;
};

} // namespace tgrx_core
