#include "algorithms/similarity_candidates.hpp"

#include "algorithms/similarity_checkers.hpp"
#include "algorithms/similarity_handler.hpp"
#include "foundation/parallel.hpp"
#include "foundation/scanline_array.hpp"
#include "island/island.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "island/topology/topology_chunk.hpp"

#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tgrx_core
{

namespace
{

// The largest raster distance (shapes that share no row).
constexpr double kMaxShapeDifference = 2.2;
// What single-precision rounding may take off a distance computed from
// whole row counts: the final subtraction, division and product.
constexpr double kFinalRounding = 1e-6;
// Relative error of one row's overlap ratio in single precision, and of
// each addition to the row sum: 2^-24 each.
constexpr double kFloatStep = 5.9604644775390625e-08;
// Row classes per doubling of the row count: islands whose row ranges lie
// in no common class never meet.
constexpr double kClassesPerOctave = 4.0;
// Below this share of the larger row count the row bound would admit
// islands of any height: the row classes are not used then.
constexpr double kMinClassedRowRatio = 0.5;
// Bands of the rows both rasters cover whose summed lengths the shape bound
// compares.
constexpr std::int64_t kLengthBands = 8;
// Widens the length window against the rounding of its own arithmetic.
constexpr double kWindowSlack = 1.0001;
// Islands whose shape bounds one task takes in a query.
constexpr std::size_t kQueryGrain = 16;

std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The vertex key of an island: its vertex count, and for TOPOLOGY its
// corner total and face-size histogram. Islands with different keys never
// pass the vertex-based checks' first tests.
std::uint64_t vertexKeyOf(IslandT const& island, bool topology)
{
    TopoIslandChunkT& chunk = island.getTopology();
    std::uint64_t key = mix(static_cast<std::uint64_t>(chunk.vertCount()));
    if (!topology)
        return key;
    key = mix(key ^ chunkCornerTotal(chunk));
    for (FaceSizeCountT const& count : chunkFaceSizeHistogram(chunk))
        key = mix(key ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(count.m_CornerCount)) << 32 |
                         static_cast<std::uint32_t>(count.m_FaceCount)));
    return key;
}

// static_cast<int32_t>(std::roundf(x)) (halves away from zero) for |x| below
// 2^31, without the library call the bounds would make millions of times.
std::int64_t roundedToInteger(float x)
{
    auto const whole = static_cast<std::int64_t>(x);
    // Exact: the part of a float below its units is a float.
    float const rest = x - static_cast<float>(whole);
    return whole + (rest >= 0.5f ? 1 : (rest <= -0.5f ? -1 : 0));
}

} // namespace

ShapeSummaryT summaryOf(ScanlineArrayT const& raster, bool exact, std::vector<std::int64_t>& prefixes)
{
    ShapeSummaryT s;
    s.m_Rows = static_cast<std::int32_t>(raster.rows().size());
    s.m_RowCount = raster.rowCount();
    s.m_RowHeight = raster.rowHeight();
    s.m_WidthUnits = raster.widthUnits();
    s.m_Prefix = prefixes.size();
    prefixes.push_back(0);
    for (ScanlineRowT const& row : raster.rows())
    {
        std::int64_t length = 0;
        if (row.hasRuns())
        {
            s.m_MaxEnd = std::max<std::int64_t>(s.m_MaxEnd, row.m_End);
            length = exact ? std::int64_t(ScanlineArrayT::rowSpanSum(row))
                           : std::int64_t(ScanlineArrayT::rowExtent(row));
        }
        s.m_Lengths += length;
        prefixes.push_back(s.m_Lengths);
    }
    return s;
}

