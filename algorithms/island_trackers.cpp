// The tracker search in four steps, each in time near-linear in the matches
// of the first comparison (M below; every pair of alike islands is one) and
// each asking the cancel at least every kCancelStride steps:
//
// 1. The first comparison hands its matches to per-thread blocks of compact
//    records (the translation, not the whole match); they are laid out by
//    island of this set with a counting sort (the blocks freed as they are
//    copied), then each island's matches sorted by distance and tracker.
// 2. Clustering walks the matches in that order. A grid of cells smaller than
//    the cluster radius (any two points of a cell are nearer than it) finds
//    the first cluster near a translation: a cell knows the least cluster of
//    its points and of the points of the 5 x 5 cells around it, and where
//    these agree the answer costs one lookup; only near the border of two
//    clusters are the points of the cells around compared.
// 3. Each cluster gets the list of matches whose translation is one of its
//    points, in match order, so grouped by island of this set. A pass along a
//    cluster walks its list group by group and takes the first match whose
//    tracker is still free. Links over the matches skip those whose tracker
//    is taken (trackers are never freed again, so a link stays true), and
//    lists without a free tracker are skipped for good: a pass costs the
//    groups that still hold a free tracker, not the matches.
// 4. Whether an island is still unpaired under a dominant cluster is kept as
//    the list of islands paired under it (all records together are at most
//    the islands of the other set), not as a set of the remaining islands
//    per cluster.

#include "algorithms/island_trackers.hpp"

#include "algorithms/similar_islands.hpp"
#include "algorithms/similarity_handler.hpp"
#include "foundation/errors.hpp"
#include "foundation/parallel.hpp"
#include "island/island.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "island/shape_keys.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <numeric>
#include <optional>
#include <unordered_map>

namespace tgrx_core
{

namespace
{

// Translations closer than this (squared distance) join one motion cluster.
constexpr double kClusterRadiusSq = 1e-06;
constexpr double kClusterRadius = 1e-03;
// The side of a grid cell: nine tenths of the side whose diagonal is the
// radius, so that any two points of one cell lie closer than the radius,
// rounding included, and any point within the radius of a cell's point lies
// at most two cells away.
constexpr double kCellsPerUv = std::numbers::sqrt2 / (0.9 * kClusterRadius);
constexpr int kCellReach = 2;
// Cell indices of coordinates beyond this are clamped to one index past it
// (the cells there would not be exact); such cells are searched point by
// point.
constexpr double kGridReach = 1.0e12;
// A motion is dominant when more matches than this share of the islands of
// the set moved along it.
constexpr float kDominantShare = 0.5f;
// Steps (matches clustered, groups walked, islands sorted) between two asks
// of the cancel: each step costs well under a microsecond.
constexpr std::size_t kCancelStride = 1024;
// Records per block of the first comparison's matches.
constexpr std::size_t kBlockRecords = std::size_t(1) << 14;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

double roundToFloat(double v)
{
    return static_cast<double>(static_cast<float>(v));
}

Matrix3x3T translationBy(PointT const& motion)
{
    Matrix3x3T m;
    m(0, 2) = roundToFloat(motion.m_X);
    m(1, 2) = roundToFloat(motion.m_Y);
    return m;
}

PointT translationOf(Matrix3x3T const& transform)
{
    return {transform(0, 2), transform(1, 2)};
}

// Counts of matches, list entries and islands are 32-bit; the memory of so
// many matches would have run out long before.
std::uint32_t checkedCount(std::size_t count)
{
    if (count >= kNone)
        throw std::bad_alloc();
    return static_cast<std::uint32_t>(count);
}

// Asks the cancel every kCancelStride steps: OpCancelledExceptionT once it
// answers true.
class CancelPollT
{
public:
    explicit CancelPollT(std::function<bool()> const* cancelled) : m_Cancelled(cancelled) {}

    void step()
    {
        if (++m_Steps % kCancelStride == 0)
            now();
    }
    void now() const
    {
        if (m_Cancelled != nullptr && (*m_Cancelled)())
            throw OpCancelledExceptionT();
    }

private:
    std::function<bool()> const* m_Cancelled;
    std::size_t m_Steps = 0;
};

// Entries an array of matches grows by between two asks of the cancel:
// filling an array of a gigabyte takes a while.
constexpr std::size_t kFillStep = std::size_t(1) << 20;

// Resizes array to size (value-initialised entries), asking the cancel as it
// fills.
template <typename T> void resizeAsking(std::vector<T>& array, std::size_t size, CancelPollT const& poll)
{
    array.reserve(size);
    while (array.size() < size)
    {
        poll.now();
        array.resize(std::min(size, array.size() + kFillStep));
    }
}

// Fills array with size numbers counting up from first, asking the cancel
// as it fills.
void countAsking(std::vector<std::uint32_t>& array, std::size_t size, std::uint32_t first,
                 CancelPollT const& poll)
{
    array.clear();
    array.reserve(size);
    while (array.size() < size)
    {
        poll.now();
        std::size_t const end = std::min(size, array.size() + kFillStep);
        for (std::size_t i = array.size(); i < end; ++i)
            array.push_back(first + static_cast<std::uint32_t>(i));
    }
}

// The distinct islands of a set (an island listed twice counts once), in the
// order they first appear, and the number of the island at each position.
struct DistinctIslandsT
{
    IslandHandlesT m_Islands;
    std::vector<std::uint32_t> m_NumberAt;

