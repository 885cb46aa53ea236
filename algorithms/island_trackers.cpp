#include "algorithms/island_trackers.hpp"

#include "algorithms/similar_islands.hpp"
#include "algorithms/similarity_handler.hpp"
#include "island/island.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "island/shape_keys.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace tgrx_core
{

namespace
{

// Translations closer than this (squared distance) join one motion cluster.
constexpr double kClusterRadiusSq = 1e-06;
// Cells of the clustering grid per UV unit: twice the cluster radius, so that
// any two points closer than the radius lie in neighbouring cells even after
// rounding.
constexpr double kClusterCellsPerUv = 500.0;
// Cell indices are clamped here; points that far out only share cells, the
// distance test still decides.
constexpr double kMaxCellIndex = 4.0e18;
// A motion is dominant when more matches than this share of the islands of
// the set moved along it.
constexpr float kDominantShare = 0.5f;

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

struct PointHashT
{
    std::size_t operator()(PointT const& p) const
    {
        std::size_t seed = hashDouble(p.m_X);
        hashCombine(seed, hashDouble(p.m_Y));
        return seed;
    }
};

using IslandHandleSetT = std::unordered_set<PyWrapperT<IslandT>>;

struct MotionClusterT
{
    std::unordered_set<PointT, PointHashT> m_Points; // distinct translations, exact
    double m_SumX = 0.0;                             // over every translation that joined
    double m_SumY = 0.0;
    std::size_t m_Count = 0;
    std::size_t m_TrackedCount = 0;
    IslandHandleSetT m_Remaining; // islands of this set not yet paired for this motion

    PointT mean() const
    {
        double const reciprocal = 1.0 / static_cast<double>(m_Count);
        return {m_SumX * reciprocal, m_SumY * reciprocal};
    }
};

// Gathers translations into clusters: a translation joins the first cluster,
// in creation order, that holds a point closer than the cluster radius, else
// opens a new one. A grid of the stored points finds the candidates.
class MotionClustererT
{
public:
    void add(PointT const& t)
    {
        std::size_t const index = joinIndex(t);
        if (index == m_Clusters.size())
            m_Clusters.emplace_back();
        MotionClusterT& cluster = m_Clusters[index];
        if (cluster.m_Points.insert(t).second && isFinite(t))
            m_Grid[cellOf(t)].push_back({index, t});
        cluster.m_SumX += t.m_X;
        cluster.m_SumY += t.m_Y;
        ++cluster.m_Count;
    }

    std::vector<MotionClusterT>& clusters() { return m_Clusters; }

private:
    using CellT = std::pair<std::int64_t, std::int64_t>;
    struct CellHashT
    {
        std::size_t operator()(CellT const& c) const
        {
            std::size_t seed = std::hash<std::int64_t>()(c.first);
            hashCombine(seed, std::hash<std::int64_t>()(c.second));
            return seed;
        }
    };
    struct EntryT
    {
        std::size_t m_Cluster;
        PointT m_Point;
    };

    static bool isFinite(PointT const& p) { return std::isfinite(p.m_X) && std::isfinite(p.m_Y); }
    static std::int64_t cellIndex(double v)
    {
        return static_cast<std::int64_t>(
            std::clamp(std::floor(v * kClusterCellsPerUv), -kMaxCellIndex, kMaxCellIndex));
    }
    static CellT cellOf(PointT const& p) { return {cellIndex(p.m_X), cellIndex(p.m_Y)}; }

    // The first cluster with a point near t, or the cluster count for none
    // (a translation that is not finite is near nothing).
    std::size_t joinIndex(PointT const& t) const
    {
        std::size_t best = m_Clusters.size();
        if (!isFinite(t))
            return best;
        CellT const centre = cellOf(t);
        for (std::int64_t dx = -1; dx <= 1; ++dx)
        {
            for (std::int64_t dy = -1; dy <= 1; ++dy)
            {
                auto const it = m_Grid.find({centre.first + dx, centre.second + dy});
                if (it == m_Grid.end())
                    continue;
                for (EntryT const& entry : it->second)
                {
                    double const ex = entry.m_Point.m_X - t.m_X;
                    double const ey = entry.m_Point.m_Y - t.m_Y;
                    if (entry.m_Cluster < best && ex * ex + ey * ey < kClusterRadiusSq)
                        best = entry.m_Cluster;
                }
            }
        }
        return best;
    }

    std::vector<MotionClusterT> m_Clusters;
    std::unordered_map<CellT, std::vector<EntryT>, CellHashT> m_Grid;
};

// The shape source of the first comparison: each island's single shape at
// angle 0, unmirrored, for the conditions' margin, scales and row height.
// Looked up under the cache's mutex; built outside it (the island's own shape
// cache serialises that per island), so workers do not queue behind a build.
class UnrotatedShapeCacheT
{
public:
    OrientationContainerT const& shapes(IslandT const& island, PackConditionsScanWidthT const& c)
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
        OrientationContainerT list;
        list.m_Conditions = c;
        list.m_Orientations.push_back(
            &island.getShape(ShapeBaseKeyT{c.m_Margin, c.m_ScaleX, c.m_ScaleY, c.m_RowHeight}));
        std::lock_guard<std::mutex> const held(m_Mutex);
        auto const it = m_Lists.try_emplace(key, std::move(list)).first;
        m_pLast = &*it;
        return it->second;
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

// The pairing state shared by the three passes.
class TrackerPairingT
{
public:
    TrackerPairingT(TrackerResultT& result, IslandHandleSetT& untracked)
        : m_Result(result), m_Untracked(untracked)
    {
    }

    // The first match of island s whose tracker is still free and, when
    // points is given, whose translation is one of them.
    std::optional<SimilarMatchT> firstFree(SimilarMatchesT const& matches,
                                           std::unordered_set<PointT, PointHashT> const* points) const
    {
        for (auto const& [distance, match] : matches)
        {
            if (!m_Untracked.contains(match.first))
                continue;
            if (points != nullptr && !points->contains(translationOf(match.second)))
                continue;
            return match;
        }
        return std::nullopt;
    }

    void record(MotionClusterT& cluster, PyWrapperT<IslandT> const& island, Matrix3x3T const& undo,
                Matrix3x3T const& motion, PyWrapperT<IslandT> const& tracker)
    {
        ++cluster.m_TrackedCount;
        m_Result.m_Trackers[island].push_back({undo, motion, tracker});
        m_Untracked.erase(tracker);
        cluster.m_Remaining.erase(island);
    }

private:
    TrackerResultT& m_Result;
    IslandHandleSetT& m_Untracked;
};

} // namespace

TrackerResultT findTrackers(IslandSetT const& set, SimilarityParamsT const& params, IslandSetT const& other,
                            std::function<bool()> const* cancelled)
{
    // First comparison: the islands as they lie, matched by shape (border
    // mode) or by vertices alone.
    UnrotatedShapeCacheT unrotated;
    SimilarityHandlerT asTheyLie(params);
    asTheyLie.setShapeDistanceDisabled(true);
    asTheyLie.setOrientationFunction(
        [&unrotated](IslandT const& island, PackConditionsScanWidthT const& c,
                     std::function<bool()> const* cancelled) -> OrientationContainerT const&
        {
            // The union of an island's faces, its long step (seconds for an
            // island of many faces), hears the cancel.
            if (cancelled != nullptr)
            {
                ObjectLockT const held = island.lock();
                island.coverUnlocked(cancelled);
            }
            return unrotated.shapes(island, c);
        });
    SimilarityMapT const map1 = findSimilarMap(set, asTheyLie, other, true, cancelled);

    TrackerResultT result;
    IslandHandleSetT untracked;
    {
        ObjectLockT const held = other.accessLock();
        untracked.insert(other.begin(), other.end());
    }

    MotionClustererT clusterer;
    for (auto const& [island, matches] : map1)
        for (auto const& [distance, match] : matches)
            clusterer.add(translationOf(match.second));
    std::vector<MotionClusterT>& clusters = clusterer.clusters();
    std::stable_sort(clusters.begin(), clusters.end(),
                     [](MotionClusterT const& a, MotionClusterT const& b) { return a.m_Count > b.m_Count; });

    std::size_t const islandCount = set.size();
    float const dominantLimit = static_cast<float>(islandCount) * kDominantShare;
    std::size_t dominantCount = 0;
    while (dominantCount < clusters.size() &&
           static_cast<float>(clusters[dominantCount].m_Count) > dominantLimit)
        ++dominantCount;

    TrackerPairingT pairing(result, untracked);
    bool allTracked = false;

    // First pass: along each dominant motion.
    for (std::size_t c = 0; c < dominantCount && !allTracked; ++c)
    {
        MotionClusterT& cluster = clusters[c];
        cluster.m_TrackedCount = 0;
        {
            ObjectLockT const held = set.accessLock();
            cluster.m_Remaining.insert(set.begin(), set.end());
        }
        PointT const mean = cluster.mean();
        Matrix3x3T const undo = translationBy(-mean);
        Matrix3x3T const motion = translationBy(mean);
        for (auto const& [island, matches] : map1)
        {
            if (std::optional<SimilarMatchT> const match = pairing.firstFree(matches, &cluster.m_Points))
                pairing.record(cluster, island, undo, motion, match->first);
        }
        allTracked = untracked.empty();
    }

    // Second pass: islands a dominant motion left, along the minor motions.
    for (std::size_t c = 0; c < dominantCount && !allTracked; ++c)
    {
        MotionClusterT& cluster = clusters[c];
        if (cluster.m_TrackedCount == islandCount)
            continue;
        Matrix3x3T const undo = translationBy(-cluster.mean());
        for (std::size_t minor = dominantCount; minor < clusters.size(); ++minor)
        {
            Matrix3x3T const motion = translationBy(clusters[minor].mean());
            for (auto const& [island, matches] : map1)
            {
                if (!cluster.m_Remaining.contains(island))
                    continue;
                if (std::optional<SimilarMatchT> const match =
                        pairing.firstFree(matches, &clusters[minor].m_Points))
                    pairing.record(cluster, island, undo, motion, match->first);
            }
        }
    }

    // Third pass: by free similarity (rotations and mirroring) among the
    // trackers still unclaimed; searched once, for the first cluster that
    // needs it.
    if (!allTracked && !untracked.empty())
    {
        std::optional<SimilarityMapT> map2;
        for (std::size_t c = 0; c < dominantCount; ++c)
        {
            MotionClusterT& cluster = clusters[c];
            if (cluster.m_TrackedCount == islandCount)
                continue;
            if (!map2)
            {
                IslandSetHandleT const rest =
                    IslandSetT::create(IslandHandlesT(untracked.begin(), untracked.end()));
                map2 = findSimilarMap(set, SimilarityHandlerT(params), *rest, true, cancelled);
            }
            Matrix3x3T const undo = translationBy(-cluster.mean());
            for (auto const& [island, matches] : *map2)
            {
                if (!cluster.m_Remaining.contains(island))
                    continue;
                if (std::optional<SimilarMatchT> const match = pairing.firstFree(matches, nullptr))
                    pairing.record(cluster, island, undo, match->second, match->first);
            }
        }
    }

    IslandHandleSetT untrackedOwn;
    for (std::size_t c = 0; c < dominantCount; ++c)
        if (clusters[c].m_TrackedCount != islandCount)
            untrackedOwn.insert(clusters[c].m_Remaining.begin(), clusters[c].m_Remaining.end());
    result.m_UntrackedOwn = IslandSetT::create(IslandHandlesT(untrackedOwn.begin(), untrackedOwn.end()));
    result.m_UntrackedOther = IslandSetT::create(IslandHandlesT(untracked.begin(), untracked.end()));
    return result;
}

} // namespace tgrx_core