// The rows pair up as ScanlineArrayT::shapeDifference pairs them (b centred
// on a, in a's rows): D = 2.2 (R - S) / R over R rows, S the sum of the
// overlap ratios of the O rows both cover; the R - O others add nothing to
// S. Each of the O rows falls short of a ratio of 1 by at least
// |length_a - length_b| / hull (the hull holds both rows, and the overlap
// is at most the shorter one), and no hull is wider than W; over a band of
// rows the shortfalls add up to at least the difference of the bands'
// summed lengths over W. The single-precision row sum may exceed the exact
// one by a factor 1 + (2R + 8) 2^-24.
RowAlignmentT rowAlignmentOf(ShapeSummaryT const& a, ShapeSummaryT const& b)
{
    RowAlignmentT r;
    std::int64_t const na = a.m_Rows;
    std::int64_t const nb = b.m_Rows;
    if ((na == 0 && nb == 0) || !(a.m_RowHeight > 0.0f) || !std::isfinite(a.m_RowHeight))
        return r;
    float const aHeight = static_cast<float>(a.m_RowCount) * a.m_RowHeight;
    float const bHeight = static_cast<float>(b.m_RowCount) * b.m_RowHeight;
    r.m_Dr = roundedToInteger((aHeight - bHeight) * 0.5f / a.m_RowHeight);
    r.m_Lo = std::max<std::int64_t>(r.m_Dr, 0);
    r.m_Hi = std::min<std::int64_t>(nb + r.m_Dr, na);
    r.m_Rows = std::max<std::int64_t>(na, nb + r.m_Dr) - std::min<std::int64_t>(r.m_Dr, 0);
    r.m_Both = std::max<std::int64_t>(r.m_Hi - r.m_Lo, 0);
    if (r.m_Rows <= 0)
        return r;
    r.m_Scale = kMaxShapeDifference / static_cast<double>(r.m_Rows);
    r.m_Outside = r.m_Scale * static_cast<double>(r.m_Rows - r.m_Both) - kFinalRounding;
    r.m_Rounding = static_cast<double>(r.m_Both) * static_cast<double>(2 * r.m_Rows + 8) * kFloatStep;
    return r;
}

double alignedDistanceFloor(RowAlignmentT const& r, ShapeSummaryT const& a, std::int64_t const* prefixA,
                            ShapeSummaryT const& b, std::int64_t const* prefixB, double enough)
{
    if (r.m_Rows <= 0)
        return 0.0;
    float const aWidth = static_cast<float>(a.m_WidthUnits) * ScanlineArrayT::kUvPerUnit;
    float const bWidth = static_cast<float>(b.m_WidthUnits) * ScanlineArrayT::kUvPerUnit;
    std::int64_t const dx = roundedToInteger((aWidth - bWidth) * 0.5f * ScanlineArrayT::kUnitsPerUv);
    std::int64_t const hull = std::max(a.m_MaxEnd, dx + b.m_MaxEnd) - std::min<std::int64_t>(0, dx);
    if (hull <= 0 || r.m_Both <= 0)
        return r.m_Outside;
    auto const floorOf = [&](std::int64_t difference)
    {
        double const shortfall = static_cast<double>(difference) / static_cast<double>(hull) - r.m_Rounding;
        return shortfall > 0.0 ? r.m_Outside + r.m_Scale * shortfall : r.m_Outside;
    };
    // The summed lengths of all rows first, which need no running sums: the
    // rows only one covers hold at most a hull each.
    std::int64_t const apart = std::llabs(a.m_Lengths - b.m_Lengths) - (r.m_Rows - r.m_Both) * hull;
    double const rough = floorOf(std::max<std::int64_t>(apart, 0));
    if (rough >= enough)
        return rough;
    // The summed length of a's rows from..to minus b's there.
    std::int64_t const dr = r.m_Dr;
    auto const bandDifference = [&](std::int64_t from, std::int64_t to)
    { return std::llabs((prefixA[to] - prefixA[from]) - (prefixB[to - dr] - prefixB[from - dr])); };
    // The two halves next: their bands are unions of the finer ones, so
    // their bound is never the higher, and most pairs fail it already.
    std::int64_t const lo = r.m_Lo;
    std::int64_t const both = r.m_Both;
    std::int64_t const middle = lo + both * (kLengthBands / 2) / kLengthBands;
    double const coarse = floorOf(bandDifference(lo, middle) + bandDifference(middle, r.m_Hi));
    if (coarse >= enough)
        return coarse;
    // Bands of equal row counts (empty ones when fewer rows).
    std::int64_t difference = 0;
    for (std::int64_t k = 0; k < kLengthBands; ++k)
        difference += bandDifference(lo + both * k / kLengthBands, lo + both * (k + 1) / kLengthBands);
    return floorOf(difference);
}

double shapeDistanceFloor(ShapeSummaryT const& a, std::int64_t const* prefixA, ShapeSummaryT const& b,
                          std::int64_t const* prefixB, double enough)
{
    return alignedDistanceFloor(rowAlignmentOf(a, b), a, prefixA, b, prefixB, enough);
}

