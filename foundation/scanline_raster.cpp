// Rasterising polygon arrays into scanline arrays.
//
// Each row is sampled on one horizontal line just above its bottom. The line's
// crossings with every ring of a polygon, together with the array's left edge,
// give a sorted list of x positions whose intervals alternate gap and span
// (even-odd fill); the rows of the polygons of one array are united. A sample
// line through a vertex or along an edge can give a wrong number of crossings,
// so each polygon retries the row on nearby heights until the crossing count
// is even; when none works the shape is reported as invalid.

#include "foundation/errors.hpp"
#include "foundation/geometry_bg.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/scanline_array.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

namespace bg = boost::geometry;

// The first sample lies this far above the shape's bottom, and every row's
// base height lies this far above its row's bottom.
constexpr double kSampleLift = 1e-5;
// Sample heights tried for a row, as offsets from its base height, in order:
// up first, then the base, then down. 3.0000000000000004e-5 is the double sum
// 1e-5 + 2e-5 (one ulp above 3e-5).
constexpr std::array<double, 7> kSampleOffsets = {1e-5,  2e-5,  3.0000000000000004e-5, 0.0,
                                                  -1e-5, -2e-5, -3.0000000000000004e-5};
static_assert(*std::max_element(kSampleOffsets.begin(), kSampleOffsets.end()) == kSampleOffsets[2] &&
              *std::min_element(kSampleOffsets.begin(), kSampleOffsets.end()) == kSampleOffsets.back());
// The crossings list is reused for every sample; most rows cross a polygon a
// few times only.
constexpr std::size_t kCrossingsReserve = 10;
// The sample segment reaches this far beyond the bounding box on both sides.
constexpr double kSampleOverhang = 1.0;
// Positions within a row are signed 32-bit units: 2^31 units = 2048 UV. A
// shape taller than that is refused too: turned by a quarter it could not be
// held, and its rows alone would take gigabytes.
constexpr double kMaxExtentUv = 2048.0;
constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int32_t>::max();
// Rows are reserved up front from the shape's height, up to this many.
constexpr double kRowReserveCap = 1 << 20;

// A non-finite coordinate would make the bounding box and every crossing
// meaningless (and the row walk endless); refuse the shape up front.
void checkFinite(std::vector<PolygonT> const& polygons)
{
    auto finiteRing = [](RingT const& ring)
    {
        return std::all_of(ring.begin(), ring.end(),
                           [](PointT const& p) { return std::isfinite(p.m_X) && std::isfinite(p.m_Y); });
    };
    for (PolygonT const& polygon : polygons)
    {
        if (!finiteRing(polygon.m_Outer))
            throwInvalidIslandsError();
        for (RingT const& hole : polygon.m_Inners)
            if (!finiteRing(hole))
                throwInvalidIslandsError();
    }
}

// Crossing of one edge with the sample segment, by Boost.Geometry's cartesian
// segment intersection; points go to scratch. An edge that ends on the line
// reports that end, an edge lying on it reports its first point.
void addEdgeCrossing(PointT const& a, PointT const& b, bg::model::referring_segment<PointT const> const& line,
                     std::vector<PointT>& scratch, std::vector<double>& crossings)
{
    scratch.clear();
    bg::intersection(bg::model::referring_segment<PointT const>(a, b), line, scratch);
    if (!scratch.empty())
        crossings.push_back(scratch.front().m_X);
}

// The edges of one polygon that may meet a row's sample lines. Rows are
// sampled bottom-up, so edges enter in order of their lowest point and leave
// once they end below the lowest sample height of the current row. Only the
// edges of this active set are tested against a sample line; the test itself
// is the exact one of addRingCrossings, so the crossings are the same.
class EdgeSweepT
{
public:
    explicit EdgeSweepT(PolygonT const& polygon)
    {
        addRing(polygon.m_Outer);
        for (RingT const& hole : polygon.m_Inners)
            addRing(hole);
        std::sort(m_Edges.begin(), m_Edges.end(),
                  [](EdgeT const& l, EdgeT const& r) { return l.m_YMin < r.m_YMin; });
    }

    // Makes the active set hold every edge whose y range meets [lo, hi];
    // lo and hi never decrease from one call to the next.
    void advance(double lo, double hi)
    {
        std::erase_if(m_Active, [lo](EdgeT const& e) { return e.m_YMax < lo; });
        for (; m_Next < m_Edges.size() && m_Edges[m_Next].m_YMin <= hi; ++m_Next)
            if (m_Edges[m_Next].m_YMax >= lo)
                m_Active.push_back(m_Edges[m_Next]);
    }