    explicit DistinctIslandsT(IslandSetT const& set)
    {
        std::unordered_map<IslandT const*, std::uint32_t> numbers;
        numbers.reserve(set.size());
        m_NumberAt.reserve(set.size());
        for (PyWrapperT<IslandT> const& island : set)
        {
            auto const [it, added] = numbers.try_emplace(island.get(), checkedCount(m_Islands.size()));
            if (added)
                m_Islands.push_back(island);
            m_NumberAt.push_back(it->second);
        }
    }
};

// A match of the first comparison: the islands of this set and of the other
// set by their distinct numbers, the distance and the translation.
struct MotionMatchT
{
    std::uint32_t m_Own = 0;
    std::uint32_t m_Other = 0;
    double m_Distance = 0.0;
    PointT m_Translation;
};
static_assert(sizeof(MotionMatchT) == 32, "a match of the first comparison is kept by the million");

// A match of the third pass's search, with its whole transform.
struct FreeMatchT
{
    std::uint32_t m_Own = 0;
    std::uint32_t m_Other = 0;
    double m_Distance = 0.0;
    Matrix3x3T m_Transform;
};

// Matches laid out by island of this set, each island's sorted by distance
// and then by tracker (ties are equal matches of an island listed twice).
template <typename MatchT> struct MatchesByOwnT
{
    std::vector<MatchT> m_Matches;
    // Island i's matches are [m_Starts[i], m_Starts[i + 1]).
    std::vector<std::uint32_t> m_Starts;
};

// Gathers the matches a search finds on its threads, each thread in blocks
// of its own; byOwn lays them out.
template <typename MatchT> class MatchGatherT
{
public:
    void add(MatchT const& match)
    {
        std::vector<std::vector<MatchT>>& blocks = m_Blocks.local();
        if (blocks.empty() || blocks.back().size() == kBlockRecords)
        {
            blocks.emplace_back();
            blocks.back().reserve(kBlockRecords);
        }
        blocks.back().push_back(match);
    }

    // A counting sort by island, each block freed once copied (the memory
    // peaks at the matches and a block per thread), then each island's
    // matches sorted in parallel.
    MatchesByOwnT<MatchT> byOwn(std::size_t owns, std::function<bool()> const* cancelled)
    {
        MatchesByOwnT<MatchT> out;
        out.m_Starts.assign(owns + 1, 0);
        CancelPollT poll(cancelled);
        std::size_t total = 0;
        for (std::vector<std::vector<MatchT>> const& blocks : m_Blocks)
            for (std::vector<MatchT> const& block : blocks)
            {
                poll.now();
                total += block.size();
                for (MatchT const& match : block)
                    ++out.m_Starts[match.m_Own + 1];
            }
        checkedCount(total);
        std::partial_sum(out.m_Starts.begin(), out.m_Starts.end(), out.m_Starts.begin());
        std::vector<std::uint32_t> next(out.m_Starts.begin(), out.m_Starts.end() - 1);
        resizeAsking(out.m_Matches, total, poll);
        for (std::vector<std::vector<MatchT>>& blocks : m_Blocks)
        {
            for (std::vector<MatchT>& block : blocks)
            {
                poll.now();
                for (MatchT const& match : block)
                    out.m_Matches[next[match.m_Own]++] = match;
                std::vector<MatchT>().swap(block);
            }
            blocks.clear();
        }
        parallelFor(tbb::blocked_range<std::size_t>(0, owns),
                    [&](tbb::blocked_range<std::size_t> const& range)
                    {
                        CancelPollT(cancelled).now();
                        for (std::size_t i = range.begin(); i != range.end(); ++i)
                            std::sort(out.m_Matches.begin() + out.m_Starts[i],
                                      out.m_Matches.begin() + out.m_Starts[i + 1],
                                      [](MatchT const& a, MatchT const& b)
                                      {
                                          if (a.m_Distance != b.m_Distance)
                                              return a.m_Distance < b.m_Distance;
                                          return a.m_Other < b.m_Other;
                                      });
                    });
        return out;
    }

private:
    tbb::enumerable_thread_specific<std::vector<std::vector<MatchT>>> m_Blocks;
};

struct PointHashT
{
    std::size_t operator()(PointT const& p) const
    {
        std::size_t seed = hashDouble(p.m_X);
        hashCombine(seed, hashDouble(p.m_Y));
        return seed;
    }
};

// Gathers translations into clusters: a translation joins the first cluster,
// in creation order, that holds a point closer than the cluster radius, else
// opens a new one. Each distinct translation is a point with a number; a
// point belongs to every cluster it joined (nearly always one). A translation
// that is not finite is near nothing and, having no point, pairs along no
// motion.
class MotionClustersT
{
public:
    struct ClusterT
    {
        double m_SumX = 0.0; // over every translation that joined
        double m_SumY = 0.0;
        std::size_t m_Count = 0;

