#include "foundation/error_stream.hpp"

#include "foundation/threadable.hpp"

#include <string>

namespace tgrx_core
{

ErrorStreamT::~ErrorStreamT()
{
    // The error must be recorded even when the text cannot be built. A
    // stream that could not grow holds a stump of it ("Exception caugh"),
    // which would hide why: memory ran out.
    if (m_Stream.bad())
    {
        m_Owner.reportError(kOutOfMemory);
        return;
    }
    std::string text;
    try
    {
        text = m_Stream.str();
    }
    catch (...)
    {
        m_Owner.reportError(kOutOfMemory);
        return;
    }
    m_Owner.reportError(text);
}

} // namespace tgrx_core