    // minx, then the crossings of the active edges at height y, sorted.
    void crossings(double y, BoxT const& bounds, std::vector<PointT>& scratch, std::vector<double>& out) const
    {
        out.push_back(bounds.m_Min.m_X);
        PointT const lineStart(bounds.m_Min.m_X - kSampleOverhang, y);
        PointT const lineEnd(bounds.m_Max.m_X + kSampleOverhang, y);
        bg::model::referring_segment<PointT const> const line(lineStart, lineEnd);
        for (EdgeT const& e : m_Active)
            if (e.m_YMin <= y && y <= e.m_YMax)
                addEdgeCrossing(*e.m_A, *e.m_B, line, scratch, out);
        std::sort(out.begin(), out.end());
    }

private:
    struct EdgeT
    {
        PointT const* m_A;
        PointT const* m_B;
        double m_YMin;
        double m_YMax;
    };

    void addRing(RingT const& ring)
    {
        for (std::size_t i = 0; i + 1 < ring.size(); ++i)
            m_Edges.push_back({&ring[i], &ring[i + 1], std::min(ring[i].m_Y, ring[i + 1].m_Y),
                               std::max(ring[i].m_Y, ring[i + 1].m_Y)});
    }

    std::vector<EdgeT> m_Edges; // by lowest point
    std::size_t m_Next = 0;     // first edge not yet entered
    std::vector<EdgeT> m_Active;
};

} // namespace

ScanlineArrayT::ScanlineArrayT(PolygonArrayT const& polygons, double rowHeight)
    : m_RowHeight(static_cast<float>(rowHeight))
{
    if (!(rowHeight > 0.0) || !std::isfinite(rowHeight) || !(m_RowHeight > 0.0f))
        throw std::invalid_argument("Scanline row height must be positive and finite");
    rasterise(polygons, rowHeight);
}

std::int32_t ScanlineArrayT::toUnits(double uv)
{
    float const scaled = std::roundf(static_cast<float>(uv) * kUnitsPerUv);
    if (!(scaled < 2147483648.0f && scaled >= -2147483648.0f))
        throwInvalidIslandsError();
    return static_cast<std::int32_t>(scaled);
}

ScanlineRowT ScanlineArrayT::rowFromCrossings(std::vector<double> const& xs)
{
    ScanlineRowT row;
    rowFromCrossings(xs, row);
    return row;
}

// Each interval is rounded on its own, so stored positions are sums of
// rounded intervals. Intervals that round to 0 are dropped and the runs around
// them merge, which keeps the row invariants.
void ScanlineArrayT::rowFromCrossings(std::vector<double> const& xs, ScanlineRowT& out)
{
    out.m_Runs.clear();
    out.m_End = 0;
    if (xs.size() < 2)
        return;
    out.m_Runs.reserve(xs.size() - 1);
    out.m_Runs.push_back(0);
    bool currentIsSpan = false;
    std::int64_t endPos = 0;
    std::int64_t endBeforeCurrent = 0;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i)
    {
        if (!(xs[i + 1] >= xs[i]))
            throw std::invalid_argument("Scanline crossings must be sorted ascending");
        std::int64_t const d = toUnits(xs[i + 1] - xs[i]);
        if (d == 0)
            continue;
        bool const isSpan = (i % 2) == 1;
        if (isSpan != currentIsSpan)
        {
            endBeforeCurrent = endPos;
            out.m_Runs.push_back(0);
            currentIsSpan = isSpan;
        }
        out.m_Runs.back() += static_cast<std::uint32_t>(d);
        endPos += d;
        if (endPos > kMaxPosition)
            throwInvalidIslandsError();
    }
    if (!currentIsSpan)
    {
        out.m_Runs.pop_back();
        endPos = endBeforeCurrent;
    }
    out.m_End = static_cast<std::uint32_t>(endPos);
}

void ScanlineArrayT::addPolygonCrossings(double y, PolygonT const& polygon, BoxT const& bounds,
                                         std::vector<double>& crossings)
{
    crossings.push_back(bounds.m_Min.m_X);
    addRingCrossings(y, polygon.m_Outer, bounds, crossings);
    for (RingT const& hole : polygon.m_Inners)
        addRingCrossings(y, hole, bounds, crossings);
    std::sort(crossings.begin(), crossings.end());
}

