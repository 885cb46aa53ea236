#include "island/topology_analysis.hpp"

#include "foundation/errors.hpp"
#include "foundation/extended_errors.hpp"
#include "foundation/parallel.hpp"
#include "island/island.hpp"
#include "island/island_set.hpp"
#include "island/topology/outline_extraction.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// Room of the reused message buffer: the longest text,
// "Topology analysis: 100%", fits with room to spare.
constexpr std::size_t kProgressBufferReserve = 32;

// Progress of one call. Messages go out when the tens digit of the percent
// changes, and always at 100; they never decrease. The tens test needs no
// lock; sending and the last percent sent are guarded by the record's mutex,
// and so is the shared text buffer.
class TopologyProgressT
{
public:
    TopologyProgressT(OperationServicesT& services, std::int32_t count) : m_Services(services), m_Count(count)
    {
        m_Buffer.reserve(kProgressBufferReserve);
    }

    // 100 for an empty set, else 0; the last percent sent stays 0.
    void sendFirst()
    {
        boost::lock_guard<boost::mutex> const held(m_Mutex);
        send(m_Count == 0 ? 100 : 0);
    }

    // After each island that finished (with or without a valid outline).
    void islandDone()
    {
        std::uint32_t const done = m_Processed.fetch_add(1) + 1;
        std::int32_t const percent = percentOf(done);
        std::int32_t const previous = percentOf(done - 1);
        if (percent != 100 && percent / kTopologyProgressStep == previous / kTopologyProgressStep)
            return;
        boost::lock_guard<boost::mutex> const held(m_Mutex);
        if (percent >= m_LastSent)
        {
            send(percent);
            m_LastSent = percent;
        }
    }

private:
    // Truncated toward zero, computed in float.
    std::int32_t percentOf(std::uint32_t done) const
    {
        return static_cast<std::int32_t>(static_cast<float>(done) / static_cast<float>(m_Count) * 100.0f);
    }

    void send(std::int32_t percent)
    {
        formatTopologyProgress(percent, m_Buffer);
        m_Services.sendLog(static_cast<int>(TGRX_LOG_TYPE::STATUS), m_Buffer, static_cast<int>(TGRX_LOG_FLAGS::NONE));
    }

    boost::mutex m_Mutex;
    OperationServicesT& m_Services;
    std::string m_Buffer;
    std::int32_t m_Count;
    std::atomic<std::uint32_t> m_Processed{0};
    std::int32_t m_LastSent = 0;
};

} // namespace

void formatTopologyProgress(std::int32_t percent, std::string& buffer)
{
    buffer.assign("Topology analysis: ");
    buffer.append(std::to_string(percent));
    buffer.push_back('%');
}

void parseIslandTopology(IslandSetT const& set, OperationServicesT& services)
{
    // Held until return: the workers read the island list without locking.
    ObjectLockT const held = set.accessLock();
    if (set.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("Topology analysis: too many islands");
    auto const count = static_cast<std::int32_t>(set.size());

    InvalidTopologyExtendedErrorT collector;
    TopologyProgressT progress(services, count);
    std::atomic<bool> failed{false};
    std::atomic<bool> outOfMemory{false};
    progress.sendFirst();

    if (count > 0)
    {
        // One outline scratch object (AABB tree storage) per worker thread,
        // reused for every island that thread takes. The outline of one face
        // with many corners takes long: it asks for the cancel between its
        // steps.
        std::function<bool()> const cancelled = [&services] { return services.isCancelled(); };
        TopoParserHelperT cancellable;
        cancellable.m_pCancelled = &cancelled;
        tbb::enumerable_thread_specific<TopoParserHelperT> helpers(cancellable);
        tbb::task_group_context context;
        parallelFor(
            tbb::blocked_range<std::size_t>(0, static_cast<std::size_t>(count), 1),
            [&](tbb::blocked_range<std::size_t> const& range)
            {
                for (std::size_t i = range.begin(); i != range.end(); ++i)
                {
                    if (services.isCancelled())
                        return;
                    // Failures other than an invalid outline are only flagged, so
                    // that the other islands still get their outlines.
                    try
                    {
                        PyWrapperT<IslandT> const& island = set[i];
                        if (!island)
                            throw std::invalid_argument("Island set holds an empty island handle");
                        try
                        {
                            island->prepareGeometry(&helpers.local());
                        }
                        catch (InvalidIslandsErrorT const&)
                        {
                            collector.addIsland(island);
                        }
                        progress.islandDone();
                    }
                    catch (OpCancelledExceptionT const&)
                    {
                        return; // told after the loop
                    }
                    catch (std::bad_alloc const&)
                    {
                        outOfMemory.store(true);
                        failed.store(true);
                    }
                    catch (...)
                    {
                        failed.store(true);
                    }
                }
            },
            tbb::auto_partitioner(), context);
    }

    if (outOfMemory.load())
        throw std::runtime_error("Error during topology parsing: out of memory");
    if (failed.load())
        throw std::runtime_error("Error during topology parsing");
    PyWrapperT<IslandSetT> const invalid = collector.getInvalidIslands();
    if (islandSetLength(invalid) > 0)
        throw collector;
    if (services.isCancelled())
        throw OpCancelledExceptionT();
}

} // namespace tgrx_core