SimilarityCandidatesT::SimilarityCandidatesT(SimilarityHandlerT const& handler)
{
    SimilarityParamsT const& params = handler.params();
    TGRX_SIMILARITY_MODE const mode = params.getMode();
    m_VertexKeys = mode == TGRX_SIMILARITY_MODE::VERTEX_POSITION || mode == TGRX_SIMILARITY_MODE::TOPOLOGY;
    m_TopologyKeys = mode == TGRX_SIMILARITY_MODE::TOPOLOGY;
    m_Exact = params.getCheckHoles();
    m_Threshold = static_cast<double>(params.getThreshold());
    bool const measured = !(m_VertexKeys && handler.isShapeDistanceDisabled());
    // Distances are never negative, stretch penalties neither.
    m_MatchesNothing = measured && !(m_Threshold > 0.0);
    // With adjust_scale the second island's shapes are compared rescaled or
    // stretched, not as listed.
    m_ShapeBounds = measured && !params.getAdjustScale();
    m_RowRatio = 1.0 - (m_Threshold + kFinalRounding) / kMaxShapeDifference;
}

SimilarityCandidatesT::~SimilarityCandidatesT() = default;

IslandSignatureT SimilarityCandidatesT::signature(IslandT const& island,
                                                  OrientationContainerT const& shapes) const
{
    IslandSignatureT s;
    if (m_VertexKeys)
        s.m_Key = vertexKeyOf(island, m_TopologyKeys);
    if (!m_ShapeBounds)
        return s;
    std::vector<ShapeSummaryT>& all = s.m_Shapes;
    all.reserve(shapes.size());
    for (std::size_t i = 0; i < shapes.size(); ++i)
    {
        all.push_back(summaryOf(shapes[i].getScanlines(), m_Exact, s.m_Prefixes));
        all.back().m_Shape = static_cast<std::uint32_t>(i);
    }
    // By row count, then by summed length.
    std::sort(all.begin(), all.end(),
              [](ShapeSummaryT const& x, ShapeSummaryT const& y)
              { return x.m_Rows != y.m_Rows ? x.m_Rows < y.m_Rows : x.m_Lengths < y.m_Lengths; });
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        ShapeSummaryT const& summary = all[i];
        if (s.m_Runs.empty() || s.m_Runs.back().m_Rows != summary.m_Rows)
            s.m_Runs.push_back(
                {summary.m_Rows, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i), 0});
        IslandSignatureT::RunT& run = s.m_Runs.back();
        run.m_End = static_cast<std::uint32_t>(i + 1);
        run.m_Reach = std::max({run.m_Reach, summary.m_MaxEnd, std::int64_t{summary.m_WidthUnits}});
        s.m_PlainRows = s.m_PlainRows && summary.m_RowCount == summary.m_Rows &&
                        summary.m_RowHeight == all.front().m_RowHeight;
    }
    if (!all.empty())
        s.m_RowHeight = all.front().m_RowHeight;
    return s;
}

std::pair<std::int32_t, std::int32_t>
SimilarityCandidatesT::classesOf(std::int32_t minRows, std::int32_t maxRows, bool widened) const
{
    if (!m_ShapeBounds || m_RowRatio < kMinClassedRowRatio)
        return {0, 0};
    double lo = static_cast<double>(minRows);
    double hi = static_cast<double>(maxRows);
    if (widened)
    {
        lo *= m_RowRatio;
        hi /= m_RowRatio;
    }
    // Monotone in the row count; rasters of no rows share the lowest class.
    auto const rowClass = [](double rows)
    { return static_cast<std::int32_t>(std::floor(kClassesPerOctave * std::log2(std::max(rows, 0.5)))); };
    return {rowClass(lo), rowClass(hi)};
}

std::uint64_t SimilarityCandidatesT::bucketOf(std::uint64_t key, std::int32_t rowClass)
{
    return mix(key ^ mix(static_cast<std::uint64_t>(static_cast<std::uint32_t>(rowClass))));
}

void SimilarityCandidatesT::add(std::size_t index, IslandSignatureT signature)
{
    if (m_MatchesNothing)
        return;
    std::vector<ShapeSummaryT> const& shapes = signature.m_Shapes;
    // An island without shapes matches nothing when shapes are compared.
    if (m_ShapeBounds && shapes.empty())
        return;
    auto const number = static_cast<std::uint32_t>(m_Entries.size());
    auto const [first, last] =
        shapes.empty() ? classesOf(0, 0, true) : classesOf(shapes.front().m_Rows, shapes.back().m_Rows, true);
    for (std::int32_t c = first; c <= last; ++c)
        m_Buckets[bucketOf(signature.m_Key, c)].push_back(number);
    m_Entries.push_back(std::move(signature));
    m_Indices.push_back(index);
}