// An edge that ends on the line contributes a crossing, and an edge lying on
// the line contributes one (its first intersection point).
void ScanlineArrayT::addRingCrossings(double y, RingT const& ring, BoxT const& bounds,
                                      std::vector<double>& crossings)
{
    PointT const lineStart(bounds.m_Min.m_X - kSampleOverhang, y);
    PointT const lineEnd(bounds.m_Max.m_X + kSampleOverhang, y);
    bg::model::referring_segment<PointT const> const line(lineStart, lineEnd);
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
    {
        PointT const& a = ring[i];
        PointT const& b = ring[i + 1];
        // Edges entirely above or below the line cannot meet it.
        if ((a.m_Y < y && b.m_Y < y) || (a.m_Y > y && b.m_Y > y))
            continue;
        addEdgeCrossing(a, b, line, m_Scratch, crossings);
    }
}

void ScanlineArrayT::setMinimalRow(BoxT const& bounds)
{
    double const w = std::max(bounds.m_Max.m_X - bounds.m_Min.m_X, static_cast<double>(kUvPerUnit));
    ScanlineRowT row = rowFromCrossings(std::vector<double>{0.0, 0.0, w});
    if (m_Rows.empty())
    {
        m_Rows.push_back(std::move(row));
        ++m_RowCount;
    }
    else
        m_Rows[0] = std::move(row);
    m_Width = std::max(m_Width, static_cast<std::int32_t>(m_Rows[0].m_End));
}

// Rows are sampled at base heights miny + 1e-5 + r * h (a double walk); each
// polygon picks its own sample height near the base. Empty rows between
// covered rows are kept; only a final empty row is dropped.
void ScanlineArrayT::rasterise(PolygonArrayT const& polygonArray, double h)
{
    BoxT const bounds = polygonArray.bbox();
    m_Origin = bounds.m_Min;
    PolygonArrayT::LockedPolygonsT const view = polygonArray.polygons();
    std::vector<PolygonT> const& polygons = view.get();

    checkFinite(polygons);
    double const miny = bounds.m_Min.m_Y;
    double const maxy = bounds.m_Max.m_Y;
    if (!polygons.empty() &&
        (bounds.m_Max.m_X - bounds.m_Min.m_X >= kMaxExtentUv || maxy - miny >= kMaxExtentUv))
        throwInvalidIslandsError();
    if (maxy > miny)
    {
        double const rowEstimate = (maxy - miny) / h;
        if (!(rowEstimate < static_cast<double>(kMaxPosition)))
            throwInvalidIslandsError();
        m_Rows.reserve(static_cast<std::size_t>(std::min(rowEstimate, kRowReserveCap)) + 1);
    }

    std::vector<EdgeSweepT> sweeps;
    sweeps.reserve(polygons.size());
    for (PolygonT const& polygon : polygons)
        sweeps.emplace_back(polygon);
    std::vector<double> crossings;
    crossings.reserve(kCrossingsReserve);
    ScanlineRowT polygonRow;
    std::vector<std::uint32_t> uniteScratch;
    std::int32_t width = 0;
    bool anyRow = false;
    for (double y = miny + kSampleLift; y < maxy;)
    {
        // Floating-point addition is monotonic, so these are exactly the
        // lowest and highest sample heights of the row.
        double const lowestSample = y + kSampleOffsets.back();
        double const highestSample = y + kSampleOffsets[2];
        ScanlineRowT row;
        for (std::size_t p = 0; p < polygons.size(); ++p)
        {
            sweeps[p].advance(lowestSample, highestSample);
            bool sampled = false;
            for (double const offset : kSampleOffsets)
            {
                double const candidate = y + offset;
                if (!(miny < candidate && candidate < maxy))
                    continue;
                crossings.clear();
                sweeps[p].crossings(candidate, bounds, m_Scratch, crossings);
                if (crossings.size() % 2 == 1)
                {
                    sampled = true;
                    break;
                }
            }
            if (!sampled)
                throwInvalidIslandsError();
            if (p == 0)
                rowFromCrossings(crossings, row);
            else
            {
                rowFromCrossings(crossings, polygonRow);
                if (polygonRow.hasRuns())
                    uniteRow(row, polygonRow, 0, uniteScratch);
            }
        }
        if (!row.hasRuns() && y + h > maxy)
            break;
        anyRow = anyRow || row.hasRuns();
        width = std::max(width, static_cast<std::int32_t>(row.m_End));
        m_Rows.push_back(std::move(row));
        double const next = y + h;
        if (!(next > y) || static_cast<std::int64_t>(m_Rows.size()) >= kMaxPosition)
            throw std::invalid_argument("Scanline row height too small for the shape's coordinates");
        y = next;
    }
    m_Width = width;
    m_RowCount = static_cast<std::int32_t>(m_Rows.size());
    if (!anyRow)
        setMinimalRow(bounds);
}

} // namespace tgrx_core