        PointT mean() const
        {
            double const reciprocal = 1.0 / static_cast<double>(m_Count);
            return {m_SumX * reciprocal, m_SumY * reciprocal};
        }
    };

    // Adds one translation; returns the number of its point, kNone for none.
    std::uint32_t add(PointT const& t)
    {
        if (!std::isfinite(t.m_X) || !std::isfinite(t.m_Y))
        {
            joinCluster(newCluster(), t);
            return kNone;
        }
        auto const [it, added] = m_PointNumbers.try_emplace(t, checkedCount(m_Points.size()));
        std::uint32_t const point = it->second;
        if (added)
            m_Points.push_back(PointInfoT{t, kNone, false, nullptr});
        std::uint32_t cluster = joinIndex(point);
        if (cluster == m_Clusters.size())
            cluster = newCluster();
        joinCluster(cluster, t);
        if (!holds(point, cluster))
            enter(point, cluster);
        return point;
    }

    std::vector<ClusterT> const& clusters() const { return m_Clusters; }

    // Calls fn(cluster) for every cluster the point belongs to.
    template <typename FnT> void forEachClusterOf(std::uint32_t point, FnT&& fn) const
    {
        if (point == kNone)
            return;
        fn(m_Points[point].m_Cluster);
        if (m_Points[point].m_More)
            for (std::uint32_t cluster : m_MoreClusters.at(point))
                fn(cluster);
    }

private:
    using CellKeyT = std::pair<std::int64_t, std::int64_t>;
    struct CellKeyHashT
    {
        std::size_t operator()(CellKeyT const& c) const
        {
            std::size_t seed = std::hash<std::int64_t>()(c.first);
            hashCombine(seed, std::hash<std::int64_t>()(c.second));
            return seed;
        }
    };
    struct EntryT
    {
        std::uint32_t m_Cluster;
        std::uint32_t m_Point;
    };
    struct CellT
    {
        // Ascending by cluster.
        std::vector<EntryT> m_Entries;
        // The least cluster of its points, and of the points of the cells
        // within kCellReach.
        std::uint32_t m_Least = kNone;
        std::uint32_t m_LeastAround = kNone;
        // Clamped: its points need not be near each other.
        bool m_Clamped = false;
    };
    struct PointInfoT
    {
        PointT m_Point;
        std::uint32_t m_Cluster; // the first cluster it joined
        bool m_More;             // it joined others too (m_MoreClusters)
        CellT* m_pCell;          // nodes of the grid never move
    };

    static std::int64_t cellIndex(double v)
    {
        if (v > kGridReach)
            return static_cast<std::int64_t>(kGridReach * kCellsPerUv) + 1;
        if (v < -kGridReach)
            return -static_cast<std::int64_t>(kGridReach * kCellsPerUv) - 2;
        return static_cast<std::int64_t>(std::floor(v * kCellsPerUv));
    }
    static CellKeyT keyOf(PointT const& p) { return {cellIndex(p.m_X), cellIndex(p.m_Y)}; }
    static bool clamped(PointT const& p) { return std::fabs(p.m_X) > kGridReach || std::fabs(p.m_Y) > kGridReach; }

    std::uint32_t newCluster()
    {
        m_Clusters.emplace_back();
        return checkedCount(m_Clusters.size() - 1);
    }
    void joinCluster(std::uint32_t cluster, PointT const& t)
    {
        ClusterT& c = m_Clusters[cluster];
        c.m_SumX += t.m_X;
        c.m_SumY += t.m_Y;
        ++c.m_Count;
    }