bool SimilarityCandidatesT::rowsCompatible(std::int32_t a, std::int32_t b) const
{
    if (!(m_RowRatio > 0.0))
        return true;
    if (a == 0 || b == 0)
        return a == b;
    return static_cast<double>(std::min(a, b)) > m_RowRatio * static_cast<double>(std::max(a, b));
}

// How far the summed lengths of two shapes of these row counts may differ
// for their bound to lie below the threshold t: of the R rows compared, the
// O both cover differ in summed length by less than (t R / 2.2 - (R - O) +
// rounding) hulls, and the R - O others hold at most a hull each, so
// |X_a - X_b| < (t R / 2.2 + rounding) hulls. With plain row counts (each
// raster counts the rows it holds, all of one height) the rasters are
// shifted by half the difference, rounded: R <= max(a, b) + |a - b| / 2 + 1.
double SimilarityCandidatesT::lengthWindow(std::int32_t rowsA, std::int32_t rowsB, double hull) const
{
    double const rows = static_cast<double>(std::max(rowsA, rowsB)) +
                        0.5 * static_cast<double>(std::abs(rowsA - rowsB)) + 1.0;
    double const rounding = rows * (2.0 * rows + 8.0) * kFloatStep;
    return ((m_Threshold + kFinalRounding) * rows / kMaxShapeDifference + rounding) * hull * kWindowSlack;
}

bool SimilarityCandidatesT::admissiblePairs(IslandSignatureT const& first, IslandSignatureT const& second,
                                            std::vector<ShapePairT>& pairs) const
{
    if (first.m_Key != second.m_Key)
        return false;
    if (!m_ShapeBounds)
        return true;
    // Both lists ascend by row count, then by summed length, in runs of one
    // row count: each run of the first meets the runs of the second within
    // the row bound's window, and there, when the row counts are plain, each
    // shape meets the shapes within its length window, which moves up with
    // its summed length.
    std::size_t const before = pairs.size();
    std::vector<ShapeSummaryT> const& as = first.m_Shapes;
    std::vector<ShapeSummaryT> const& bs = second.m_Shapes;
    bool const plainRows = first.m_PlainRows && second.m_PlainRows && m_RowRatio > 0.0 &&
                           first.m_RowHeight == second.m_RowHeight;
    auto const admit = [&](ShapeSummaryT const& a, ShapeSummaryT const& b)
    {
        if (!(shapeDistanceFloor(a, first.m_Prefixes.data() + a.m_Prefix, b,
                                 second.m_Prefixes.data() + b.m_Prefix, m_Threshold) < m_Threshold))
            return;
        pairs.push_back({a.m_Shape, b.m_Shape});
    };
    std::size_t firstRun = 0; // of the second's runs, the first not below the window
    for (IslandSignatureT::RunT const& runA : first.m_Runs)
    {
        double const low = m_RowRatio > 0.0 ? static_cast<double>(runA.m_Rows) * m_RowRatio : -1.0;
        if (runA.m_Rows != 0)
            while (firstRun < second.m_Runs.size() &&
                   static_cast<double>(second.m_Runs[firstRun].m_Rows) <= low)
                ++firstRun;
        for (std::size_t r = runA.m_Rows == 0 ? 0 : firstRun; r < second.m_Runs.size(); ++r)
        {
            IslandSignatureT::RunT const& runB = second.m_Runs[r];
            if (!rowsCompatible(runA.m_Rows, runB.m_Rows))
            {
                if (runB.m_Rows > runA.m_Rows)
                    break;
                continue;
            }
            if (!plainRows)
            {
                for (std::uint32_t i = runA.m_Begin; i != runA.m_End; ++i)
                    for (std::uint32_t j = runB.m_Begin; j != runB.m_End; ++j)
                        admit(as[i], bs[j]);
                continue;
            }
            // No row pair of these two runs' shapes spans a wider hull
            // (see shapeDistanceFloor: the rows of b move by at most half
            // the widths' difference, rounded).
            double const hull = 1.5 * static_cast<double>(std::max(runA.m_Reach, runB.m_Reach)) + 1.0;
            double const window = lengthWindow(runA.m_Rows, runB.m_Rows, hull);
            // Each run ascends by summed length: no shape within another's
            // window when the runs' ranges lie further apart.
            if (static_cast<double>(as[runA.m_End - 1].m_Lengths) + window <
                    static_cast<double>(bs[runB.m_Begin].m_Lengths) ||
                static_cast<double>(as[runA.m_Begin].m_Lengths) - window >
                    static_cast<double>(bs[runB.m_End - 1].m_Lengths))
                continue;
            // The rows of all shapes of the two runs pair alike; when the rows
            // only one of them covers reach the threshold, no pair passes.
            RowAlignmentT const alignment = rowAlignmentOf(as[runA.m_Begin], bs[runB.m_Begin]);
            if (alignment.m_Rows > 0 && !(alignment.m_Outside < m_Threshold))
                continue;
            std::uint32_t j = runB.m_Begin;
            for (std::uint32_t i = runA.m_Begin; i != runA.m_End; ++i)
            {
                ShapeSummaryT const& a = as[i];
                double const from = static_cast<double>(a.m_Lengths) - window;
                double const to = static_cast<double>(a.m_Lengths) + window;
                while (j != runB.m_End && static_cast<double>(bs[j].m_Lengths) < from)
                    ++j;
                for (std::uint32_t k = j; k != runB.m_End && static_cast<double>(bs[k].m_Lengths) <= to; ++k)
                    if (alignedDistanceFloor(alignment, a, first.m_Prefixes.data() + a.m_Prefix, bs[k],
                                             second.m_Prefixes.data() + bs[k].m_Prefix,
                                             m_Threshold) < m_Threshold)
                        pairs.push_back({a.m_Shape, bs[k].m_Shape});
            }
        }
    }
    // The checks compare in the order of the two lists.
    std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(before), pairs.end(),
              [](ShapePairT const& x, ShapePairT const& y)
              { return x.m_First != y.m_First ? x.m_First < y.m_First : x.m_Second < y.m_Second; });
    return pairs.size() > before;
}

