#include "algorithms/similarity_handler.hpp"

#include "algorithms/similarity_checkers.hpp"
#include "foundation/errors.hpp"
#include "foundation/extended_errors.hpp"
#include "foundation/first_failure.hpp"
#include "foundation/parallel.hpp"
#include "island/island.hpp"
#include "island/island_set.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace tgrx_core
{

namespace
{

// Shapes narrower or lower than this (1e-5 as float) have no stretched
// variant: the stretch factor would be meaningless.
constexpr double kMinStretchExtent = 9.999999747378752e-06;

double roundToFloat(double v)
{
    return static_cast<double>(static_cast<float>(v));
}

PackConditionsScanWidthT conditionsOf(SimilarityParamsT const& params)
{
    PackConditionsScanWidthT c;
    c.m_Margin = 0.0;
    c.m_ScaleX = 1.0;
    c.m_ScaleY = 1.0;
    c.m_ShapeDiffThreshold = 0.0;
    c.m_RowHeight = roundToFloat(1.0 / static_cast<double>(params.getPrecision()));
    c.m_FlippingEnable = params.getFlippingEnable();
    return c;
}

// The shape turned so that the 3D axis runs along +U (and its mirror).
AxisShapeConditionsT axisConditionsOf(PackConditionsScanWidthT const& c, TGRX_AXIS axis,
                                      TGRX_COORD_SPACE space)
{
    AxisShapeConditionsT axisConditions;
    static_cast<PackConditionsScanWidthT&>(axisConditions) = c;
    axisConditions.m_Axis2d = static_cast<std::int32_t>(TGRX_AXIS::X);
    axisConditions.m_Axis3d = static_cast<std::int32_t>(axis);
    axisConditions.m_CoordSpace = static_cast<std::int32_t>(space);
    return axisConditions;
}

SimilarityHandlerT::OrientationFnT orientationFunctionOf(SimilarityParamsT const& params)
{
    TGRX_AXIS const axis = params.getMatch3dAxis();
    if (axis == TGRX_AXIS::NONE)
        return [](IslandT const& island, PackConditionsScanWidthT const& c,
                  std::function<bool()> const* cancelled) -> OrientationContainerT const&
        { return island.getEdgeAlignedShapes(c, cancelled); };
    TGRX_COORD_SPACE const space = params.getMatch3dAxisSpace();
    return [axis, space](IslandT const& island, PackConditionsScanWidthT const& c,
                         std::function<bool()> const* cancelled) -> OrientationContainerT const&
    { return island.getAxisAlignedShapes(axisConditionsOf(c, axis, space), cancelled); };
}

SimilarityHandlerT::SharedOrientationFnT sharedOrientationFunctionOf(SimilarityParamsT const& params)
{
    TGRX_AXIS const axis = params.getMatch3dAxis();
    if (axis == TGRX_AXIS::NONE)
        return [](IslandT const& island, PackConditionsScanWidthT const& c, std::function<bool()> const* cancelled)
        { return island.shareEdgeAlignedShapes(c, cancelled); };
    TGRX_COORD_SPACE const space = params.getMatch3dAxisSpace();
    return [axis, space](IslandT const& island, PackConditionsScanWidthT const& c,
                         std::function<bool()> const* cancelled)
    { return island.shareAxisAlignedShapes(axisConditionsOf(c, axis, space), cancelled); };
}

// b stretched so that its box gets a's width and height.
std::shared_ptr<OrientationT const> stretchedShape(OrientationT const& a, OrientationT const& b,
                                                   IslandT const& islandOfB)
{
    BoxT const boxA = a.getBbox();
    BoxT const boxB = b.getBbox();
    if (boxB.width() < kMinStretchExtent || boxB.height() < kMinStretchExtent)
        return nullptr;
    IslandShapeKeyT key = b.getKey();
    key.m_PostScaleX *= boxA.width() / boxB.width();
    key.m_PostScaleY *= boxA.height() / boxB.height();
    return islandOfB.shareShape(key);
}

constexpr char const* kEmptyIslandHandle = "Island set holds an empty island handle";

} // namespace

void SimilarityCheckResultT::reset()
{
    m_Distance = kNoMatchDistance;
    m_First.reset();
    m_Second.reset();
    m_VertexPairs.clear();
}

PyWrapperT<IslandT> islandHandleOf(IslandT const& island)
{
    return PyWrapperT<IslandT>(std::const_pointer_cast<IslandT>(island.shared_from_this()));
}

SimilarityHandlerT::SimilarityHandlerT(SimilarityParamsT const& params)
    : m_Conditions(conditionsOf(params)), m_Params(params), m_Orientations(orientationFunctionOf(params)),
      m_SharedOrientations(sharedOrientationFunctionOf(params)), m_pChecker(createChecker())
{
    if (params.getAdjustScale() && params.getNonUniformScalingTolerance() > 0.0f)
        m_Stretch = stretchedShape;
}

SimilarityHandlerT::SimilarityHandlerT(SimilarityHandlerT const& other)
    : m_ShapeDistanceDisabled(other.m_ShapeDistanceDisabled), m_Conditions(other.m_Conditions),
      m_Params(other.m_Params), m_Orientations(other.m_Orientations),
      m_SharedOrientations(other.m_SharedOrientations), m_Stretch(other.m_Stretch),
      m_pChecker(createChecker()), m_pStats(other.m_pStats)
{
}

SimilarityHandlerT::~SimilarityHandlerT() = default;

void SimilarityHandlerT::setOrientationFunction(OrientationFnT function, SharedOrientationFnT shared)
{
    if (!function)
        throw std::invalid_argument("The orientation function must not be empty");
    m_Orientations = std::move(function);
    m_SharedOrientations = std::move(shared);
}

OrientationContainerT const& SimilarityHandlerT::orientations(IslandT const& island) const
{
    return m_Orientations(island, m_Conditions, nullptr);
}

std::unique_ptr<SimilarityCheckerT> SimilarityHandlerT::createChecker()
{
    switch (m_Params.getMode())
    {
    case TGRX_SIMILARITY_MODE::BORDER_SHAPE:
        return std::make_unique<BorderShapeSimilarityCheckerT>(*this);
    case TGRX_SIMILARITY_MODE::VERTEX_POSITION:
        return std::make_unique<VertexPositionSimilarityCheckerT>(*this);
    case TGRX_SIMILARITY_MODE::TOPOLOGY:
        return std::make_unique<TopologySimilarityCheckerT>(*this);
    }
    return nullptr;
}

void SimilarityHandlerT::check(IslandT const& a, OrientationContainerT const& oA, IslandT const& b,
                               OrientationContainerT const& oB, SimilarityMatchRecordT& record,
                               ShapePairsT const* pairs, std::function<bool()> const* cancelled) const
{
    countSimilarityWork(m_pStats, &SimilarityStatsT::m_IslandChecks);
    if (!m_pChecker)
        return;
    m_pChecker->check(a, oA, b, oB, record, pairs);
    if (!m_Params.getAdjustScale() || m_Params.getNonUniformScalingTolerance() > 0.0f)
        return;

    // Uniform rescaling: b brought to a's size by the ratio of the aligned
    // boxes' areas. A box without area gives no usable factor (infinite, zero
    // or NaN): the rescaled comparison is skipped and the pair stays unmatched.
    double const areaA = a.getAlignedBbox().area();
    double const areaB = b.getAlignedBbox().area();
    double const s = std::sqrt(areaA / areaB);
    if (!rescaleNeeded(s))
        return;
    PackConditionsScanWidthT rescaled = m_Conditions;
    rescaled.m_ScaleX = s;
    rescaled.m_ScaleY = s;
    if (!m_SharedOrientations)
    {
        m_pChecker->check(a, oA, b, m_Orientations(b, rescaled, cancelled), record);
        return;
    }
    // Shapes at a scale of this pair's own: b's cache keeps them only while
    // a match holds them, so that comparing every pair does not keep a list
    // of b for each island it met.
    OrientationContainerHandleT const shapes = m_SharedOrientations(b, rescaled, cancelled);
    m_pChecker->check(a, oA, b, *shapes, record);
    record.keepSecond(*shapes);
}

namespace
{

// "Error during island pre-validation: N island(s) failed, the first (of
// input island I): reason".
std::string preValidationFailure(IslandSetT const& set, FirstFailureT& failure)
{
    std::string text = "Error during island pre-validation: " + std::to_string(failure.count()) +
                       " island(s) failed, the first";
    if (IslandT const* const island = set[failure.index()].get())
        text += " (of input island " + std::to_string(island->getId()) + ")";
    return text + ": " + (failure.reason().empty() ? std::string("no reason given") : failure.reason());
}

} // namespace

ObjectLockT SimilarityHandlerT::preValidateIslands(IslandSetT const& set,
                                                   std::function<bool()> const* cancelled) const
{
    ObjectLockT lock = set.accessLock();
    InvalidTopologyExtendedErrorT error;
    // The first island, in set order, whose shapes failed for a reason of
    // its own (an empty handle, coordinates that cannot be offset): the host
    // learns what and which.
    FirstFailureT failure;
    // Failures of the machine, not of an island: memory that ran out, and
    // the first of any other (a thread that could not start, a system
    // error), which ends the work and is told as what it is. One exception
    // is kept, not one per island: with memory gone, each kept exception
    // could take the runtime's last reserve for the next throw.
    std::atomic<bool> outOfMemory{false};
    std::exception_ptr machineFailure;
    std::mutex machineFailureMutex;
    std::atomic<bool> machineFailed{false};
    std::atomic<bool> stopped{false};
    tbb::task_group_context context;
    parallelFor(
        tbb::blocked_range<std::size_t>(0, set.size(), 1),
        [&](tbb::blocked_range<std::size_t> const& range)
        {
            for (std::size_t i = range.begin(); i != range.end(); ++i)
            {
                // Building an island's shapes is the long step: the cancel
                // is heard between islands.
                if (stopped.load(std::memory_order_relaxed) || machineFailed.load(std::memory_order_relaxed))
                    return;
                if (cancelled != nullptr && (*cancelled)())
                {
                    stopped.store(true);
                    context.cancel_group_execution();
                    return;
                }
                if (!set[i])
                {
                    failure.record(i, kEmptyIslandHandle);
                    continue;
                }
                // Every island is tried, whatever the others gave.
                try
                {
                    try
                    {
                        m_Orientations(*set[i], m_Conditions, cancelled);
                    }
                    catch (InvalidIslandsErrorT const&)
                    {
                        error.addIsland(set[i]);
                    }
                }
                catch (OpCancelledExceptionT const&)
                {
                    // Heard inside one island's shapes (an island of many
                    // faces takes seconds).
                    stopped.store(true);
                    context.cancel_group_execution();
                    return;
                }
                catch (std::bad_alloc const&)
                {
                    outOfMemory.store(true);
                }
                catch (InputErrorT const& e)
                {
                    // Coordinates that cannot be offset (far out, or not
                    // numbers).
                    failure.record(i, e.what());
                }
                catch (...)
                {
                    {
                        std::lock_guard<std::mutex> const held(machineFailureMutex);
                        if (!machineFailure)
                            machineFailure = std::current_exception();
                    }
                    machineFailed.store(true);
                    context.cancel_group_execution();
                    return;
                }
            }
        },
        tbb::auto_partitioner(), context);

    // The islands left untried may hold errors of their own.
    if (stopped.load())
        throw OpCancelledExceptionT();
    // The machine, not the islands, was at fault: the host learns which.
    if (outOfMemory.load())
        throw std::runtime_error("Error during island pre-validation: out of memory");
    if (machineFailure)
        std::rethrow_exception(machineFailure);
    if (failure.count() > 0)
        throw std::runtime_error(preValidationFailure(set, failure));
    if (islandSetLength(error.getInvalidIslands()) > 0)
        throw error;
    return lock;
}

void SimilarityMatchRecordT::reset()
{
    std::lock_guard<std::mutex> const held(m_Mutex);
    m_Match.reset();
    m_Distance.store(kNoMatchDistance, std::memory_order_release);
}

SimilarityCheckResultT SimilarityMatchRecordT::copy() const
{
    std::lock_guard<std::mutex> const held(m_Mutex);
    return m_Match;
}

SimilarityCheckResultT SimilarityMatchRecordT::take()
{
    std::lock_guard<std::mutex> const held(m_Mutex);
    SimilarityCheckResultT match = std::move(m_Match);
    m_Match.reset();
    m_Distance.store(kNoMatchDistance, std::memory_order_release);
    return match;
}

bool SimilarityMatchRecordT::offer(SimilarityCheckResultT&& candidate)
{
    std::lock_guard<std::mutex> const held(m_Mutex);
    if (!(candidate.m_Distance < m_Match.m_Distance))
        return false;
    m_Match = std::move(candidate);
    candidate.reset();
    m_Distance.store(m_Match.m_Distance, std::memory_order_release);
    return true;
}

void SimilarityMatchRecordT::keepSecond(OrientationContainerT const& list)
{
    std::lock_guard<std::mutex> const held(m_Mutex);
    if (!m_Match.m_Second || m_Match.m_Second->m_pKeep)
        return;
    auto const owned = std::find_if(list.m_Owned.begin(), list.m_Owned.end(),
                                    [this](std::shared_ptr<OrientationT const> const& shape)
                                    { return shape.get() == m_Match.m_Second->m_pShape; });
    if (owned != list.m_Owned.end())
        m_Match.m_Second->m_pKeep = *owned;
}

} // namespace tgrx_core
