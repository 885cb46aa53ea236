/*
 * Points the input's message callback at this context, which hostMessageHandler gets back as its
 * first argument.
 */
#include "engine/host_context.hpp"

#include "engine/host_message_handler.hpp"

namespace tgrx_core
{

HostContextT::HostContextT(std::ostream& out) : m_pOut(&out)
{
    m_Input.m_pContext = this;
    m_Input.m_pMessageHandler = &hostMessageHandler;
}

} // namespace tgrx_core