void SimilarityCandidatesT::candidates(IslandSignatureT const& signature, SimilarityCandidateListT& out,
                                       std::size_t fromIndex) const
{
    out.m_Candidates.clear();
    out.m_Pairs.clear();
    out.m_WithPairs = m_ShapeBounds;
    if (m_MatchesNothing || (m_ShapeBounds && signature.m_Shapes.empty()))
        return;
    std::vector<std::uint32_t>& stamps = out.m_Stamps;
    if (stamps.size() < m_Entries.size())
        stamps.resize(m_Entries.size(), 0);
    if (++out.m_Stamp == 0)
    {
        std::fill(stamps.begin(), stamps.end(), 0);
        out.m_Stamp = 1;
    }
    std::int32_t minRows = 0;
    std::int32_t maxRows = 0;
    if (!signature.m_Shapes.empty())
    {
        minRows = signature.m_Shapes.front().m_Rows;
        maxRows = signature.m_Shapes.back().m_Rows;
    }
    std::vector<std::uint32_t>& met = out.m_Met;
    met.clear();
    auto const [first, last] = classesOf(minRows, maxRows, false);
    for (std::int32_t c = first; c <= last; ++c)
    {
        auto const bucket = m_Buckets.find(bucketOf(signature.m_Key, c));
        if (bucket == m_Buckets.end())
            continue;
        for (std::uint32_t const e : bucket->second)
        {
            if (m_Indices[e] < fromIndex)
                continue;
            if (stamps[e] != out.m_Stamp)
            {
                stamps[e] = out.m_Stamp;
                met.push_back(e);
            }
        }
    }
    // Entries were made in ascending number order.
    std::sort(met.begin(), met.end());
    if (out.m_MetPairs.size() < met.size())
        out.m_MetPairs.resize(met.size());
    out.m_Admitted.assign(met.size(), 0);
    // The shape bounds of many islands, each on its own: in parallel.
    parallelFor(tbb::blocked_range<std::size_t>(0, met.size(), kQueryGrain),
                [&](tbb::blocked_range<std::size_t> const& range)
                {
                    for (std::size_t i = range.begin(); i != range.end(); ++i)
                    {
                        out.m_MetPairs[i].clear();
                        out.m_Admitted[i] = admissiblePairs(m_Entries[met[i]], signature, out.m_MetPairs[i]);
                    }
                });
    for (std::size_t i = 0; i < met.size(); ++i)
    {
        if (!out.m_Admitted[i])
            continue;
        std::size_t const firstPair = out.m_Pairs.size();
        out.m_Pairs.insert(out.m_Pairs.end(), out.m_MetPairs[i].begin(), out.m_MetPairs[i].end());
        out.m_Candidates.push_back({m_Indices[met[i]], firstPair, {nullptr, out.m_MetPairs[i].size()}});
    }
    for (SimilarityCandidateListT::CandidateT& c : out.m_Candidates)
        c.m_Pairs.m_pPairs = out.m_Pairs.data() + c.m_FirstPair;
}

} // namespace tgrx_core
