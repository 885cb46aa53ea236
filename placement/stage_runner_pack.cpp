// The stage runner's pack loops: boxes one by one, boxes simultaneously and
// groups, the per-island search step with its cancellation and no-space
// tests, the heuristic's random perturbations and progress reporting.

#include "placement/stage_runner.hpp"

#include "foundation/errors.hpp"
#include "island/orientation_container.hpp"
#include "pack/stage_params.hpp"
#include "placement/packer_thread.hpp"

#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <cfloat>

namespace tgrx_core
{

namespace
{

// Islands dealt to one box in turn before the next box gets its share.
constexpr int kSimultaneousDeal = 4;
// Probability of swapping the next two islands in the heuristic's shuffle.
constexpr double kPerturbSwapProbability = 0.3;
// Attempts of one group in one box without fail-on-no-space, at most. Each
// failed attempt freezes its partial group in a hole of the box, and the
// holes run out long before; the cap only stops a device that never
// completes a group anywhere.
constexpr std::size_t kMaxGroupAttempts = 1000;

} // namespace

TGRX_TILE_FILLING_METHOD StageRunnerT::fillingMethod() const
{
    StageTargetT const& target = *m_pStage->getTarget();
    TileFillingMethodForceT const forced = target.forcedTileFillingMethod();
    if (forced.m_Forced)
        return forced.m_Method;
    if (m_pParams->getScaleMode() == TGRX_SCALE_MODE::FIXED_SCALE || target.size() < 2)
        return TGRX_TILE_FILLING_METHOD::ONE_BY_ONE;
    return m_pParams->getTileFillingMethod();
}

TGRX_RETCODE StageRunnerT::packIslands()
{
    if (m_Order.empty())
        return SUCCESS;
    BucketIslandListT islands = m_Order;
    if (m_pWorkItem->getSearchFlags().m_HeuristicRun)
        perturbOrder(islands);
    switch (fillingMethod())
    {
    case TGRX_TILE_FILLING_METHOD::SIMULTANEOUSLY:
        return packBoxesSimultaneously(islands);
    case TGRX_TILE_FILLING_METHOD::ONE_BY_ONE:
        return packBoxesOneByOne(islands);
    }
    return FATAL_ERROR;
}

TGRX_RETCODE StageRunnerT::packBoxesSimultaneously(BucketIslandListT& islands)
{
    CyclicBoxCursorT cursor(*this, workTarget().begin());
    BucketScanlinesT* box = &cursor.next();
    int dealt = 0;
    for (auto it = islands.begin(); it != islands.end(); ++it)
    {
        std::uint32_t const start = cursor.position().index();
        for (;;)
        {
            auto first = it;
            TGRX_RETCODE const status = placeIslands(*box, first, std::next(it));
            if (status == SUCCESS)
                break;
            if (status != NO_SPACE)
                return status;
            // The island moves on to the next box, which stays the current
            // one for the rest of the deal; every box is tried once.
            box = &getBucket(cursor.position());
            cursor.advance();
            if (cursor.position().index() == start)
                return NO_SPACE;
        }
        if (++dealt == kSimultaneousDeal)
        {
            box = &cursor.next();
            dealt = 0;
        }
    }
    return SUCCESS;
}

TGRX_RETCODE StageRunnerT::packBoxesOneByOne(BucketIslandListT& islands)
{
    StageTargetT const& target = workTarget();
    StageTargetIteratorT iterator = target.begin();
    StageTargetIteratorT const end = target.end();
    bool const fixedScale = m_pParams->getScaleMode() == TGRX_SCALE_MODE::FIXED_SCALE;

    BucketIslandListT rest;
    rest.splice(rest.end(), islands);
    BucketScanlinesT* box = &getBucket(iterator);
    ++iterator;
    if (rest.empty())
        return SUCCESS;
    bool givenUp = false;
    for (;;)
    {
        islands.splice(islands.end(), rest);
        std::int32_t const placedBefore = m_Placed;
        auto position = islands.begin();
        for (;;)
        {
            TGRX_RETCODE const status = placeIslands(*box, position, islands.end());
            if (status != NO_SPACE)
                break;
            if (iterator == end && !fixedScale)
                return NO_SPACE;
            auto const failed = position++;
            // An empty box, as large as any of the target and free of static
            // islands, that takes nothing: the island fits no box at all.
            if (m_Placed == placedBefore && !target.isBoxTooSmall(box->m_Box) && box->m_StaticPieces == 0)
                givenUp = true;
            else
                rest.splice(rest.end(), islands, failed);
        }
        if (rest.empty())
            return givenUp ? NO_SPACE : SUCCESS;
        islands.clear();
        if (iterator == end)
            return NO_SPACE;
        box = &getBucket(iterator);
        ++iterator;
    }
}

void StageRunnerT::clearGroupScanlines()
{
    m_GroupScanlines.clear();
    m_GroupShapeScanlines.clear();
}

TGRX_RETCODE StageRunnerT::packGroups()
{
    TGRX_RETCODE status = NOT_SET;
    std::vector<std::vector<BucketIslandT*> const*> groups;
    groups.reserve(m_Groups.size());
    for (std::vector<BucketIslandT*> const& group : m_Groups)
        groups.push_back(&group);
    bool const heuristicRun = m_pWorkItem->getSearchFlags().m_HeuristicRun;
    if (heuristicRun)
        std::shuffle(groups.begin(), groups.end(), m_pThread->getRandomEngine());
    if (groups.empty())
        return NOT_SET;

    bool const failOnNoSpace = m_pStage->failOnNoSpace();
    StageTargetT const& target = workTarget();
    for (std::vector<BucketIslandT*> const* group : groups)
    {
        BucketIslandListT islands(group->begin(), group->end());
        if (heuristicRun)
            perturbOrder(islands);
        m_OrientationBlock.m_ColumnWeight = 1.0;

        StageTargetIteratorT iterator = target.begin();
        StageTargetIteratorT const end = target.end();
        bool placedWhole = false;
        bool fitsNoBox = false;
        while (!placedWhole && !fitsNoBox && iterator != end)
        {
            BucketScanlinesT& box = getBucket(iterator);
            // A group that fails in an empty box, as large as any of the
            // target and free of static islands, fails in every box: an
            // endless row of tiles would offer it new ones for ever.
            bool const emptyBox = box.empty() && box.m_StaticPieces == 0 && !target.isBoxTooSmall(box.m_Box);
            clearGroupScanlines();
            m_FrozenScanlines.clear();
            std::int32_t const placedBefore = m_Placed;
            ExtentsT const saved = box.getExtents();
            if (m_pDevice->overrides(DEVICE_HOOK_SCANLINES_RESET))
                m_pDevice->scanlinesReset();
            // Without fail-on-no-space a box never runs out of rows, so the
            // frozen obstacles alone do not end the attempts. A partial
            // group that failed in a hole is frozen and the group tried
            // again; one that failed with nothing at or above its rows failed
            // in free room and would fail there again, so the box gives up.
            std::size_t attempts = 0;
            for (;;)
            {
                std::int32_t const top = std::max(box.m_Scanlines.rowCount(), m_FrozenScanlines.rowCount());
                if (status != NOT_SET)
                {
                    for (BucketIslandT* entry : islands)
                        entry->resetPlacement();
                }
                auto first = islands.begin();
                status = placeIslands(box, first, islands.end());
                if (status == SUCCESS)
                {
                    box.commitGroup();
                    box.shareGroup();
                    if (m_pDevice->overrides(DEVICE_HOOK_BOX_FINISHED))
                        m_pDevice->boxFinished(box);
                    placedWhole = true;
                    break;
                }
                std::int32_t const placedNow = m_Placed - placedBefore;
                bool const inFreeRoom = m_GroupScanlines.firstNonEmptyRow() >= top;
                if (placedNow == 0 || (!failOnNoSpace && (inFreeRoom || ++attempts >= kMaxGroupAttempts)))
                {
                    for (BucketIslandT* entry : islands)
                        entry->resetPlacement();
                    box.setExtents(saved);
                    m_Placed = placedBefore;
                    clearGroupScanlines();
                    status = NO_SPACE;
                    fitsNoBox = emptyBox;
                    ++iterator;
                    break;
                }
                if (!m_GroupScanlines.empty())
                    m_FrozenScanlines.add(m_GroupScanlines, ScanlineLocationT{m_RowHeight, 0, 0});
                if (m_pDevice->overrides(DEVICE_HOOK_TARGET_SCANLINES_UPDATED))
                    m_pDevice->targetScanlinesUpdated();
                clearGroupScanlines();
                box.setExtents(saved);
                m_Placed = placedBefore;
            }
        }
        if (status != SUCCESS)
            return status;
    }
    return status;
}

TGRX_RETCODE StageRunnerT::placeIslands(BucketScanlinesT& box, BucketIslandListT::iterator& first,
                                        BucketIslandListT::iterator end)
{
    // The box raster's union of each island runs beside the next search
    // (the device's choice); the raster is whole again when this returns.
    TGRX_RETCODE status = SUCCESS;
    try
    {
        status = placeIslandsBeside(box, first, end);
    }
    catch (...)
    {
        try
        {
            m_pDevice->settleUnion();
        }
        catch (...)
        {
            // Leaving with another error: that one is reported.
        }
        throw;
    }
    m_pDevice->settleUnion();
    return status;
}

TGRX_RETCODE StageRunnerT::placeIslandsBeside(BucketScanlinesT& box, BucketIslandListT::iterator& first,
                                              BucketIslandListT::iterator end)
{
    bool const failOnNoSpace = m_pStage->failOnNoSpace();
    if (box.m_ObstaclesAdded)
    {
        // Islands of an overlapping box went into the raster meanwhile.
        m_pDevice->boxPrepared(box);
        box.m_ObstaclesAdded = false;
    }
    for (; first != end; ++first)
    {
        BucketIslandT& island = **first;
        LocationSearchResultT const result = findLocation(box, island);
        if (isCancelled())
            throw OpCancelledExceptionT();
        if (failOnNoSpace && result.m_Cost == DBL_MAX)
            return NO_SPACE;
        if (m_GroupsTogether && result.m_Cost > DBL_MAX)
            return FATAL_ERROR;
        // A device that found no location at all: the island has no room
        // here, whatever the stage's rules.
        if (result.m_pOrientation == nullptr)
            return NO_SPACE;
        box.placeIsland(island, result, true);
        m_pDevice->islandPlaced(box, island, result);
        if (!m_GroupsTogether)
            box.shareIsland(result);
        ++m_Placed;
        reportProgress();
    }
    return SUCCESS;
}

void StageRunnerT::drawSkipMask(std::size_t orientations)
{
    SubtaskSearchFlagsT const& flags = m_pWorkItem->getSearchFlags();
    std::vector<std::uint8_t>& mask = m_OrientationBlock.m_SkipMask;
    if (mask.size() < orientations)
        mask.resize(orientations, 0);
    std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(orientations), 0);
    std::size_t skipped = 0;
    float const n = static_cast<float>(orientations);
    float const fraction = flags.m_AdvancedParamA;
    double const probability = static_cast<double>(flags.m_AdvancedParamB);
    if (orientations >= 2 && 1.0f / n <= fraction)
    {
        for (std::size_t i = 0; i < orientations; ++i)
        {
            if (probability > m_pThread->getRealRandom()())
            {
                mask[i] = 1;
                ++skipped;
            }
            if (i + 1 == orientations || skipped + 1 == orientations ||
                static_cast<float>(skipped + 1) / n > fraction)
                break;
        }
    }
    m_OrientationBlock.m_SkipCount = skipped;
}

