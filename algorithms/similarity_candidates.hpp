#pragma once
// Which islands can be similar at all, found from a few numbers per island
// and per shape instead of a comparison of every pair.
//
// A comparison accepts a pair of shapes only when their raster distance D
// lies below the threshold t; D = 2.2 (R - S) / R, S the summed overlap
// ratios of the R rows the two rasters span once centred on each other.
// Without comparing a single row pair, D is bounded from below by:
// - the rows only one raster covers, which add nothing to S;
// - the row lengths (row extents, covered lengths with check_holes) of the
//   rows both cover: a row pair's ratio falls short of 1 by at least its
//   length difference over the pair's hull, which no hull W of the two
//   shapes exceeds; over a band of rows these shortfalls add up to at least
//   the difference of the band's summed lengths over W. The bands' sums
//   come from running sums kept per shape.
// The vertex-based modes also need equal vertex counts (and, for TOPOLOGY,
// equal corner totals and face-size histograms) before any shape counts.
//
// A pair of islands is a candidate when those keys are equal and some pair
// of their shapes has a bound below t, and the check then compares only
// such shape pairs: nothing the full comparison accepts is dropped, so
// every query finds the matches comparing all pairs finds. Islands are
// indexed by their key and by the range of their shapes' row counts, on a
// geometric grid of row classes, so that an island meets only those of a
// similar height; within a pair of islands, shapes are paired by row count
// and summed length before any bound is computed.
//
// Where the shapes compared are not the listed ones (adjust_scale rescales
// or stretches the second island's shapes to the first one's size) or the
// shape distance is disabled, only the keys narrow the candidates. Without
// a positive threshold nothing can match while the distance is measured.
//
// Threads: building the index (add) belongs to one thread; queries only
// read it, each with a candidate list of its own.

