// The tracker search in four steps, each in time near-linear in the matches
// of the first comparison (M below; every pair of alike islands is one) and
// each asking the cancel at least every kCancelStride steps:
//
// 1. The first comparison hands its matches to per-thread blocks of compact
//    records (the translation, not the whole match); they are laid out by
//    island of this set with a counting sort (the blocks freed as they are
//    copied), then each island's matches sorted by distance and tracker. In
//    border mode it compares classes of islands with equal rasters, once
//    per pair of classes (matchByClasses).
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
#include "foundation/scanline_array.hpp"
#include "island/island.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "island/shape_keys.hpp"
#include "island/similarity_params.hpp"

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

// A match of the first comparison as the passes read it.
struct MatchPairT
{
    std::uint32_t m_Own = 0;
    std::uint32_t m_Other = 0;
};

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

// The order of one island's matches: nearest first, then by the other
// island's number. The class matches are merged into the single ones by it.
struct NearestFirstT
{
    template <typename A, typename B> bool operator()(A const& a, B const& b) const
    {
        return a.m_Distance != b.m_Distance ? a.m_Distance < b.m_Distance : a.m_Other < b.m_Other;
    }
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
                                      NearestFirstT());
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

    // poll is asked while the table of points grows.
    explicit MotionClustersT(CancelPollT const& poll) : m_Poll(poll) {}

    // Adds one translation; returns the number of its point, kNone for none.
    std::uint32_t add(PointT const& t)
    {
        if (!std::isfinite(t.m_X) || !std::isfinite(t.m_Y))
        {
            joinCluster(newCluster(), t);
            return kNone;
        }
        std::uint32_t& slot = pointSlot(t);
        if (slot == kNone)
        {
            slot = checkedCount(m_Points.size());
            m_Points.push_back(PointInfoT{t, kNone, false, nullptr});
        }
        std::uint32_t const point = slot;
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

    // The slot of t's point, or the free slot where it goes; the table grows
    // first when a new point would fill it beyond half.
    std::uint32_t& pointSlot(PointT const& t)
    {
        if ((m_Points.size() + 1) * 2 > m_PointSlots.size())
        {
            std::vector<std::uint32_t> slots(std::max<std::size_t>(64, m_PointSlots.size() * 2), kNone);
            m_PointSlots.swap(slots);
            for (std::uint32_t p = 0; p < m_Points.size(); ++p)
            {
                if (p % kFillStep == 0)
                    m_Poll.now();
                *findSlot(m_Points[p].m_Point) = p;
            }
        }
        return *findSlot(t);
    }
    std::uint32_t* findSlot(PointT const& t)
    {
        // The hash's high bits after a multiplication spread it over the
        // table whatever bits it varies in.
        std::size_t const mask = m_PointSlots.size() - 1;
        std::size_t at = (PointHashT()(t) * 0x9E3779B97F4A7C15ull) >> 20 & mask;
        while (m_PointSlots[at] != kNone && !(m_Points[m_PointSlots[at]].m_Point == t))
            at = (at + 1) & mask;
        return &m_PointSlots[at];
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

    CancelPollT const& m_Poll;
    std::vector<ClusterT> m_Clusters;
    std::vector<PointInfoT> m_Points;
    // The points by translation: an open-addressing table of point numbers
    // (kNone for a free slot), at most half full. Matches come by the
    // million and their translations are mostly new, so a lookup costs the
    // slot and the point, not a bucket, a node and the point.
    std::vector<std::uint32_t> m_PointSlots;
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

// The handler of the first comparison: the islands as they lie, matched by
// shape (border mode) or by vertices alone, their shapes from cache.
SimilarityHandlerT asTheyLieHandler(SimilarityParamsT const& params, UnrotatedShapeCacheT& unrotated)
{
    SimilarityHandlerT handler(params);
    handler.setShapeDistanceDisabled(true);
    handler.setOrientationFunction(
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
    return handler;
}

// ---- the first comparison by classes of alike islands ------------------------
//
// In border mode two islands compare by their rasters alone: rows, row
// count, width and row height are all the raster distance and the candidate
// bounds read. Islands with equal rasters form a class, and one comparison
// of two classes' first islands stands for every pair of their islands; only
// the translation differs from pair to pair, and it is taken from the pair's
// own shapes as the comparison would. A class of k islands against a class
// of k' then costs one comparison instead of k x k'.
//
// With adjust_scale a pair is compared a second time at a scale of its own
// unless the ratio of their aligned boxes' areas leaves the scale within the
// rescale tolerance. Classes are split into bands of near areas; where that
// holds for every pair of two bands (their extreme areas show it: the scale
// grows with the one area and falls with the other) the bands compare as
// classes; the pairs of other bands are compared one by one, each island of
// this set against a tracker in order of its area, so that equal areas
// follow each other and reuse the tracker's rescaled shape. The matches of
// classes and of single pairs are merged into one list per island of this
// set, in the order the plain search gives.

bool sameRaster(ScanlineArrayT const& a, ScanlineArrayT const& b)
{
    return a.rowHeight() == b.rowHeight() && a.rowCount() == b.rowCount() &&
           a.widthUnits() == b.widthUnits() && a.rows() == b.rows();
}

std::size_t rasterHash(ScanlineArrayT const& raster)
{
    std::size_t seed = std::hash<float>()(raster.rowHeight());
    hashCombine(seed, static_cast<std::size_t>(raster.rowCount()));
    hashCombine(seed, static_cast<std::size_t>(raster.widthUnits()));
    for (ScanlineRowT const& row : raster.rows())
    {
        hashCombine(seed, row.m_End);
        for (std::uint32_t const run : row.m_Runs)
            hashCombine(seed, run);
    }
    return seed;
}

// The relative width of a band of areas within a class (with adjust_scale):
// a small part of the area ratio the rescale tolerance allows (2e-5).
constexpr double kAreaBand = 2e-7;

// The islands of one side (by distinct number) in classes of equal rasters,
// each class's islands in ascending number, the classes in the order of
// their first island; with adjust_scale each class is split further by area.
struct RasterClassesT
{
    std::vector<std::shared_ptr<OrientationT const>> m_Shapes; // per island, its unrotated shape
    std::vector<std::uint32_t> m_Multiplicity;                 // per island, its positions in the set
    std::vector<std::uint32_t> m_ClassOf;                      // per island
    std::vector<std::vector<std::uint32_t>> m_Members;
    // With adjust_scale: per island its aligned box's area, per class the
    // least and the largest of them, and the members by area (then number).
    std::vector<double> m_Areas;
    std::vector<double> m_MinArea;
    std::vector<double> m_MaxArea;
    std::vector<std::vector<std::uint32_t>> m_ByArea;

    RasterClassesT(DistinctIslandsT const& islands, SimilarityHandlerT const& handler, bool areas,
                   CancelPollT& poll)
    {
        std::size_t const n = islands.m_Islands.size();
        m_Shapes.reserve(n);
        for (PyWrapperT<IslandT> const& island : islands.m_Islands)
        {
            poll.step();
            OrientationContainerT const& list = handler.orientations(*island);
            m_Shapes.push_back(list.m_Owned.size() == 1 && list.size() == 1 ? list.m_Owned.front() : nullptr);
        }
        m_Multiplicity.assign(n, 0);
        for (std::uint32_t const number : islands.m_NumberAt)
            ++m_Multiplicity[number];
        m_ClassOf.assign(n, kNone);
        std::unordered_map<std::size_t, std::vector<std::uint32_t>> byHash;
        for (std::uint32_t i = 0; i < n; ++i)
        {
            poll.step();
            if (m_Shapes[i] == nullptr)
                continue;
            ScanlineArrayT const& raster = m_Shapes[i]->getScanlines();
            std::vector<std::uint32_t>& classes = byHash[rasterHash(raster)];
            std::uint32_t found = kNone;
            for (std::uint32_t const c : classes)
                if (sameRaster(m_Shapes[m_Members[c].front()]->getScanlines(), raster))
                {
                    found = c;
                    break;
                }
            if (found == kNone)
            {
                found = checkedCount(m_Members.size());
                m_Members.emplace_back();
                classes.push_back(found);
            }
            m_Members[found].push_back(i);
            m_ClassOf[i] = found;
        }
        if (!areas)
            return;
        m_Areas.resize(n);
        for (std::uint32_t i = 0; i < n; ++i)
        {
            poll.step();
            m_Areas[i] = islands.m_Islands[i]->getAlignedBbox().area();
        }
        // Each class split into bands of near areas, so that two bands
        // whose areas lie within the rescale tolerance of each other are
        // compared as classes even where their classes' extremes are not.
        // Areas that are not positive and finite form a band of their own,
        // whose pairs are compared one by one.
        std::vector<std::vector<std::uint32_t>> classes;
        classes.swap(m_Members);
        std::vector<std::uint32_t> usable;
        std::vector<std::uint32_t> unusable;
        auto const addBand = [this](auto first, auto last, double minArea, double maxArea)
        {
            auto const band = checkedCount(m_Members.size());
            m_Members.emplace_back(first, last);
            m_ByArea.emplace_back(first, last);
            std::sort(m_Members.back().begin(), m_Members.back().end());
            for (auto it = first; it != last; ++it)
                m_ClassOf[*it] = band;
            m_MinArea.push_back(minArea);
            m_MaxArea.push_back(maxArea);
        };
        for (std::vector<std::uint32_t> const& members : classes)
        {
            poll.step();
            usable.clear();
            unusable.clear();
            for (std::uint32_t const i : members)
                (m_Areas[i] > 0.0 && std::isfinite(m_Areas[i]) ? usable : unusable).push_back(i);
            std::stable_sort(usable.begin(), usable.end(),
                             [this](std::uint32_t a, std::uint32_t b) { return m_Areas[a] < m_Areas[b]; });
            for (auto first = usable.begin(); first != usable.end();)
            {
                double const limit = m_Areas[*first] * (1.0 + kAreaBand);
                auto last = first;
                while (last != usable.end() && m_Areas[*last] <= limit)
                    ++last;
                addBand(first, last, m_Areas[*first], m_Areas[*(last - 1)]);
                first = last;
            }
            if (!unusable.empty())
                addBand(unusable.begin(), unusable.end(), std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::quiet_NaN());
        }
    }

    // Whether every island has its one unrotated shape (else the classes
    // are not used).
    bool complete() const { return std::find(m_Shapes.begin(), m_Shapes.end(), nullptr) == m_Shapes.end(); }
};

// Whether no pair of an island of class own (areas ownMin..ownMax) and one of
// class other is compared rescaled: the scale sqrt(a / b) of every pair lies
// within the rescale tolerance of 1. Areas that are not positive and finite
// answer false (the pairs are compared one by one).
bool uniformScale(double ownMin, double ownMax, double otherMin, double otherMax)
{
    for (double const area : {ownMin, ownMax, otherMin, otherMax})
        if (!(area > 0.0) || !std::isfinite(area))
            return false;
    for (double const s : {std::sqrt(ownMin / otherMax), std::sqrt(ownMax / otherMin)})
        if (!rescaleUsable(s) || rescaleNeeded(s))
            return false;
    return true;
}

// The matches of the first comparison laid out by island of this set, and
// their translations: as the search gave them, or, for matches of classes
// (made of the unrotated shapes alone), taken from the pair's shapes as the
// comparison takes them, so that such a match costs 8 bytes rather than 32.
struct FirstMatchesT
{
    // The pairs; while m_Records holds the matches, only its starts.
    MatchesByOwnT<MatchPairT> m_ByOwn;
    // A search's matches as it gave them, translations and all, until the
    // clustering has read them: their pairs are taken out only then, so that
    // the two never lie in memory beside each other.
    std::vector<MotionMatchT> m_Records;
    // Those of the matches at m_KeptAt (ascending); the others' are worked
    // out again from the shapes.
    std::vector<PointT> m_Translations;
    std::vector<std::uint32_t> m_KeptAt;
    std::vector<std::shared_ptr<OrientationT const>> m_OwnShapes;
    std::vector<std::shared_ptr<OrientationT const>> m_OtherShapes;
    std::size_t m_NextKept = 0;

    std::size_t count() const { return m_Records.empty() ? m_ByOwn.m_Matches.size() : m_Records.size(); }
    // Match m's translation; asked for m = 0, 1, 2, ... in turn.
    PointT nextTranslation(std::size_t m)
    {
        if (!m_Records.empty())
            return m_Records[m].m_Translation;
        if (m_NextKept < m_KeptAt.size() && m_KeptAt[m_NextKept] == m)
            return m_Translations[m_NextKept++];
        MatchPairT const& pair = m_ByOwn.m_Matches[m];
        return translationOf(
            OrientationT::relativeTransform(*m_OtherShapes[pair.m_Other], *m_OwnShapes[pair.m_Own]));
    }
    // Frees what the clustering alone reads, the records' pairs kept.
    void dropTranslations(CancelPollT const& poll)
    {
        if (!m_Records.empty())
        {
            m_ByOwn.m_Matches.reserve(m_Records.size());
            for (std::size_t m = 0; m < m_Records.size(); ++m)
            {
                if (m % kFillStep == 0)
                    poll.now();
                m_ByOwn.m_Matches.push_back({m_Records[m].m_Own, m_Records[m].m_Other});
            }
            std::vector<MotionMatchT>().swap(m_Records);
        }
        std::vector<PointT>().swap(m_Translations);
        std::vector<std::uint32_t>().swap(m_KeptAt);
        std::vector<std::shared_ptr<OrientationT const>>().swap(m_OwnShapes);
        std::vector<std::shared_ptr<OrientationT const>>().swap(m_OtherShapes);
    }
};

// The matches a search gave, kept as they are until the clustering.
FirstMatchesT keptMatches(MatchesByOwnT<MotionMatchT>&& matches)
{
    FirstMatchesT out;
    out.m_ByOwn.m_Starts = std::move(matches.m_Starts);
    out.m_Records = std::move(matches.m_Matches);
    return out;
}

// A match of two classes: every pair of their islands matches at m_Distance.
struct ClassMatchT
{
    std::uint32_t m_Own = 0;
    std::uint32_t m_Other = 0;
    double m_Distance = 0.0;
};

// The matches of matching classes, every pair of their islands, written in
// place, merged with the matches of single pairs (single, each island's by
// distance and tracker): each island of this set has the matches of its
// class, the same list for every island of the class (by distance, then
// tracker, each tracker as often as it is listed), as often as the island
// is listed, and its single ones among them in the same order.
FirstMatchesT matchesOfClasses(RasterClassesT&& ownClasses, RasterClassesT&& otherClasses,
                               std::vector<ClassMatchT>& classMatches, MatchesByOwnT<MotionMatchT>&& single,
                               std::function<bool()> const* cancelled)
{
    struct EntryT
    {
        double m_Distance;
        std::uint32_t m_Other;
        bool operator<(EntryT const& b) const { return NearestFirstT()(*this, b); }
    };
    CancelPollT poll(cancelled);
    std::sort(classMatches.begin(), classMatches.end(),
              [](ClassMatchT const& a, ClassMatchT const& b) { return a.m_Own < b.m_Own; });
    std::vector<std::vector<EntryT>> entriesOf(ownClasses.m_Members.size());
    for (std::size_t first = 0; first < classMatches.size();)
    {
        std::uint32_t const c = classMatches[first].m_Own;
        std::vector<EntryT>& entries = entriesOf[c];
        std::size_t end = first;
        for (; end < classMatches.size() && classMatches[end].m_Own == c; ++end)
            for (std::uint32_t const o : otherClasses.m_Members[classMatches[end].m_Other])
                for (std::uint32_t k = 0; k < otherClasses.m_Multiplicity[o]; ++k)
                {
                    poll.step();
                    entries.push_back({classMatches[end].m_Distance, o});
                }
        std::sort(entries.begin(), entries.end());
        first = end;
    }

    FirstMatchesT out;
    std::size_t const owns = ownClasses.m_ClassOf.size();
    MatchesByOwnT<MatchPairT>& byOwn = out.m_ByOwn;
    byOwn.m_Starts.assign(owns + 1, 0);
    std::size_t total = 0;
    for (std::size_t s = 0; s < owns; ++s)
    {
        total += entriesOf[ownClasses.m_ClassOf[s]].size() * ownClasses.m_Multiplicity[s] +
                 (single.m_Starts[s + 1] - single.m_Starts[s]);
        byOwn.m_Starts[s + 1] = checkedCount(total);
    }
    resizeAsking(byOwn.m_Matches, total, poll);
    resizeAsking(out.m_KeptAt, single.m_Matches.size(), poll);
    resizeAsking(out.m_Translations, single.m_Matches.size(), poll);
    parallelFor(tbb::blocked_range<std::size_t>(0, owns),
                [&](tbb::blocked_range<std::size_t> const& range)
                {
                    CancelPollT local(cancelled);
                    local.now();
                    for (std::size_t s = range.begin(); s != range.end(); ++s)
                    {
                        auto const own = static_cast<std::uint32_t>(s);
                        std::uint32_t at = byOwn.m_Starts[s];
                        std::uint32_t kept = single.m_Starts[s];
                        std::uint32_t const keptEnd = single.m_Starts[s + 1];
                        std::vector<EntryT> const& entries = entriesOf[ownClasses.m_ClassOf[s]];
                        std::size_t e = 0;
                        while (e < entries.size() || kept < keptEnd)
                        {
                            local.step();
                            if (kept < keptEnd &&
                                (e == entries.size() || EntryT{single.m_Matches[kept].m_Distance,
                                                               single.m_Matches[kept].m_Other} < entries[e]))
                            {
                                out.m_KeptAt[kept] = at;
                                out.m_Translations[kept] = single.m_Matches[kept].m_Translation;
                                byOwn.m_Matches[at++] = MatchPairT{own, single.m_Matches[kept].m_Other};
                                ++kept;
                                continue;
                            }
                            for (std::uint32_t k = 0; k < ownClasses.m_Multiplicity[s]; ++k)
                                byOwn.m_Matches[at++] = MatchPairT{own, entries[e].m_Other};
                            ++e;
                        }
                    }
                });
    out.m_OwnShapes = std::move(ownClasses.m_Shapes);
    out.m_OtherShapes = std::move(otherClasses.m_Shapes);
    return out;
}

// Every pair of own and other that the handler finds similar, each compared
// on its own: the plain search.
FirstMatchesT everySimilarPair(IslandSetT const& own, DistinctIslandsT const& ownIslands,
                               SimilarityHandlerT const& handler, IslandSetT const& other,
                               DistinctIslandsT const& otherIslands, std::function<bool()> const* cancelled)
{
    MatchGatherT<MotionMatchT> gather;
    forEachSimilarPair(
        own, handler, other, true,
        [&](SimilarPairT const& pair)
        {
            gather.add(MotionMatchT{ownIslands.m_NumberAt[pair.m_Island], otherIslands.m_NumberAt[pair.m_Other],
                                    pair.m_Distance, translationOf(pair.m_Transform)});
        },
        cancelled);
    return keptMatches(gather.byOwn(ownIslands.m_Islands.size(), cancelled));
}

FirstMatchesT matchByClasses(IslandSetT const& own, DistinctIslandsT const& ownIslands,
                             SimilarityParamsT const& params, IslandSetT const& other,
                             DistinctIslandsT const& otherIslands, UnrotatedShapeCacheT& unrotated,
                             std::function<bool()> const* cancelled)
{
    MatchGatherT<MotionMatchT> gather;
    SimilarityHandlerT const asTheyLie = asTheyLieHandler(params, unrotated);
    {
        // Every island's shape, and the errors of all islands, as the plain
        // search would give them.
        IslandSetHandleT const both = own.cloneUnlocked();
        both->appendSetUnlocked(other);
        asTheyLie.preValidateIslands(*both, cancelled);
    }
    CancelPollT poll(cancelled);
    bool const adjust = params.getAdjustScale();
    RasterClassesT ownClasses(ownIslands, asTheyLie, adjust, poll);
    RasterClassesT otherClasses(otherIslands, asTheyLie, adjust, poll);
    if (!ownClasses.complete() || !otherClasses.complete())
    {
        return everySimilarPair(own, ownIslands, asTheyLie, other, otherIslands, cancelled);
    }

    // The classes' first islands compared as they lie, unrescaled: what every
    // pair of two classes gives where no pair is rescaled.
    SimilarityParamsT unscaled = params;
    unscaled.setAdjustScale(false);
    IslandHandlesT ownFirsts;
    for (std::vector<std::uint32_t> const& members : ownClasses.m_Members)
        ownFirsts.push_back(ownIslands.m_Islands[members.front()]);
    IslandHandlesT otherFirsts;
    for (std::vector<std::uint32_t> const& members : otherClasses.m_Members)
        otherFirsts.push_back(otherIslands.m_Islands[members.front()]);
    std::mutex matchesMutex;
    std::vector<ClassMatchT> classMatches;
    forEachSimilarPair(
        *IslandSetT::create(std::move(ownFirsts)), asTheyLieHandler(unscaled, unrotated),
        *IslandSetT::create(std::move(otherFirsts)), true,
        [&](SimilarPairT const& pair)
        {
            ClassMatchT const match{static_cast<std::uint32_t>(pair.m_Island),
                                    static_cast<std::uint32_t>(pair.m_Other), pair.m_Distance};
            std::lock_guard<std::mutex> const held(matchesMutex);
            classMatches.push_back(match);
        },
        cancelled);
    // Whether some pair of classes is compared pair by pair (rescaled).
    bool rescaled = false;
    for (std::size_t c = 0; adjust && c < ownClasses.m_Members.size() && !rescaled; ++c)
        for (std::size_t c2 = 0; c2 < otherClasses.m_Members.size() && !rescaled; ++c2)
        {
            poll.step();
            rescaled = !uniformScale(ownClasses.m_MinArea[c], ownClasses.m_MaxArea[c],
                                     otherClasses.m_MinArea[c2], otherClasses.m_MaxArea[c2]);
        }
    std::size_t const owns = ownIslands.m_Islands.size();
    if (!rescaled)
    {
        MatchesByOwnT<MotionMatchT> none;
        none.m_Starts.assign(owns + 1, 0);
        return matchesOfClasses(std::move(ownClasses), std::move(otherClasses), classMatches, std::move(none),
                                cancelled);
    }
    std::erase_if(classMatches,
                  [&](ClassMatchT const& m)
                  {
                      return !uniformScale(ownClasses.m_MinArea[m.m_Own], ownClasses.m_MaxArea[m.m_Own],
                                           otherClasses.m_MinArea[m.m_Other],
                                           otherClasses.m_MaxArea[m.m_Other]);
                  });

    // The pairs of classes some of whose pairs are rescaled, one by one.
    std::size_t const otherCount = otherIslands.m_Islands.size();
    parallelFor(
        tbb::blocked_range<std::size_t>(0, otherCount, 1),
        [&](tbb::blocked_range<std::size_t> const& range)
        {
            CancelPollT local(cancelled);
            // The tracker's shapes at the scale compared last, held until a
            // pair needs another: one list per task at most.
            struct HeldT
            {
                IslandT const* m_pIsland = nullptr;
                PackConditionsScanWidthT m_Conditions;
                OrientationContainerHandleT m_List;
            } held;
            SimilarityHandlerT checker(asTheyLie);
            checker.setOrientationFunction(
                [&unrotated](IslandT const& island, PackConditionsScanWidthT const& c,
                             std::function<bool()> const* cancelled) -> OrientationContainerT const&
                { return unrotated.shapes(island, c, cancelled); },
                [&held](
                    IslandT const& island, PackConditionsScanWidthT const& c,
                    std::function<bool()> const* cancelled) -> std::shared_ptr<OrientationContainerT const>
                {
                    if (held.m_pIsland != &island || !(held.m_Conditions == c))
                    {
                        held.m_List.reset();
                        held.m_List = UnrotatedShapeCacheT::listOf(island, c, cancelled);
                        held.m_pIsland = &island;
                        held.m_Conditions = c;
                    }
                    return held.m_List;
                });
            for (std::size_t o = range.begin(); o != range.end(); ++o)
            {
                IslandT const& tracker = *otherIslands.m_Islands[o];
                OrientationContainerT const& trackerShapes = checker.orientations(tracker);
                std::uint32_t const otherClass = otherClasses.m_ClassOf[o];
                for (std::size_t c = 0; c < ownClasses.m_Members.size(); ++c)
                {
                    local.step();
                    if (uniformScale(ownClasses.m_MinArea[c], ownClasses.m_MaxArea[c],
                                     otherClasses.m_MinArea[otherClass], otherClasses.m_MaxArea[otherClass]))
                        continue;
                    for (std::uint32_t const s : ownClasses.m_ByArea[c])
                    {
                        local.now();
                        IslandT const& island = *ownIslands.m_Islands[s];
                        checker.resetMatch();
                        checker.check(island, checker.orientations(island), tracker, trackerShapes, nullptr,
                                      cancelled);
                        if (!checker.hasMatch())
                            continue;
                        SimilarityCheckResultT const found = checker.matchCopy();
                        PointT const t = translationOf(OrientationT::relativeTransform(
                            *found.m_Second->m_pShape, *found.m_First->m_pShape));
                        std::uint32_t const times = checkedCount(
                            std::size_t(ownClasses.m_Multiplicity[s]) * otherClasses.m_Multiplicity[o]);
                        for (std::uint32_t k = 0; k < times; ++k)
                            gather.add(MotionMatchT{s, static_cast<std::uint32_t>(o), found.m_Distance, t});
                    }
                }
            }
            held.m_List.reset();
        });
    return matchesOfClasses(std::move(ownClasses), std::move(otherClasses), classMatches,
                            gather.byOwn(owns, cancelled), cancelled);
}

// The first comparison: the islands as they lie, matched by shape (border
// mode) or by vertices alone.
FirstMatchesT matchAsTheyLie(IslandSetT const& own, DistinctIslandsT const& ownIslands,
                             SimilarityParamsT const& params, IslandSetT const& other,
                             DistinctIslandsT const& otherIslands, std::function<bool()> const* cancelled)
{
    UnrotatedShapeCacheT unrotated;
    // Stretched shapes depend on the pair, vertex matching on the vertices:
    // there classes of equal rasters tell nothing.
    bool const byClasses = params.getMode() == TGRX_SIMILARITY_MODE::BORDER_SHAPE &&
                           !(params.getAdjustScale() && params.getNonUniformScalingTolerance() > 0.0f);
    if (byClasses && !own.empty() && !other.empty())
        return matchByClasses(own, ownIslands, params, other, otherIslands, unrotated, cancelled);
    return everySimilarPair(own, ownIslands, asTheyLieHandler(params, unrotated), other, otherIslands, cancelled);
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

    FirstMatchesT first = matchAsTheyLie(*own, ownIslands, params, *theirs, otherIslands, cancelled);
    MatchesByOwnT<MatchPairT> const& map1 = first.m_ByOwn;

    MotionClustersT clustering(poll);
    std::vector<std::uint32_t> pointOf;
    resizeAsking(pointOf, first.count(), poll);
    for (std::size_t m = 0; m < first.count(); ++m)
    {
        poll.step();
        pointOf[m] = clustering.add(first.nextTranslation(m));
    }
    first.dropTranslations(poll);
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
    FreeMatchWalkerT<MatchPairT> walker(map1, lists, pairing.untracked(), poll);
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
                        MatchPairT const& match = map1.m_Matches[m];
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
                            MatchPairT const& match = map1.m_Matches[m];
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