LocationSearchResultT StageRunnerT::findLocation(BucketScanlinesT const& box, BucketIslandT const& island)
{
    if (m_pWorkItem->getSearchFlags().m_AdvancedHeuristic)
        drawSkipMask(island.orientations() != nullptr ? island.orientations()->size() : 0);
    return m_pDevice->findLocation(box, island);
}

void StageRunnerT::perturbOrder(BucketIslandListT& islands)
{
    BucketIslandListT perturbed;
    while (!islands.empty())
    {
        double const u = m_pThread->getRealRandom()();
        auto const take = u <= kPerturbSwapProbability && islands.size() >= 2 ? std::next(islands.begin())
                                                                              : islands.begin();
        perturbed.splice(perturbed.end(), islands, take);
    }
    islands.swap(perturbed);
}

void StageRunnerT::reportProgress()
{
    std::size_t const count = m_Entries.size();
    std::uint32_t const percent =
        count == 0
            ? 0u
            : static_cast<std::uint32_t>(static_cast<int>(
                  static_cast<double>(static_cast<float>(m_Placed) / static_cast<float>(count)) * 100.0));
    PackerProgressT& progress = m_pThread->getProgress();
    boost::lock_guard<boost::mutex> guard(progress.m_Mutex);
    progress.m_Changed = true;
    progress.m_Entry.m_Progress = percent;
}

} // namespace tgrx_core
