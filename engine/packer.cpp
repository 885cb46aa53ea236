#include "engine/packer.hpp"

#include <boost/thread/lock_guard.hpp>

namespace tgrx_core
{

PackerT::PackerT(void* handlerContext, MessageHandlerT handler) : m_Connection(handlerContext, handler) {}

void PackerT::cancel()
{
    m_Cancelled.store(true, std::memory_order_seq_cst);
    boost::lock_guard<boost::mutex> lock(m_RunCondition.m_Mutex);
    m_RunCondition.m_Condition.notify_all();
}

void PackerT::sendLog(int logType, std::string const& text, int flags) { m_Connection.sendLog(logType, text, flags); }

void PackerT::sendLog(int logType, char const* text, int flags) { m_Connection.sendLog(logType, text, flags); }

} // namespace tgrx_core
