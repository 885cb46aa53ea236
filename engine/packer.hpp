#pragma once
// PackerT: the engine object of one operation. The lower layers reach it only
// through OperationServicesT (cancel flag, log channel to the host).

#include "engine/connection_manager.hpp"
#include "foundation/operation_services.hpp"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <string>

namespace tgrx_core
{

class PackerT : public OperationServicesT
{
public:
    // Starts the message sender, which hands every message to handler with handlerContext.
    PackerT(void* handlerContext, MessageHandlerT handler);
    ~PackerT() override = default;
    PackerT(PackerT const&) = delete;
    PackerT& operator=(PackerT const&) = delete;

    // Sets the cancel flag (it never goes back to false) and wakes the run loop.
    void cancel();
    bool isCancelled() const override { return m_Cancelled.load(std::memory_order_seq_cst); }

    void sendLog(int logType, std::string const& text, int flags) override;
    void sendLog(int logType, char const* text, int flags);

    ConnectionManagerT& connection() { return m_Connection; }

private:
    // Wakes the main thread's run loop: on cancel and when a watched thread ends.
    struct RunConditionT
    {
        boost::mutex m_Mutex;
        boost::condition_variable m_Condition;
    };

    ConnectionManagerT m_Connection;
    std::atomic<bool> m_Cancelled{false};
    RunConditionT m_RunCondition;
};

} // namespace tgrx_core
