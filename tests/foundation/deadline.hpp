#pragma once
// DeadlineT: runs an action on a thread of its own when it has not been
// destroyed within a time limit: a test's watchdog for a call that may not
// end (cancel it, or end the process with a message).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

class DeadlineT
{
public:
    DeadlineT(std::chrono::seconds limit, std::function<void()> missed)
        : m_Thread(
              [this, limit, missed = std::move(missed)]
              {
                  std::unique_lock<std::mutex> lock(m_Mutex);
                  if (!m_Ended.wait_for(lock, limit, [this] { return m_Done; }))
                      missed();
              })
    {
    }
    ~DeadlineT()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Done = true;
        }
        m_Ended.notify_all();
        m_Thread.join();
    }
    DeadlineT(DeadlineT const&) = delete;
    DeadlineT& operator=(DeadlineT const&) = delete;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Ended;
    bool m_Done = false;
    std::thread m_Thread;
};