#include "algorithms/similarity_handler.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tgrx_core
{

class IslandT;
class ScanlineArrayT;
struct OrientationContainerT;

// What the bounds read of one shape's raster.
struct ShapeSummaryT
{
    std::int32_t m_Rows = 0;     // rows held
    std::int32_t m_RowCount = 0; // rows counted for the height
    float m_RowHeight = 0.0f;
    std::int32_t m_WidthUnits = 0;
    std::int64_t m_MaxEnd = 0;  // the largest row end, units
    std::int64_t m_Lengths = 0; // summed row lengths, units
    // Where the running sums of its row lengths start in the prefix store
    // (m_Rows + 1 of them, from 0).
    std::size_t m_Prefix = 0;
    // Its position in the island's shape list.
    std::uint32_t m_Shape = 0;
};

// The summary of a raster; its running sums of row lengths (row extents, or
// covered lengths when exact) are appended to prefixes.
ShapeSummaryT summaryOf(ScanlineArrayT const& raster, bool exact, std::vector<std::int64_t>& prefixes);

// A value the shape distance of a and b (scanlines only, no stretch
// penalty) never falls below, from their summaries and running sums: the
// rows only one of them covers, and the row lengths in bands of the rows
// both cover. Rounding of the distance's single-precision sums is allowed
// for. Once a coarser bound reaches enough, that one is returned.
double shapeDistanceFloor(ShapeSummaryT const& a, std::int64_t const* prefixA, ShapeSummaryT const& b,
                          std::int64_t const* prefixB,
                          double enough = std::numeric_limits<double>::infinity());

// How the rows of two shapes pair up in their distance (b centred on a, in
// a's rows): b's row r - m_Dr meets a's row r; a's rows [m_Lo, m_Hi) meet
// one of b's (m_Both of them) of the m_Rows the two span. The rest are
// the factors of the bound: the distance per row, what the rows only one
// shape covers add, and the rounding of the row sum.
struct RowAlignmentT
{
    std::int64_t m_Dr = 0;
    std::int64_t m_Lo = 0;
    std::int64_t m_Hi = 0;
    std::int64_t m_Rows = 0;
    std::int64_t m_Both = 0;
    double m_Scale = 0.0;
    double m_Outside = 0.0;
    double m_Rounding = 0.0;
};

// Depends on the two shapes' row counts and row heights only.
RowAlignmentT rowAlignmentOf(ShapeSummaryT const& a, ShapeSummaryT const& b);

// shapeDistanceFloor for shapes whose rows pair up as given.
double alignedDistanceFloor(RowAlignmentT const& alignment, ShapeSummaryT const& a,
                            std::int64_t const* prefixA, ShapeSummaryT const& b, std::int64_t const* prefixB,
                            double enough = std::numeric_limits<double>::infinity());

// An island as the index sees it: its key, and its shapes' summaries with
// their running sums.
struct IslandSignatureT
{
    std::uint64_t m_Key = 0;
    // Sorted by row count, then by summed length.
    std::vector<ShapeSummaryT> m_Shapes;
    std::vector<std::int64_t> m_Prefixes;
    // The shapes of one row count: positions [m_Begin, m_End) in m_Shapes,
    // and the widest one's width or row end, units.
    struct RunT
    {
        std::int32_t m_Rows = 0;
        std::uint32_t m_Begin = 0;
        std::uint32_t m_End = 0;
        std::int64_t m_Reach = 0;
    };
    std::vector<RunT> m_Runs;
    // Every shape's raster counts the rows it holds, all of one height.
    bool m_PlainRows = true;
    float m_RowHeight = 0.0f;
};

// The answer to one query, reused from query to query of one thread: the
// islands that may match, and for each the shape pairs whose bounds allow a
// match (null when the bounds do not apply: every pair then).
class SimilarityCandidateListT
{
public:
    std::size_t size() const { return m_Candidates.size(); }
    bool empty() const { return m_Candidates.empty(); }
    // The number the island was entered with.
    std::size_t index(std::size_t i) const { return m_Candidates[i].m_Index; }
    ShapePairsT const* pairs(std::size_t i) const { return m_WithPairs ? &m_Candidates[i].m_Pairs : nullptr; }

private:
    friend class SimilarityCandidatesT;

    struct CandidateT
    {
        std::size_t m_Index = 0;
        std::size_t m_FirstPair = 0;
        ShapePairsT m_Pairs;
    };

    std::vector<CandidateT> m_Candidates;
    std::vector<ShapePairT> m_Pairs;
    bool m_WithPairs = false;
    // Islands met in the row classes, and the pairs each one allows.
    std::vector<std::uint32_t> m_Met;
    std::vector<std::vector<ShapePairT>> m_MetPairs;
    std::vector<std::uint8_t> m_Admitted;
    std::vector<std::uint32_t> m_Stamps;
    std::uint32_t m_Stamp = 0;
};

class SimilarityCandidatesT
{
public:
    // The handler's parameters and conditions decide which bounds apply.
    explicit SimilarityCandidatesT(SimilarityHandlerT const& handler);
    ~SimilarityCandidatesT();
    SimilarityCandidatesT(SimilarityCandidatesT const&) = delete;
    SimilarityCandidatesT& operator=(SimilarityCandidatesT const&) = delete;

    // The island's signature for its shapes (the handler's list of it).
    IslandSignatureT signature(IslandT const& island, OrientationContainerT const& shapes) const;

    // Enters island number `index` (any number the caller counts by, each
    // once, ascending).
    void add(std::size_t index, IslandSignatureT signature);

    // The islands entered with a number of at least fromIndex that may be
    // similar to the island of this signature (as first island of the
    // comparison, the queried one second), ascending by number. out is
    // overwritten.
    void candidates(IslandSignatureT const& signature, SimilarityCandidateListT& out,
                    std::size_t fromIndex = 0) const;

private:
    // Half the width of the window of summed lengths, around the first
    // shape's, outside which two shapes of these row counts cannot pass the
    // bounds; hull bounds the hull of any row pair of the two islands.
    double lengthWindow(std::int32_t rowsA, std::int32_t rowsB, double hull) const;
    // Whether two row counts pass the row bound's window.
    bool rowsCompatible(std::int32_t a, std::int32_t b) const;
    // Whether the two islands may match: keys equal and, where the shape
    // bounds apply, some shape pair allowed; the pairs allowed are appended
    // to pairs, in the order of the two shape lists.
    bool admissiblePairs(IslandSignatureT const& first, IslandSignatureT const& second,
                         std::vector<ShapePairT>& pairs) const;
    // The row classes a range of row counts widened by the row bound's
    // window touches.
    std::pair<std::int32_t, std::int32_t> classesOf(std::int32_t minRows, std::int32_t maxRows,
                                                    bool widened) const;
    static std::uint64_t bucketOf(std::uint64_t key, std::int32_t rowClass);

    // The distance is measured and the threshold is not positive: nothing
    // can be similar.
    bool m_MatchesNothing = false;
    // Shapes are compared as listed, with the distance measured: their
    // bounds apply.
    bool m_ShapeBounds = false;
    // Vertex counts (and face sizes) must agree.
    bool m_VertexKeys = false;
    bool m_TopologyKeys = false;
    bool m_Exact = false;
    double m_Threshold = 0.0;
    // Two row counts can pass the row bound only when the smaller exceeds
    // this share of the larger.
    double m_RowRatio = 0.0;
    // The islands entered, and the number each was entered with.
    std::vector<IslandSignatureT> m_Entries;
    std::vector<std::size_t> m_Indices;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> m_Buckets;
};

} // namespace tgrx_core