    bool holds(std::uint32_t point, std::uint32_t cluster) const
    {
        if (m_Points[point].m_Cluster == cluster)
            return true;
        if (!m_Points[point].m_More)
            return false;
        std::vector<std::uint32_t> const& more = m_MoreClusters.at(point);
        return std::find(more.begin(), more.end(), cluster) != more.end();
    }

    template <typename FnT> void forEachCellAround(CellKeyT const& key, FnT&& fn)
    {
        for (std::int64_t dx = -kCellReach; dx <= kCellReach; ++dx)
            for (std::int64_t dy = -kCellReach; dy <= kCellReach; ++dy)
            {
                auto const it = m_Grid.find({key.first + dx, key.second + dy});
                if (it != m_Grid.end())
                    fn(it->second, dx == 0 && dy == 0);
            }
    }

    // The first cluster with a point nearer than the radius, or the cluster
    // count for none.
    std::uint32_t joinIndex(std::uint32_t point)
    {
        PointInfoT& info = m_Points[point];
        PointT const t = info.m_Point;
        auto best = static_cast<std::uint32_t>(m_Clusters.size());
        if (info.m_pCell == nullptr)
        {
            auto const it = m_Grid.find(keyOf(t));
            if (it != m_Grid.end())
                info.m_pCell = &it->second;
        }
        // Every point of its own cell is near it; none around holds a lesser
        // cluster.
        if (info.m_pCell != nullptr && !info.m_pCell->m_Clamped && info.m_pCell->m_Least != kNone &&
            info.m_pCell->m_LeastAround == info.m_pCell->m_Least)
            return info.m_pCell->m_Least;
        forEachCellAround(keyOf(t),
                          [&](CellT const& cell, bool own)
                          {
                              if (cell.m_Least >= best)
                                  return;
                              if (own && !cell.m_Clamped)
                              {
                                  best = cell.m_Least;
                                  return;
                              }
                              for (EntryT const& entry : cell.m_Entries)
                              {
                                  if (entry.m_Cluster >= best)
                                      break;
                                  PointT const& p = m_Points[entry.m_Point].m_Point;
                                  double const ex = p.m_X - t.m_X;
                                  double const ey = p.m_Y - t.m_Y;
                                  if (ex * ex + ey * ey < kClusterRadiusSq)
                                  {
                                      best = entry.m_Cluster;
                                      break;
                                  }
                              }
                          });
        return best;
    }

    // Records that the point now belongs to the cluster too.
    void enter(std::uint32_t point, std::uint32_t cluster)
    {
        PointInfoT& info = m_Points[point];
        if (info.m_Cluster == kNone)
            info.m_Cluster = cluster;
        else
        {
            m_MoreClusters[point].push_back(cluster);
            info.m_More = true;
        }
        CellKeyT const key = keyOf(info.m_Point);
        auto [it, made] = m_Grid.try_emplace(key);
        CellT& cell = it->second;
        info.m_pCell = &cell;
        if (made)
        {
            cell.m_Clamped = clamped(info.m_Point);
            // What the cells around already hold.
            forEachCellAround(key, [&](CellT const& around, bool)
                              { cell.m_LeastAround = std::min(cell.m_LeastAround, around.m_Least); });
        }
        auto const at = std::upper_bound(cell.m_Entries.begin(), cell.m_Entries.end(), cluster,
                                         [](std::uint32_t c, EntryT const& e) { return c < e.m_Cluster; });
        cell.m_Entries.insert(at, EntryT{cluster, point});
        if (cluster < cell.m_Least)
        {
            cell.m_Least = cluster;
            forEachCellAround(key, [&](CellT& around, bool)
                              { around.m_LeastAround = std::min(around.m_LeastAround, cluster); });
        }
    }

