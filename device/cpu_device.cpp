// The CPU device: its hooks, the box indexes they keep, and the context
// of each search.

#include "device/cpu_device.hpp"

#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "pack/stage.hpp"
#include "pack/stage_params.hpp"
#include "placement/pack_manager.hpp"
#include "placement/pack_manager_owner.hpp"
#include "placement/stage_runner.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace tgrx_core
{

namespace
{

// The hooks a grouped stage needs: the device follows the runner's group
// rasters through them.
constexpr std::uint32_t kGroupHooks =
    DEVICE_HOOK_SCANLINES_RESET | DEVICE_HOOK_TARGET_SCANLINES_UPDATED | DEVICE_HOOK_BOX_FINISHED;

} // namespace

CpuDeviceT::CpuDeviceT(StageRunnerT& runner)
    : DeviceT(runner, runner.getParams().getGroupsTogether() ? kGroupHooks : DEVICE_HOOK_NONE),
      m_WorkerCount(runner.getManager().getOwner().getThreadCount()),
      m_GroupsTogether(runner.getParams().getGroupsTogether()), m_pParams(&runner.getParams()),
      m_Team(m_GroupsTogether ? 1 : m_WorkerCount), m_PlainSearch(m_Team.team())
{
}

// Every search waits for its tasks and helpers; the team's helpers waiting
// for the next search end with it.
CpuDeviceT::~CpuDeviceT()
{
    try
    {
        settleUnion();
    }
    catch (...)
    {
        // The runner settles before it reads the raster again; a device
        // going away with an error on the way has nothing to report to.
    }
}

CpuDeviceT::BoxIndexT* CpuDeviceT::findBoxIndex(BucketScanlinesT const& box)
{
    auto const found = m_BoxIndex.find(&box);
    return found == m_BoxIndex.end() ? nullptr : &found->second;
}

ScanlineSpanIndexT const* CpuDeviceT::boxIndex(BucketScanlinesT const& box)
{
    applyStagedBands();
    BoxIndexT const* const index = findBoxIndex(box);
    return index == nullptr ? nullptr : &index->m_Scanlines;
}

void CpuDeviceT::uniteBeside(ScanlineArrayT& raster, BucketIslandT const& island,
                             LocationSearchResultT const& location)
{
    settleUnion();
    if (m_GroupsTogether)
    {
        DeviceT::uniteBeside(raster, island, location);
        return;
    }
    m_PendingUnion =
        PendingUnionT{&raster, island.m_OrientationsHeld, &location.m_pOrientation->getScanlines(),
                      ScanlineLocationT{location.m_RowHeight, location.m_X, location.m_Y}};
}

void CpuDeviceT::settleUnion()
{
    PendingUnionT const pending = std::exchange(m_PendingUnion, PendingUnionT{});
    if (pending.m_pRaster != nullptr)
        pending.m_pRaster->uniteGrown(*pending.m_pShape, pending.m_At);
}

void CpuDeviceT::applyStagedBands()
{
    PendingStageT const pending = std::exchange(m_Pending, PendingStageT{});
    if (pending.m_pIndex == nullptr)
        return;
    BandIndexT& bands = pending.m_pIndex->m_Bands;
    bands.stageIsland(pending.m_pIndex->m_Scanlines, *pending.m_pShape, pending.m_X, pending.m_Y);
    bands.applyStaged();
}

void CpuDeviceT::boxPrepared(BucketScanlinesT const& box)
{
    settleUnion();
    // The box's index is rebuilt from its raster, which has the island.
    if (m_Pending.m_pBox == &box)
        m_Pending = PendingStageT{};
    applyStagedBands();
    auto found = m_BoxIndex.find(&box);
    if (found == m_BoxIndex.end())
    {
        // A new record: indexes of records the runner has dropped go first,
        // as their addresses may come back for other boxes.
        StageRunnerT const& owner = *runner();
        for (auto it = m_BoxIndex.begin(); it != m_BoxIndex.end();)
            it = owner.isBoxRecord(it->first) ? std::next(it) : m_BoxIndex.erase(it);
        found = m_BoxIndex.try_emplace(&box).first;
    }
    found->second.m_Scanlines.rebuild(box.m_Scanlines);
    if (m_GroupsTogether)
        found->second.m_GroupShapes.rebuild(box.m_GroupShapeScanlines);
    else
        found->second.m_Bands.rebuild(found->second.m_Scanlines);
}

void CpuDeviceT::islandPlaced(BucketScanlinesT const& box, BucketIslandT const& island,
                              LocationSearchResultT const& location)
{
    OrientationT const& orientation = *location.m_pOrientation;
    std::int32_t const rows = orientation.getScanlines().rowCount();
    if (!m_GroupsTogether)
    {
        m_LastPlacedRow = location.m_Y;
        if (BoxIndexT* const index = findBoxIndex(box))
        {
            // The rows are taken from the raster only when it lost some
            // (see ScanlineSpanIndexT::growFor): then with the island.
            if (index->m_Scanlines.rowCount() > box.m_Scanlines.rowCount())
                settleUnion();
            // Staged by the next search's first item (the calling thread's,
            // as a rule) while the helpers come. Its rows go in now, while
            // the raster is the one it went into.
            applyStagedBands();
            ScanlineArrayT const& shape = orientation.getScanlines();
            if (index->m_Bands.stageRows(index->m_Scanlines, box.m_Scanlines, shape, location.m_X,
                                         location.m_Y))
                m_Pending =
                    PendingStageT{&box, index, island.m_OrientationsHeld, &shape, location.m_X, location.m_Y};
        }
        return;
    }
    if (m_GroupIndexesStale)
        return; // rebuilt whole before the next search
    StageRunnerT const& owner = *runner();
    m_GroupIndex.update(owner.getGroupScanlines(), location.m_Y, rows);
    ScanlineLocationT const swapped = swappedLocation(location.m_RowHeight, location.m_X, location.m_Y);
    m_GroupShapeIndex.update(owner.getGroupShapeScanlines(), swapped.m_Y,
                             orientation.getSwappedScanlines().rowCount());
}

void CpuDeviceT::scanlinesReset()
{
    settleUnion();
    applyStagedBands();
    m_GroupIndexesStale = true;
}

void CpuDeviceT::targetScanlinesUpdated()
{
    settleUnion();
    applyStagedBands();
    m_GroupIndexesStale = true;
}

void CpuDeviceT::boxFinished(BucketScanlinesT const& box)
{
    settleUnion();
    applyStagedBands();
    // The runner added its group rasters at (0, 0): only their rows changed.
    BoxIndexT* const index = findBoxIndex(box);
    StageRunnerT const& owner = *runner();
    if (index != nullptr)
    {
        ScanlineArrayT const& group = owner.getGroupScanlines();
        ScanlineArrayT const& shapes = owner.getGroupShapeScanlines();
        std::int32_t const groupFirst = std::max(group.firstNonEmptyRow(), 0);
        std::int32_t const shapesFirst = std::max(shapes.firstNonEmptyRow(), 0);
        index->m_Scanlines.update(box.m_Scanlines, groupFirst, group.rowCount() - groupFirst);
        index->m_GroupShapes.update(box.m_GroupShapeScanlines, shapesFirst, shapes.rowCount() - shapesFirst);
    }
    m_GroupIndexesStale = true;
}

void CpuDeviceT::refreshGroupIndexes()
{
    if (!m_GroupIndexesStale)
        return;
    StageRunnerT const& owner = *runner();
    m_GroupIndex.rebuild(owner.getGroupScanlines());
    m_GroupShapeIndex.rebuild(owner.getGroupShapeScanlines());
    m_FrozenIndex.rebuild(owner.getFrozenScanlines());
    m_GroupIndexesStale = false;
}

void CpuDeviceT::islandsPrepared()
{
    settleUnion();
    applyStagedBands();
    std::size_t const wanted = *maxOrientationCount();
    while (m_OrientData.size() < wanted)
        m_OrientData.emplace_back();
}

void CpuDeviceT::prepareContext(CpuSearchContextT& context, BucketScanlinesT const& box, bool carried)
{
    StageRunnerT const& owner = *runner();
    context.m_pRunner = &owner;
    context.m_pBox = &box;
    // The resolution, read for every search ("Value not available" without
    // task parameters).
    context.m_RowHeight = m_pParams->getRowHeight();
    SubtaskWorkItemT const* const item = owner.getWorkItem();
    context.m_AdvancedHeuristic = item != nullptr && item->getSearchFlags().m_AdvancedHeuristic;
    context.m_FailOnNoSpace = owner.getStage().failOnNoSpace();
    context.m_PixelSnapping = m_pParams->getPixelPerfectAlignEnabled();
    context.m_PixelWidth = m_pParams->getInvTexSizeFixed();
    // Grouped rows are all searched: no count of zero overflow costs ends them.
    context.m_ZeroOverflowStopCount = m_GroupsTogether ? -1 : 1;
    context.m_pOrientationBlock = &orientationBlock();
    context.m_pRowTests = m_pRowTests;
    if (findBoxIndex(box) == nullptr)
        boxPrepared(box);
    BoxIndexT& index = *findBoxIndex(box);
    if (!carried || m_Pending.m_pIndex != &index)
        applyStagedBands();
    context.m_LevelRows[0] = &index.m_Scanlines;
    for (std::int32_t level = 1; level <= BandIndexT::kLevels; ++level)
        context.m_LevelRows[static_cast<std::size_t>(level)] = &index.m_Bands.unions(level);
    for (std::int32_t level = 0; level <= BandIndexT::kLevels; ++level)
        context.m_GapTrees[static_cast<std::size_t>(level)] = &index.m_Bands.gaps(level);
    if (m_GroupsTogether)
    {
        refreshGroupIndexes();
        context.m_GroupIndexes = {&index.m_Scanlines, &index.m_GroupShapes, &m_GroupIndex, &m_GroupShapeIndex,
                                  &m_FrozenIndex};
        context.m_Group = {&owner, &orientationBlock(), &box, &context.m_GroupIndexes};
    }
}

LocationSearchResultT CpuDeviceT::findLocation(BucketScanlinesT const& box, BucketIslandT const& island)
{
    // Without groups the search takes the staged island itself.
    CpuSearchContextT context;
    prepareContext(context, box, !m_GroupsTogether);
    LocationSearchResultT result;
    if (!m_GroupsTogether)
    {
        result = plainSearch(context, box, island);
    }
    else
    {
        OrientationContainerT const* const orientations = island.orientations();
        std::size_t n = orientations != nullptr ? orientations->size() : 0;
        if (context.m_AdvancedHeuristic)
            n -= std::min(n, orientationBlock().m_SkipCount);
        result = m_WorkerCount > (n + 1) / 2 ? groupedTaskSearch(context, island)
                                             : groupedIslandSearch(context, island);
    }
    if (m_ValidateEachSearch)
    {
        std::string const fault = validateIndexes(box);
        if (!fault.empty())
            throw std::logic_error("CPU device indexes: " + fault);
    }
    return result;
}

LocationSearchResultT CpuDeviceT::plainSearch(CpuSearchContextT const& context, BucketScanlinesT const& box,
                                              BucketIslandT const& island)
{
    // Held until the search is done: the orientations of the island placed
    // last, which the carried work reads.
    PendingStageT const stage = std::exchange(m_Pending, PendingStageT{});
    PendingUnionT const unite = std::exchange(m_PendingUnion, PendingUnionT{});
    PlainSearchT::CarriedT carried;
    if (stage.m_pIndex != nullptr)
    {
        carried.m_pBands = &stage.m_pIndex->m_Bands;
        carried.m_pRows = &stage.m_pIndex->m_Scanlines;
        carried.m_pStageShape = stage.m_pShape;
        carried.m_StageX = stage.m_X;
        carried.m_StageY = stage.m_Y;
    }
    if (unite.m_pRaster != nullptr)
    {
        carried.m_pRaster = unite.m_pRaster;
        carried.m_pUnionShape = unite.m_pShape;
        carried.m_At = unite.m_At;
    }
    static OrientationContainerT const none;
    OrientationContainerT const* const orientations = island.orientations();
    bool unionRan = false;
    try
    {
        return m_PlainSearch.search(context, orientations != nullptr ? *orientations : none, carried,
                                    m_LastPlacedRow, unionRan);
    }
    catch (...)
    {
        // A union not taken up is still to do; the staged island may have
        // reached some of the band levels and not others, so the box's
        // indexes go, and are rebuilt from its raster when next needed.
        if (unite.m_pRaster != nullptr && !unionRan)
            m_PendingUnion = unite;
        if (stage.m_pIndex != nullptr)
            m_BoxIndex.erase(&box);
        throw;
    }
}

LocationSearchResultT CpuDeviceT::searchOrientation(BucketScanlinesT const& box,
                                                    OrientationT const& orientation, bool chunked)
{
    settleUnion();
    CpuSearchContextT context;
    prepareContext(context, box, false);
    if (m_GroupsTogether)
    {
        if (m_OrientData.empty())
            m_OrientData.emplace_back();
        return chunked ? groupedChunkedSearch(context, orientation, m_OrientData.front())
                       : groupedOrientationSearch(context, orientation);
    }
    PlainRowWalkT::WalkScratchT scratch;
    return PlainRowWalkT(context).searchPlain(orientation, !chunked, scratch);
}

void CpuDeviceT::searchRow(BucketScanlinesT const& box, OrientationT const& orientation, std::int32_t y,
                           std::int32_t& zeroOverflowCount, LocationSearchResultT& best)
{
    settleUnion();
    CpuSearchContextT context;
    prepareContext(context, box, false);
    if (m_GroupsTogether)
        GroupedSearchT(context.m_Group, orientation).walkRow(y, zeroOverflowCount, best, best.m_Cost);
    else
        PlainRowWalkT(context).searchRow(orientation, y, zeroOverflowCount, best);
}

std::string CpuDeviceT::validateIndexes(BucketScanlinesT const& box)
{
    settleUnion();
    applyStagedBands();
    BoxIndexT const* const index = findBoxIndex(box);
    if (index == nullptr)
        return {};
    std::string fault = index->m_Scanlines.validate(box.m_Scanlines);
    if (!fault.empty())
        return "box rows: " + fault;
    if (!m_GroupsTogether)
    {
        fault = index->m_Bands.validate(index->m_Scanlines, box.m_Scanlines);
        return fault.empty() ? fault : "band levels: " + fault;
    }
    fault = index->m_GroupShapes.validate(box.m_GroupShapeScanlines);
    if (!fault.empty())
        return "box group shapes: " + fault;
    if (m_GroupIndexesStale)
        return {};
    StageRunnerT const& owner = *runner();
    struct NamedT
    {
        char const* m_Name;
        ScanlineSpanIndexT const& m_Index;
        ScanlineArrayT const& m_Raster;
    };
    for (NamedT const& group : {NamedT{"group", m_GroupIndex, owner.getGroupScanlines()},
                                NamedT{"group shapes", m_GroupShapeIndex, owner.getGroupShapeScanlines()},
                                NamedT{"frozen", m_FrozenIndex, owner.getFrozenScanlines()}})
    {
        fault = group.m_Index.validate(group.m_Raster);
        if (!fault.empty())
            return std::string(group.m_Name) + ": " + fault;
    }
    return {};
}

} // namespace tgrx_core
