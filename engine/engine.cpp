/*
 * Forwards calls to the one packer it owns; the destructor is defined here because deleting
 * PackerT needs its complete type.
 */
#include "engine/engine.hpp"

#include "engine/packer.hpp"

namespace tgrx_core
{

EngineT::EngineT(EngineInputT const& input) : m_pPacker(std::make_unique<PackerT>(input)) {}

EngineT::~EngineT() = default;

TGRX_RETCODE EngineT::execute()
{
    return m_pPacker->execute();
}

void EngineT::cancel()
{
    m_pPacker->cancel();
}

void EngineT::stopWithFailure(char const* reason)
{
    m_pPacker->stopWithFailure(reason);
}

} // namespace tgrx_core