    std::vector<ClusterT> m_Clusters;
    std::vector<PointInfoT> m_Points;
    std::unordered_map<PointT, std::uint32_t, PointHashT> m_PointNumbers;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> m_MoreClusters;
    std::unordered_map<CellKeyT, CellT, CellKeyHashT> m_Grid;
};

// Lists of match numbers, one after the other in one array; list j is
// [m_Starts[j], m_Starts[j + 1]).
struct MatchListsT
{
    std::vector<std::uint32_t> m_Entries;
    std::vector<std::uint32_t> m_Starts;
};

// Each cluster's list, the list of the cluster of rank r (rankOf) at r: the
// matches whose translation is one of its points, in match order.
MatchListsT clusterLists(MotionClustersT const& clusters, std::vector<std::uint32_t> const& rankOf,
                         std::vector<std::uint32_t> const& pointOf, CancelPollT& poll)
{
    MatchListsT lists;
    lists.m_Starts.assign(clusters.clusters().size() + 1, 0);
    std::size_t total = 0;
    for (std::uint32_t const point : pointOf)
    {
        poll.step();
        clusters.forEachClusterOf(point,
                                  [&](std::uint32_t cluster)
                                  {
                                      ++lists.m_Starts[rankOf[cluster] + 1];
                                      ++total;
                                  });
    }
    checkedCount(total);
    std::partial_sum(lists.m_Starts.begin(), lists.m_Starts.end(), lists.m_Starts.begin());
    std::vector<std::uint32_t> next(lists.m_Starts.begin(), lists.m_Starts.end() - 1);
    resizeAsking(lists.m_Entries, total, poll);
    for (std::size_t m = 0; m < pointOf.size(); ++m)
    {
        poll.step();
        clusters.forEachClusterOf(pointOf[m], [&](std::uint32_t cluster)
                                  { lists.m_Entries[next[rankOf[cluster]]++] = static_cast<std::uint32_t>(m); });
    }
    return lists;
}

// Walks lists of matches for pairings: in each island's group of a list, the
// first match whose tracker is still free. A link from a list position skips
// matches whose trackers are taken; trackers are never freed again, so a
// link, once true, stays true, and each is followed and shortened at most a
// few times (path compression).
template <typename MatchT> class FreeMatchWalkerT
{
public:
    FreeMatchWalkerT(MatchesByOwnT<MatchT> const& matches, MatchListsT const& lists,
                     std::vector<std::uint8_t> const& untracked, CancelPollT const& poll)
        : m_Matches(matches), m_Lists(lists), m_Untracked(untracked)
    {
        countAsking(m_Links, lists.m_Entries.size() + 1, 1, poll);
        countAsking(m_ListLinks, lists.m_Starts.size(), 1, poll);
    }

    // The first list from j on that still holds a free tracker (the list
    // count for none). Lists found without one are skipped for good.
    std::uint32_t firstLiveList(std::uint32_t j)
    {
        std::uint32_t const lists = static_cast<std::uint32_t>(m_Lists.m_Starts.size() - 1);
        return skipTo(m_ListLinks, j, lists,
                      [&](std::uint32_t list) { return firstFree(m_Lists.m_Starts[list]) < m_Lists.m_Starts[list + 1]; });
    }

    // Calls visit(match number) for the first free match of each island's
    // group in list j, in list order. visit may take the tracker.
    template <typename VisitT> void walk(std::uint32_t j, CancelPollT& poll, VisitT&& visit)
    {
        std::uint32_t const end = m_Lists.m_Starts[j + 1];
        std::uint32_t at = m_Lists.m_Starts[j];
        for (;;)
        {
            poll.step();
            at = firstFree(at);
            if (at >= end)
                return;
            std::uint32_t const match = m_Lists.m_Entries[at];
            std::uint32_t const groupEnd = m_Matches.m_Starts[m_Matches.m_Matches[match].m_Own + 1];
            visit(match);
            // The island's group ends where its matches end.
            at = static_cast<std::uint32_t>(
                std::lower_bound(m_Lists.m_Entries.begin() + at + 1, m_Lists.m_Entries.begin() + end, groupEnd) -
                m_Lists.m_Entries.begin());
        }
    }

private:
    // The first of at, links[at], links[links[at]], ... (before end) for
    // which wanted holds, or end; every link passed is pointed at it.
    template <typename WantedT>
    static std::uint32_t skipTo(std::vector<std::uint32_t>& links, std::uint32_t at, std::uint32_t end,
                                WantedT&& wanted)
    {
        std::uint32_t found = at;
        while (found < end && !wanted(found))
            found = links[found];
        for (std::uint32_t k = at; k < found;)
        {
            std::uint32_t const next = links[k];
            links[k] = found;
            k = next;
        }
        return found;
    }

    bool isFree(std::uint32_t at) const
    {
        return m_Untracked[m_Matches.m_Matches[m_Lists.m_Entries[at]].m_Other] != 0;
    }

    // The first position from at on whose tracker is free (or the end of all
    // lists). The links passed are shortened to it.
    std::uint32_t firstFree(std::uint32_t at)
    {
        std::uint32_t const size = static_cast<std::uint32_t>(m_Lists.m_Entries.size());
        return skipTo(m_Links, at, size, [&](std::uint32_t position) { return isFree(position); });
    }

    MatchesByOwnT<MatchT> const& m_Matches;
    MatchListsT const& m_Lists;
    std::vector<std::uint8_t> const& m_Untracked;
    std::vector<std::uint32_t> m_Links;
    std::vector<std::uint32_t> m_ListLinks;
};

// The shape source of the first comparison: each island's single shape at
// angle 0, unmirrored, for the conditions' margin, scales and row height.
// The lists live as long as the search, their shapes are the islands' shared
// ones: nothing stays pinned in the islands. Looked up under the cache's
// mutex; built outside it (the island's own lock serialises that per
// island), so workers do not queue behind a build.
class UnrotatedShapeCacheT
{
public:
    OrientationContainerT const& shapes(IslandT const& island, PackConditionsScanWidthT const& c,
                                        std::function<bool()> const* cancelled)
    {
        KeyT const key{&island, c};
        {
            std::lock_guard<std::mutex> const held(m_Mutex);
            if (m_pLast != nullptr && m_pLast->first == key)
                return m_pLast->second;
            auto const it = m_Lists.find(key);
            if (it != m_Lists.end())
            {
                m_pLast = &*it;
                return it->second;
            }
        }
        OrientationContainerT list = *listOf(island, c, cancelled);
        std::lock_guard<std::mutex> const held(m_Mutex);
        auto const it = m_Lists.try_emplace(key, std::move(list)).first;
        m_pLast = &*it;
        return it->second;
    }

