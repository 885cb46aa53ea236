#include "foundation/error_stream.hpp"

#include "foundation/threadable.hpp"

#include <string>

namespace tgrx_core
{

ErrorStreamT::~ErrorStreamT()
{
    // The error must be recorded even when the text cannot be built.
    std::string text;
    try
    {
        text = m_Stream.str();
    }
    catch (...)
    {
    }
    m_Owner.reportError(text);
}

} // namespace tgrx_core
