#include "placement/device.hpp"

#include "placement/stage_runner.hpp"

namespace tgrx_core
{

DeviceT::DeviceT(StageRunnerT& runner, std::uint32_t overriddenHooks)
    : m_pManager(&runner.getManager()), m_pRunner(&runner),
      m_pOrientationBlock(&runner.getOrientationBlock()), m_OverriddenHooks(overriddenHooks)
{
}

} // namespace tgrx_core