    // A list for one comparison (a rescaled one): kept by nobody but its
    // holders.
    static OrientationContainerHandleT listOf(IslandT const& island, PackConditionsScanWidthT const& c,
                                              std::function<bool()> const* cancelled)
    {
        auto list = std::make_shared<OrientationContainerT>();
        list->m_Conditions = c;
        list->add(island.shareShape(ShapeBaseKeyT{c.m_Margin, c.m_ScaleX, c.m_ScaleY, c.m_RowHeight}, cancelled));
        return list;
    }

private:
    struct KeyT
    {
        IslandT const* m_pIsland;
        PackConditionsScanWidthT m_Conditions;
        bool operator==(KeyT const&) const = default;
    };
    struct KeyHashT
    {
        std::size_t operator()(KeyT const& key) const
        {
            std::size_t seed = std::hash<IslandT const*>()(key.m_pIsland);
            hashCombine(seed, hashValue(key.m_Conditions));
            return seed;
        }
    };
    using MapT = std::unordered_map<KeyT, OrientationContainerT, KeyHashT>;

    std::mutex m_Mutex;
    MapT m_Lists;                        // nodes never move, so lists handed out stay valid
    MapT::value_type* m_pLast = nullptr; // the entry found last, tried first
};

// A dominant cluster's pairing state.
struct DominantT
{
    PointT m_Mean;
    bool m_Started = false; // its first pass ran
    // Islands of this set (distinct numbers) paired under it, in order.
    std::vector<std::uint32_t> m_Paired;
};

// The pairing state shared by the three passes.
class TrackerPairingT
{
public:
    TrackerPairingT(TrackerResultT& result, DistinctIslandsT const& own, DistinctIslandsT const& other)
        : m_Result(result), m_Own(own), m_Other(other), m_Untracked(other.m_Islands.size(), 1),
          m_UntrackedCount(other.m_Islands.size()), m_Mark(own.m_Islands.size(), kNone)
    {
    }

    std::vector<std::uint8_t> const& untracked() const { return m_Untracked; }
    std::size_t untrackedCount() const { return m_UntrackedCount; }

    // Marks the islands paired under dominant cluster d, for isPaired.
    void markPaired(std::uint32_t d, DominantT const& dominant)
    {
        for (std::uint32_t const own : dominant.m_Paired)
            m_Mark[own] = d;
    }
    bool isPaired(std::uint32_t d, std::uint32_t own) const { return m_Mark[own] == d; }

