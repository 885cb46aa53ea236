#include "foundation/threadable.hpp"

#include "foundation/error_stream.hpp"

#include <boost/system/error_code.hpp>
#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <new>

namespace tgrx_core
{

char const* failureText(std::exception const& failure) noexcept
{
    if (dynamic_cast<std::bad_alloc const*>(&failure) != nullptr)
        return kOutOfMemory.data();
    return failure.what();
}

std::string describeThreadFailure(std::exception_ptr const& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (boost::thread_interrupted const&)
    {
        return "Fatal error: thread interrupted";
    }
    catch (std::exception const& e)
    {
        return std::string("Fatal error: ") + e.what();
    }
    catch (...)
    {
        return "Fatal error";
    }
}

void emptyHook(ThreadableT& /*thread*/, std::int32_t /*value*/) {}

ThreadableT::~ThreadableT()
{
    boost::lock_guard<boost::mutex> guard(m_ThreadMutex);
    if (m_Thread.joinable())
        m_Thread.detach();
}

void ThreadableT::start()
{
    boost::lock_guard<boost::mutex> guard(m_ThreadMutex);
    if (m_Thread.joinable())
        m_Thread.detach();
    // Room first, so that nothing can fail once the thread runs.
    m_LiveThreads.reserve(m_LiveThreads.size() + 1);

    m_Joined.store(false);
    m_Finished.store(false);
    m_ErrorReported.store(false, std::memory_order_release);
    try
    {
        m_Thread = boost::thread([this] { threadEntry(); });
    }
    catch (...)
    {
        // No thread of this start exists, so there is nothing to join.
        m_Joined.store(true);
        throw;
    }
    // The new thread cannot reach its end before this is recorded: its entry
    // takes m_ThreadMutex there, which is held until start returns.
    m_LiveThreads.push_back(m_Thread.get_id());
}

void ThreadableT::requestStop()
{
    boost::this_thread::disable_interruption noInterruption;
    onStop();
    {
        boost::lock_guard<boost::mutex> guard(m_ThreadMutex);
        if (m_Thread.joinable())
            m_Thread.interrupt();
    }
    notifyAllLocked();
}

void ThreadableT::join()
{
    boost::this_thread::disable_interruption noInterruption;
    onJoin();

    boost::unique_lock<boost::mutex> guard(m_ThreadMutex);
    auto const self = boost::this_thread::get_id();
    if (std::find(m_LiveThreads.begin(), m_LiveThreads.end(), self) != m_LiveThreads.end())
        throw boost::thread_resource_error(static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
                                           "boost thread: trying joining itself");

    // Wait for the entries to return instead of blocking in the handle's
    // join, so that requestStop from another thread can still reach the
    // handle meanwhile. A detached earlier thread of this object is waited for
    // too: it may still be finishing its entry, which touches this object.
    while (!m_LiveThreads.empty())
        m_ThreadEnded.wait(guard);
    // The thread has left its entry: this join only collects it.
    if (m_Thread.joinable())
        m_Thread.join();
    m_Joined.store(true);
}

void ThreadableT::stop()
{
    boost::this_thread::disable_interruption noInterruption;
    requestStop();
    join();
}

void ThreadableT::reportError(std::string_view /*text*/) noexcept
{
    m_ErrorReported.store(true, std::memory_order_release);
}

void ThreadableT::threadEntry()
{
    try
    {
        threadMain();
    }
    catch (...)
    {
        try
        {
            ErrorStreamT report(*this);
            report << describeThreadFailure(std::current_exception());
        }
        catch (...)
        {
            // Building the text failed: memory ran out.
            reportError(kOutOfMemory);
        }
    }

    ConditionableT* listener = nullptr;
    {
        boost::lock_guard<boost::mutex> guard(m_ThreadMutex);
        // A thread detached by a restart must not end the newer run: only the
        // thread of the current start sets finished and takes the listener.
        if (m_Thread.get_id() == boost::this_thread::get_id())
        {
            m_Finished.store(true);
            listener = m_FinishListener.exchange(nullptr);
        }
    }
    if (listener)
        listener->notifyAllLocked();

    boost::lock_guard<boost::mutex> guard(m_ThreadMutex);
    auto const self = std::find(m_LiveThreads.begin(), m_LiveThreads.end(), boost::this_thread::get_id());
    if (self != m_LiveThreads.end())
        m_LiveThreads.erase(self);
    m_ThreadEnded.notify_all();
}

} // namespace tgrx_core
