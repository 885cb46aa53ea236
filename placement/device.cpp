/*
 * Ties a device to its runner through pointers taken at construction, and supplies the default
 * union of a placed shape into the box raster.
 */
#include "placement/device.hpp"

#include "placement/stage_runner.hpp"

#include "island/orientation.hpp"

namespace tgrx_core
{

DeviceT::DeviceT(StageRunnerT& runner, std::uint32_t overriddenHooks)
    : m_pManager(&runner.getManager()), m_pRunner(&runner),
      m_pOrientationBlock(&runner.getOrientationBlock()), m_OverriddenHooks(overriddenHooks)
{
}

void DeviceT::uniteBeside(ScanlineArrayT& raster, BucketIslandT const& /*island*/,
                          LocationSearchResultT const& location)
{
    // Needs a successful search result: the orientation pointer is dereferenced without a test.
    raster.uniteGrown(location.m_pOrientation->getScanlines(),
                      ScanlineLocationT{location.m_RowHeight, location.m_X, location.m_Y});
}

} // namespace tgrx_core