    void record(std::uint32_t d, DominantT& dominant, std::uint32_t own, Matrix3x3T const& undo,
                Matrix3x3T const& motion, std::uint32_t other)
    {
        m_Result.m_Trackers[m_Own.m_Islands[own]].push_back({undo, motion, m_Other.m_Islands[other]});
        m_Untracked[other] = 0;
        --m_UntrackedCount;
        dominant.m_Paired.push_back(own);
        m_Mark[own] = d;
    }

private:
    TrackerResultT& m_Result;
    DistinctIslandsT const& m_Own;
    DistinctIslandsT const& m_Other;
    std::vector<std::uint8_t> m_Untracked; // per distinct island of the other set
    std::size_t m_UntrackedCount;
    std::vector<std::uint32_t> m_Mark; // per distinct island of this set
};

// The first comparison: the islands as they lie, matched by shape (border
// mode) or by vertices alone.
MatchesByOwnT<MotionMatchT> matchAsTheyLie(IslandSetT const& own, DistinctIslandsT const& ownIslands,
                                           SimilarityParamsT const& params, IslandSetT const& other,
                                           DistinctIslandsT const& otherIslands,
                                           std::function<bool()> const* cancelled)
{
    UnrotatedShapeCacheT unrotated;
    SimilarityHandlerT asTheyLie(params);
    asTheyLie.setShapeDistanceDisabled(true);
    asTheyLie.setOrientationFunction(
        [&unrotated](IslandT const& island, PackConditionsScanWidthT const& c,
                     std::function<bool()> const* cancelled) -> OrientationContainerT const&
        {
            // The union of an island's faces and its offset, the long steps
            // (seconds for an island of many faces), hear the cancel.
            return unrotated.shapes(island, c, cancelled);
        },
        // Rescaled (adjust_scale): a shape for each pair, held only while a
        // match holds it.
        [](IslandT const& island, PackConditionsScanWidthT const& c, std::function<bool()> const* cancelled)
        { return UnrotatedShapeCacheT::listOf(island, c, cancelled); });
    MatchGatherT<MotionMatchT> gather;
    forEachSimilarPair(
        own, asTheyLie, other, true,
        [&](SimilarPairT const& pair)
        {
            gather.add(MotionMatchT{ownIslands.m_NumberAt[pair.m_Island], otherIslands.m_NumberAt[pair.m_Other],
                                    pair.m_Distance, translationOf(pair.m_Transform)});
        },
        cancelled);
    return gather.byOwn(ownIslands.m_Islands.size(), cancelled);
}

} // namespace

TrackerResultT findTrackers(IslandSetT const& set, SimilarityParamsT const& params, IslandSetT const& other,
                            std::function<bool()> const* cancelled)
{
    if (&set == &other)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    // The islands of the moment: the sets may change while the search runs.
    IslandSetHandleT const own = IslandSetT::create(set.snapshot());
    IslandSetHandleT const theirs = IslandSetT::create(other.snapshot());
    DistinctIslandsT const ownIslands(*own);
    DistinctIslandsT const otherIslands(*theirs);
    CancelPollT poll(cancelled);

    MatchesByOwnT<MotionMatchT> const map1 =
        matchAsTheyLie(*own, ownIslands, params, *theirs, otherIslands, cancelled);

    MotionClustersT clustering;
    std::vector<std::uint32_t> pointOf;
    resizeAsking(pointOf, map1.m_Matches.size(), poll);
    for (std::size_t m = 0; m < map1.m_Matches.size(); ++m)
    {
        poll.step();
        pointOf[m] = clustering.add(map1.m_Matches[m].m_Translation);
    }
    std::vector<MotionClustersT::ClusterT> const& clusters = clustering.clusters();
    std::vector<std::uint32_t> order(clusters.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&clusters](std::uint32_t a, std::uint32_t b)
                     { return clusters[a].m_Count > clusters[b].m_Count; });

    std::size_t const islandCount = own->size();
    float const dominantLimit = static_cast<float>(islandCount) * kDominantShare;
    std::vector<DominantT> dominants;
    while (dominants.size() < order.size() &&
           static_cast<float>(clusters[order[dominants.size()]].m_Count) > dominantLimit)
    {
        std::uint32_t const c = order[dominants.size()];
        dominants.emplace_back().m_Mean = clusters[c].mean();
    }

    TrackerResultT result;
    TrackerPairingT pairing(result, ownIslands, otherIslands);
    std::vector<std::uint32_t> rankOf(order.size());
    for (std::uint32_t r = 0; r < order.size(); ++r)
        rankOf[order[r]] = r;
    // Lists by rank: the dominant clusters' first, the minor ones after.
    MatchListsT const lists = clusterLists(clustering, rankOf, pointOf, poll);
    std::vector<std::uint32_t>().swap(pointOf);
    FreeMatchWalkerT<MotionMatchT> walker(map1, lists, pairing.untracked(), poll);
    bool allTracked = false;

    // First pass: along each dominant motion.
    for (std::uint32_t d = 0; d < dominants.size() && !allTracked; ++d)
    {
        DominantT& dominant = dominants[d];
        dominant.m_Started = true;
        Matrix3x3T const undo = translationBy(-dominant.m_Mean);
        Matrix3x3T const motion = translationBy(dominant.m_Mean);
        walker.walk(d, poll,
                    [&](std::uint32_t m)
                    {
                        MotionMatchT const& match = map1.m_Matches[m];
                        pairing.record(d, dominant, match.m_Own, undo, motion, match.m_Other);
                    });
        allTracked = pairing.untrackedCount() == 0;
    }

