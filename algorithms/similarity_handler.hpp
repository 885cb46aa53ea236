#pragma once
// SimilarityHandlerT: the state of one similarity query. It turns the
// script's SimilarityParamsT into the shape conditions under which islands
// are compared, hands out an island's list of shapes (orientation function)
// and the stretched variant of a shape (stretch function), runs the checker
// of the chosen mode and keeps the best match found so far.
//
// Two islands are similar when some pair of their shapes (rotations, and
// mirror images with flipping) lies closer than the threshold in raster
// distance; the vertex-based modes also require every vertex of one island to
// pair with a vertex of the other (similarity_checkers.hpp).
//
// Threads: a check writes its matches into a match record
// (SimilarityMatchRecordT), the handler's own or one the caller gives; a
// record is written only under its mutex, and its distance is mirrored in
// an atomic, so the checkers' pre-filters read it without locking. Checks
// run concurrently on one handler (the group checks of a split, each with a
// record of its own); the handler's functions only read it and rely on the
// islands' own locks for their shape caches. A handler belongs to one query.

#include "foundation/lockable.hpp"
#include "foundation/py_wrapper.hpp"
#include "island/shape_keys.hpp"
#include "island/similarity_params.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tgrx_core
{

class IslandT;
class IslandSetT;
class OrientationT;
class SimilarityCheckerT;
struct OrientationContainerT;

// The distance of an empty match record.
inline constexpr double kNoMatchDistance = std::numeric_limits<double>::infinity();
// A uniform rescale (adjust_scale) whose factor lies this close to 1 is not
// worth a second comparison.
inline constexpr double kSimilarityRescaleTolerance = 1e-5;
// Whether a rescale factor s (the square root of two islands' aligned
// areas' ratio) is usable: finite and positive; and whether the rescaled
// comparison of adjust_scale then runs: s further than
// kSimilarityRescaleTolerance from 1. Pairs compared by class rely on this
// being the one rule.
inline bool rescaleUsable(double s) { return std::isfinite(s) && s > 0.0; }
inline bool rescaleNeeded(double s)
{
    return rescaleUsable(s) && !(std::fabs(s - 1.0) <= kSimilarityRescaleTolerance);
}

// A pair of shapes to compare: positions in the first and the second
// island's shape lists.
struct ShapePairT
{
    std::uint32_t m_First = 0;
    std::uint32_t m_Second = 0;
};

// The shape pairs a check compares, in the order of the two lists (first
// list outer); null: every pair. Pairs left out must be ones the check
// would reject (similarity_candidates.hpp finds such lists).
struct ShapePairsT
{
    ShapePairT const* m_pPairs = nullptr;
    std::size_t m_Count = 0;
};

// One side of a match: the island and the shape of it that matched (owned by
// the island's shape cache, valid while the island lives).
struct SimilarityMatchSideT
{
    PyWrapperT<IslandT> m_Island;
    OrientationT const* m_pShape = nullptr;
    // Holds the shape (it alone) when the island's cache keeps it only while
    // it is held (a shape rescaled or stretched for one comparison).
    std::shared_ptr<OrientationT const> m_pKeep;
};

// A match: its distance, the two sides and, for vertex-based checks with
// correct_vertices, the vertex pairs {vertex of the second island's topology,
// vertex of the first island's}.
struct SimilarityCheckResultT
{
    double m_Distance = kNoMatchDistance;
    std::optional<SimilarityMatchSideT> m_First;
    std::optional<SimilarityMatchSideT> m_Second;
    std::vector<std::pair<std::int32_t, std::int32_t>> m_VertexPairs;

    // Any finite distance, and minus infinity (matches made with the shape
    // distance disabled), is a match; +infinity and NaN are not.
    bool hasMatch() const { return m_Distance <= std::numeric_limits<double>::max(); }
    // Empty again; the pairs keep their storage.
    void reset();
};

// The best match offered so far. Thread-safe: matches are offered under its
// mutex, and its distance is mirrored in an atomic for pre-filters that read
// it without locking. Of matches at equal distances the first offered stays.
class SimilarityMatchRecordT
{
public:
    double distance() const { return m_Distance.load(std::memory_order_acquire); }
    bool hasMatch() const { return distance() <= std::numeric_limits<double>::max(); }
    // Empty again.
    void reset();
    SimilarityCheckResultT copy() const;
    // The match, leaving the record empty.
    SimilarityCheckResultT take();
    // Moves candidate into the record when its distance is below the
    // recorded one; returns whether it did.
    bool offer(SimilarityCheckResultT&& candidate);
    // When the match's second shape is one of list's, the match holds that
    // shape (and no other of the list): the list's island keeps the shapes
    // of such a list only while they are held.
    void keepSecond(OrientationContainerT const& list);

private:
    mutable std::mutex m_Mutex; // guards m_Match
    SimilarityCheckResultT m_Match;
    // m_Match's distance, written under m_Mutex.
    std::atomic<double> m_Distance{kNoMatchDistance};
};

// Work counters of a query, for benchmarks and tests that show what the
// cheap tests saved. Counted only when a handler is given one.
struct SimilarityStatsT
{
    std::atomic<std::uint64_t> m_IslandChecks{0};       // SimilarityHandlerT::check calls
    std::atomic<std::uint64_t> m_PrecheckRejections{0}; // vertex count or topology precheck failed
    std::atomic<std::uint64_t> m_BoundRejections{0};    // shape pairs ruled out by their row counts
    std::atomic<std::uint64_t> m_ShapeDistances{0};     // shape distances computed
    std::atomic<std::uint64_t> m_VertexMatchings{0};    // vertex matchings run
};

class SimilarityHandlerT
{
public:
    // The island's shapes for the conditions, owned by the island's shape
    // cache and in a fixed order. The cancel (may be null) is asked while
    // they are built: OpCancelledExceptionT.
    using OrientationFnT = std::function<OrientationContainerT const&(
        IslandT const&, PackConditionsScanWidthT const&, std::function<bool()> const*)>;
    // The same, as a handle to a list the island's cache drops once nobody
    // holds it; the cancel as above.
    using SharedOrientationFnT = std::function<std::shared_ptr<OrientationContainerT const>(
        IslandT const&, PackConditionsScanWidthT const&, std::function<bool()> const*)>;
    // (shape a, shape b, island of b) -> b stretched to a's box, or null; the
    // island's cache keeps it only while it is held.
    using StretchFnT = std::function<std::shared_ptr<OrientationT const>(
        OrientationT const&, OrientationT const&, IslandT const&)>;

    // Keeps a copy of the parameters.
    explicit SimilarityHandlerT(SimilarityParamsT const& params);
    // An empty record; parameters, conditions, the shape-distance
    // switch, both functions and the counters are taken over.
    SimilarityHandlerT(SimilarityHandlerT const& other);
    SimilarityHandlerT& operator=(SimilarityHandlerT const&) = delete;
    ~SimilarityHandlerT();

    SimilarityParamsT const& params() const { return m_Params; }
    // Margin 0, scales 1, no duplicate dropping, row height 1/precision at
    // single precision, flipping as the parameters say.
    PackConditionsScanWidthT const& conditions() const { return m_Conditions; }

    // Disabled: vertex-based checks take every shape pair as a candidate at
    // distance minus infinity instead of measuring it.
    bool isShapeDistanceDisabled() const { return m_ShapeDistanceDisabled; }
    void setShapeDistanceDisabled(bool disabled) { m_ShapeDistanceDisabled = disabled; }

    // Replaces the orientation function. The rescaled comparison of
    // adjust_scale takes its shapes from shared when given: lists made for one
    // comparison, which then live only while a match holds them; else from
    // function, whose lists stay as long as function keeps them.
    void setOrientationFunction(OrientationFnT function, SharedOrientationFnT shared = nullptr);
    OrientationContainerT const& orientations(IslandT const& island, PackConditionsScanWidthT const& c) const
    {
        return m_Orientations(island, c, nullptr);
    }
    // For the handler's own conditions.
    OrientationContainerT const& orientations(IslandT const& island) const;

    // Present only with adjust_scale and a non-uniform scaling tolerance > 0.
    bool hasStretchFunction() const { return static_cast<bool>(m_Stretch); }
    std::shared_ptr<OrientationT const> stretched(OrientationT const& a, OrientationT const& b,
                                                  IslandT const& islandOfB) const
    {
        return m_Stretch(a, b, islandOfB);
    }

    void setStats(SimilarityStatsT* stats) { m_pStats = stats; }
    SimilarityStatsT* stats() const { return m_pStats; }

    // A checker of the mode bound to this handler; null for an unknown mode.
    std::unique_ptr<SimilarityCheckerT> createChecker();

    // Compares island a (shapes oA) with island b (shapes oB); a better match
    // replaces the one in record. With adjust_scale and no stretching
    // allowed, b is compared a second time, rescaled to a's aligned-box area
    // (whatever the first comparison found: the better match stays). pairs
    // (may be null) limits the first comparison to those shape pairs.
    // cancelled (may be null) is asked while b's rescaled shapes are built,
    // which takes seconds for an island of many faces: OpCancelledExceptionT.
    // Shape-cache errors propagate. May run on several threads at once, each
    // with a record of its own.
    void check(IslandT const& a, OrientationContainerT const& oA, IslandT const& b,
               OrientationContainerT const& oB, SimilarityMatchRecordT& record,
               ShapePairsT const* pairs = nullptr, std::function<bool()> const* cancelled = nullptr) const;
    // The same with the handler's own record.
    void check(IslandT const& a, OrientationContainerT const& oA, IslandT const& b,
               OrientationContainerT const& oB, ShapePairsT const* pairs = nullptr,
               std::function<bool()> const* cancelled = nullptr)
    {
        check(a, oA, b, oB, m_Record, pairs, cancelled);
    }

    // Builds every island's shape list in parallel, so that the comparisons
    // find them cached, and returns the set's access lock for the caller to
    // hold while it works on the set. Islands whose shapes cannot be built:
    // InvalidTopologyExtendedErrorT "Topology error" carrying them; any other
    // failure (it wins): std::runtime_error "Error during island
    // pre-validation: out of memory" when an allocation failed, else "Error
    // during island pre-validation: N island(s) failed, the first (of input
    // island I): " and the first failed island's reason, in set order. A
    // cancel (cancelled answering true, asked before each island and while an
    // island's shapes are built) ends it with OpCancelledExceptionT.
    ObjectLockT preValidateIslands(IslandSetT const& set,
                                   std::function<bool()> const* cancelled = nullptr) const;

    // ---- the handler's own match record --------------------------------------
    double matchDistance() const { return m_Record.distance(); }
    bool hasMatch() const { return m_Record.hasMatch(); }
    void resetMatch() { m_Record.reset(); }
    SimilarityCheckResultT matchCopy() const { return m_Record.copy(); }
    bool offerMatch(SimilarityCheckResultT&& candidate) { return m_Record.offer(std::move(candidate)); }

private:
    bool m_ShapeDistanceDisabled = false;
    PackConditionsScanWidthT m_Conditions;
    SimilarityParamsT m_Params;
    SimilarityMatchRecordT m_Record;
    OrientationFnT m_Orientations;
    // For the rescaled comparison; when none, m_Orientations serves there
    // too.
    SharedOrientationFnT m_SharedOrientations;
    StretchFnT m_Stretch;
    // Stateless apart from the handler pointer, so one serves every check.
    std::unique_ptr<SimilarityCheckerT> m_pChecker;
    SimilarityStatsT* m_pStats = nullptr; // not owned
};

// Adds one to a counter when counting is on.
inline void countSimilarityWork(SimilarityStatsT* stats,
                                std::atomic<std::uint64_t> SimilarityStatsT::*counter)
{
    if (stats != nullptr)
        (stats->*counter).fetch_add(1, std::memory_order_relaxed);
}

// The handle of an island taken from the island itself.
PyWrapperT<IslandT> islandHandleOf(IslandT const& island);

} // namespace tgrx_core