    // Second pass: islands a dominant motion left, along the minor motions.
    // Once every tracker is taken nothing more can pair.
    for (std::uint32_t d = 0; d < dominants.size() && !allTracked && pairing.untrackedCount() > 0; ++d)
    {
        DominantT& dominant = dominants[d];
        if (dominant.m_Paired.size() == islandCount)
            continue;
        pairing.markPaired(d, dominant);
        Matrix3x3T const undo = translationBy(-dominant.m_Mean);
        // Minor clusters in order, those without a free tracker skipped.
        auto const minors = static_cast<std::uint32_t>(order.size());
        for (std::uint32_t r = walker.firstLiveList(static_cast<std::uint32_t>(dominants.size())); r < minors;
             r = walker.firstLiveList(r + 1))
        {
            poll.step();
            std::uint32_t const minor = order[r];
            std::optional<Matrix3x3T> motion;
            walker.walk(r, poll,
                        [&](std::uint32_t m)
                        {
                            MotionMatchT const& match = map1.m_Matches[m];
                            if (pairing.isPaired(d, match.m_Own))
                                return;
                            if (!motion)
                                motion = translationBy(clusters[minor].mean());
                            pairing.record(d, dominant, match.m_Own, undo, *motion, match.m_Other);
                        });
        }
    }

    // Third pass: by free similarity (rotations and mirroring) among the
    // trackers still unclaimed; searched once, for the first cluster that
    // needs it.
    if (!allTracked && pairing.untrackedCount() > 0)
    {
        std::optional<MatchesByOwnT<FreeMatchT>> map2;
        MatchListsT all;
        std::optional<FreeMatchWalkerT<FreeMatchT>> freeWalker;
        for (std::uint32_t d = 0; d < dominants.size(); ++d)
        {
            DominantT& dominant = dominants[d];
            if (dominant.m_Paired.size() == islandCount)
                continue;
            if (!map2)
            {
                IslandHandlesT rest;
                std::vector<std::uint32_t> restNumbers;
                for (std::uint32_t o = 0; o < otherIslands.m_Islands.size(); ++o)
                    if (pairing.untracked()[o] != 0)
                    {
                        rest.push_back(otherIslands.m_Islands[o]);
                        restNumbers.push_back(o);
                    }
                IslandSetHandleT const restSet = IslandSetT::create(std::move(rest));
                MatchGatherT<FreeMatchT> gather;
                forEachSimilarPair(
                    *own, SimilarityHandlerT(params), *restSet, true,
                    [&](SimilarPairT const& pair)
                    {
                        gather.add(FreeMatchT{ownIslands.m_NumberAt[pair.m_Island], restNumbers[pair.m_Other],
                                              pair.m_Distance, pair.m_Transform});
                    },
                    cancelled);
                map2 = gather.byOwn(ownIslands.m_Islands.size(), cancelled);
                // Every match, in match order.
                countAsking(all.m_Entries, map2->m_Matches.size(), 0, poll);
                all.m_Starts = {0, checkedCount(map2->m_Matches.size())};
                freeWalker.emplace(*map2, all, pairing.untracked(), poll);
            }
            if (pairing.untrackedCount() == 0)
                break;
            pairing.markPaired(d, dominant);
            Matrix3x3T const undo = translationBy(-dominant.m_Mean);
            freeWalker->walk(0, poll,
                             [&](std::uint32_t m)
                             {
                                 FreeMatchT const& match = map2->m_Matches[m];
                                 if (!pairing.isPaired(d, match.m_Own))
                                     pairing.record(d, dominant, match.m_Own, undo, match.m_Transform,
                                                    match.m_Other);
                             });
        }
    }

    // Islands of this set some started, incomplete dominant motion left
    // unpaired.
    std::vector<std::uint32_t> pairedUnder(ownIslands.m_Islands.size(), 0);
    std::uint32_t incomplete = 0;
    for (DominantT const& dominant : dominants)
    {
        if (!dominant.m_Started || dominant.m_Paired.size() == islandCount)
            continue;
        ++incomplete;
        for (std::uint32_t const o : dominant.m_Paired)
            ++pairedUnder[o];
    }
    IslandHandlesT untrackedOwn;
    if (incomplete > 0)
        for (std::uint32_t o = 0; o < ownIslands.m_Islands.size(); ++o)
            if (pairedUnder[o] < incomplete)
                untrackedOwn.push_back(ownIslands.m_Islands[o]);
    IslandHandlesT untrackedOther;
    for (std::uint32_t o = 0; o < otherIslands.m_Islands.size(); ++o)
        if (pairing.untracked()[o] != 0)
            untrackedOther.push_back(otherIslands.m_Islands[o]);
    result.m_UntrackedOwn = IslandSetT::create(std::move(untrackedOwn));
    result.m_UntrackedOther = IslandSetT::create(std::move(untrackedOther));
    return result;
}

} // namespace tgrx_core
