// Rasterising polygon arrays into scanline arrays.
//
// A row stands for the band of one row height above its bottom, not for one
// sample line, so that rasters that do not collide guarantee shapes that do
// not overlap, at any row height:
// - an outer raster (islands, obstacles) covers the x-projection of the
//   shape's interior within the band's open height: every x at which some
//   inner point of the shape lies strictly between the band's bottom and
//   top. Two shapes that share an inner point share it in some row and some
//   x, so their rasters collide; shapes grown by half the margin that do not
//   collide are therefore the margin apart. A shape thinner than a row
//   covers every row its interior reaches; what lies only on a row boundary
//   touches the rows beside it and claims neither;
// - an inner raster (free space of targets) covers only the x at which the
//   band's whole height lies inside the shape.
// Positions round outwards for an outer raster and inwards for an inner one.
//
// The projection is the union of the x-ranges of the shape's edges clipped
// to the band and of the shape's interior on one line inside the band: a
// vertical segment through the band that meets no edge lies wholly inside or
// wholly outside the shape. The interior line is read with the half-open
// crossing rule (an edge counts when exactly one end lies at or below the
// line), which never miscounts at vertices, so no retry heights are needed.
// Polygons are read even-odd (outer ring and holes) and the polygons of one
// array are united. A shape with no interior at all (a line) still covers
// the rows its edges cross, or the minimal row when it lies on one boundary.
//
// Work is linear in the edges plus the rows each edge crosses: every edge
// hands its clipped range to the rows it spans (bucketed by row, no search),
// and each row then sorts and merges its few ranges.

#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/scanline_array.hpp"
#include "foundation/thread_scratch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// Row membership ignores contact closer than this to a row boundary (UV):
// a shape whose top lies on a boundary does not claim the row above it. Far
// below the single-precision rounding of placed coordinates.
constexpr double kBandTolerance = 1e-9;
// Positions within a row are signed 32-bit units: 2^31 units = 2048 UV. A
// shape taller than that is refused too: turned by a quarter it could not be
// held, and its rows alone would take gigabytes.
constexpr double kMaxExtentUv = 2048.0;
constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int32_t>::max();
constexpr double kUnitsPerUvD = ScanlineArrayT::kUnitsPerUv;
// More rows than this (a 2048 UV shape at 8192 rows per UV) means a row
// height too small for the shape.
constexpr double kMaxRows = 16777216.0;
// Pieces of rows made or sorted between two asks of the cancel: a few
// milliseconds of work.
constexpr std::size_t kRasterCancelPieces = std::size_t(1) << 16;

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

// An x-range handed to one row: from an edge (m_Polygon < 0) or a crossing
// of the row's interior line by an edge of polygon m_Polygon (m_Lo = m_Hi).
struct RowPieceT
{
    std::int32_t m_Row;
    std::int32_t m_Polygon;
    double m_Lo;
    double m_Hi;
};

// Per-thread work lists: shapes are rasterised over and over while a scale
// is searched, so steady-state rasterising allocates only the rows it keeps.
struct RasterScratchT
{
    std::vector<RowPieceT> m_Pieces;
    std::vector<RowPieceT> m_Bucketed;
    std::vector<std::uint32_t> m_RowStart;
    std::vector<std::pair<double, double>> m_Ranges;
    std::vector<std::pair<double, double>> m_Merged;
    std::vector<std::pair<double, double>> m_Edges;
    std::vector<std::pair<std::int64_t, std::int64_t>> m_Units;
};

RasterScratchT& rasterScratch()
{
    return ThreadScratchT<RasterScratchT, RasterScratchT>::get();
}

double xAt(PointT const& a, PointT const& b, double y)
{
    if (y <= std::min(a.m_Y, b.m_Y))
        return a.m_Y < b.m_Y ? a.m_X : b.m_X;
    if (y >= std::max(a.m_Y, b.m_Y))
        return a.m_Y > b.m_Y ? a.m_X : b.m_X;
    return a.m_X + (y - a.m_Y) * (b.m_X - a.m_X) / (b.m_Y - a.m_Y);
}

// The rows an edge's y-range meets, first to last; none where first > last.
struct RowSpanT
{
    std::int64_t m_First;
    std::int64_t m_Last;
};

RowSpanT rowSpan(PointT const& a, PointT const& b, double originY, double h, std::int32_t rowCount)
{
    double const yMin = std::min(a.m_Y, b.m_Y);
    double const yMax = std::max(a.m_Y, b.m_Y);
    double const lo = (yMin - originY + kBandTolerance) / h - 1.0;
    double const hi = (yMax - originY - kBandTolerance) / h;
    auto const first = static_cast<std::int64_t>(std::ceil(lo));
    auto const last = static_cast<std::int64_t>(std::floor(hi));
    // An edge that lies on a row boundary (within the tolerance) only
    // touches the bands on either side: what it bounds is covered through
    // the edges and the interior of those rows.
    if (first > last)
        return {1, 0};
    return {std::clamp<std::int64_t>(first, 0, rowCount - 1), std::clamp<std::int64_t>(last, 0, rowCount - 1)};
}

// The pieces addRing hands out at most: a range and a crossing per row an
// edge meets.
std::size_t piecesAtMost(RingT const& ring, double originY, double h, std::int32_t rowCount)
{
    auto const of = [&](PointT const& a, PointT const& b)
    {
        RowSpanT const span = rowSpan(a, b, originY, h, rowCount);
        return span.m_First <= span.m_Last ? 2 * static_cast<std::size_t>(span.m_Last - span.m_First + 1)
                                           : std::size_t(0);
    };
    if (ring.empty())
        return 0;
    std::size_t count = of(ring.back(), ring.front()); // closing an open ring, or a point
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
        count += of(ring[i], ring[i + 1]);
    return count;
}

// Hands one edge to the rows its y-range meets: its x-range clipped to each
// band, and, where it crosses a row's interior line, the crossing.
void addEdge(PointT const& a, PointT const& b, std::int32_t polygon, double originY, double h,
             std::int32_t rowCount, std::vector<RowPieceT>& pieces)
{
    double const yMin = std::min(a.m_Y, b.m_Y);
    double const yMax = std::max(a.m_Y, b.m_Y);
    RowSpanT const span = rowSpan(a, b, originY, h, rowCount);
    for (std::int64_t r = span.m_First; r <= span.m_Last; ++r)
    {
        double const bandLo = originY + static_cast<double>(r) * h;
        double const bandHi = bandLo + h;
        auto const row = static_cast<std::int32_t>(r);
        if (yMin == yMax)
            pieces.push_back({row, -1, std::min(a.m_X, b.m_X), std::max(a.m_X, b.m_X)});
        else
        {
            double const x0 = xAt(a, b, std::max(yMin, bandLo));
            double const x1 = xAt(a, b, std::min(yMax, bandHi));
            pieces.push_back({row, -1, std::min(x0, x1), std::max(x0, x1)});
        }
        double const line = bandLo + 0.5 * h;
        if ((a.m_Y <= line) != (b.m_Y <= line))
        {
            double const x = a.m_X + (line - a.m_Y) * (b.m_X - a.m_X) / (b.m_Y - a.m_Y);
            pieces.push_back({row, polygon, x, x});
        }
    }
}

// ask(pieces made) after each edge: one long edge may cross thousands of
// rows, a ring hold thousands of such edges.
template <typename AskT>
void addRing(RingT const& ring, std::int32_t polygon, double originY, double h, std::int32_t rowCount,
             std::vector<RowPieceT>& pieces, AskT&& ask)
{
    if (ring.empty())
        return;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
    {
        std::size_t const before = pieces.size();
        addEdge(ring[i], ring[i + 1], polygon, originY, h, rowCount, pieces);
        ask(pieces.size() - before + 1);
    }
    // An open ring is closed here: the crossing rule needs closed rings.
    if (!(ring.front() == ring.back()))
        addEdge(ring.back(), ring.front(), polygon, originY, h, rowCount, pieces);
    else if (ring.size() == 1)
        addEdge(ring.front(), ring.front(), polygon, originY, h, rowCount, pieces);
}

// Sorted, merged copy of ranges (touching ranges merge).
void mergeRanges(std::vector<std::pair<double, double>>& ranges, std::vector<std::pair<double, double>>& out)
{
    std::sort(ranges.begin(), ranges.end());
    out.clear();
    for (auto const& r : ranges)
    {
        if (!out.empty() && r.first <= out.back().second)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
}

std::int64_t unitsFloor(double uv)
{
    double const u = std::floor(uv * kUnitsPerUvD);
    if (!(u >= 0.0 && u <= static_cast<double>(kMaxPosition)))
        throwInvalidIslandsError();
    return static_cast<std::int64_t>(u);
}

std::int64_t unitsCeil(double uv)
{
    double const u = std::ceil(uv * kUnitsPerUvD);
    if (!(u >= 0.0 && u <= static_cast<double>(kMaxPosition)))
        throwInvalidIslandsError();
    return static_cast<std::int64_t>(u);
}

// Unit spans [start, end) sorted and disjoint -> row runs. Spans that touch
// merge, so the row invariants hold.
void spansToRow(std::vector<std::pair<std::int64_t, std::int64_t>> const& spans, ScanlineRowT& row)
{
    row.m_Runs.clear();
    // At most one allocation per row (none for a short one): rows are made
    // by the hundred thousand, on every worker at once.
    row.m_Runs.reserve(2 * spans.size());
    row.m_End = 0;
    std::int64_t end = 0;
    for (auto const& [s, e] : spans)
    {
        if (e <= s)
            continue;
        if (!row.m_Runs.empty() && s <= end)
        {
            if (e > end)
            {
                row.m_Runs.back() += static_cast<std::uint32_t>(e - end);
                end = e;
            }
            continue;
        }
        row.m_Runs.push_back(static_cast<std::uint32_t>(s - end));
        row.m_Runs.push_back(static_cast<std::uint32_t>(e - s));
        end = e;
    }
    row.m_End = static_cast<std::uint32_t>(end);
}

} // namespace

ScanlineArrayT::ScanlineArrayT(PolygonArrayT const& polygons, double rowHeight, ScanlineCoverT cover,
                               std::function<bool()> const* cancelled)
    : m_RowHeight(static_cast<float>(rowHeight))
{
    checkRowHeight(rowHeight);
    BoxT const bounds = polygons.bbox();
    rasterise(polygons, bounds, bounds.m_Min, cover, cancelled);
}

ScanlineArrayT::ScanlineArrayT(PolygonArrayT const& polygons, double rowHeight, PointT const& grid)
    : m_RowHeight(static_cast<float>(rowHeight))
{
    checkRowHeight(rowHeight);
    BoxT const bounds = polygons.bbox();
    PointT origin = bounds.m_Min;
    if (bounds.m_Min.m_X <= bounds.m_Max.m_X)
    {
        if (!std::isfinite(grid.m_X) || !std::isfinite(grid.m_Y))
            throw std::invalid_argument("Scanline grid origin must be finite");
        double const h = static_cast<double>(m_RowHeight);
        // Whole rows and whole units from the grid, so that the array's rows
        // and positions line up with every other array on that grid.
        origin.m_Y = grid.m_Y + std::floor((bounds.m_Min.m_Y - grid.m_Y) / h) * h;
        origin.m_X = grid.m_X + std::floor((bounds.m_Min.m_X - grid.m_X) * kUnitsPerUvD) / kUnitsPerUvD;
        if (!(origin.m_Y <= bounds.m_Min.m_Y))
            origin.m_Y -= h;
        if (!(origin.m_X <= bounds.m_Min.m_X))
            origin.m_X -= 1.0 / kUnitsPerUvD;
    }
    rasterise(polygons, bounds, origin, ScanlineCoverT::Outer);
}

void ScanlineArrayT::checkRowHeight(double rowHeight) const
{
    if (!(rowHeight > 0.0) || !std::isfinite(rowHeight) || !(m_RowHeight > 0.0f))
        throw std::invalid_argument("Scanline row height must be positive and finite");
}

ScanlineArrayT ScanlineArrayT::boxInterior(BoxT const& box, double rowHeight)
{
    ScanlineArrayT result(box.m_Min, rowHeight);
    result.checkRowHeight(rowHeight);
    double const h = static_cast<double>(result.m_RowHeight);
    double const height = box.m_Max.m_Y - box.m_Min.m_Y;
    double const width = box.m_Max.m_X - box.m_Min.m_X;
    if (!std::isfinite(height) || !std::isfinite(width) || !(height > 0.0) || !(width > 0.0))
        return result;
    if (width >= kMaxExtentUv || height >= kMaxExtentUv)
        throwInvalidIslandsError();
    auto const rows = static_cast<std::int64_t>(std::floor((height + kBandTolerance) / h));
    auto const span = static_cast<std::int64_t>(std::floor(width * kUnitsPerUvD));
    if (rows <= 0 || span <= 0)
        return result;
    ScanlineRowT row;
    row.m_Runs = {0, static_cast<std::uint32_t>(span)};
    row.m_End = static_cast<std::uint32_t>(span);
    result.m_Rows.assign(static_cast<std::size_t>(rows), row);
    result.m_RowCount = static_cast<std::int32_t>(rows);
    result.m_Width = static_cast<std::int32_t>(span);
    return result;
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

void ScanlineArrayT::rasterise(PolygonArrayT const& polygonArray, BoxT const& bounds, PointT const& origin,
                               ScanlineCoverT cover, std::function<bool()> const* cancelled)
{
    // Asked once some kRasterCancelPieces pieces of rows were made or
    // sorted since it was asked last.
    std::size_t sinceAsked = 0;
    auto const ask = [&](std::size_t done)
    {
        sinceAsked += done;
        if (sinceAsked < kRasterCancelPieces)
            return;
        sinceAsked = 0;
        throwIfCancelled(cancelled);
    };
    m_Origin = origin;
    PolygonArrayT::LockedPolygonsT const view = polygonArray.polygons();
    std::vector<PolygonT> const& polygons = view.get();

    checkFinite(polygons);
    double const h = static_cast<double>(m_RowHeight);
    bool const hasPoint = bounds.m_Min.m_X <= bounds.m_Max.m_X && bounds.m_Min.m_Y <= bounds.m_Max.m_Y;
    if (!polygons.empty() && hasPoint &&
        (bounds.m_Max.m_X - origin.m_X >= kMaxExtentUv || bounds.m_Max.m_Y - origin.m_Y >= kMaxExtentUv))
        throwInvalidIslandsError();
    if (polygons.empty() || !hasPoint)
    {
        if (cover == ScanlineCoverT::Outer)
            setMinimalRow(bounds);
        return;
    }

    double const rowEstimate = std::floor((bounds.m_Max.m_Y - origin.m_Y - kBandTolerance) / h) + 1.0;
    // A row height below the coordinates' resolution would stack rows that
    // all lie at one height, and billions of them.
    if (!(origin.m_Y + h > origin.m_Y) || !(rowEstimate < kMaxRows))
        throw std::invalid_argument("Scanline row height too small for the shape's coordinates");
    auto const rowCount = static_cast<std::int32_t>(std::max(1.0, rowEstimate));

    RasterScratchT& scratch = rasterScratch();
    std::vector<RowPieceT>& pieces = scratch.m_Pieces;
    pieces.clear();
    // Room for every piece at once: a shape of long edges close together
    // (a comb of thin teeth) makes tens of millions, and a vector that grew
    // by doubling would copy them again and again, seconds in single moves.
    std::size_t room = 0;
    for (PolygonT const& polygon : polygons)
    {
        room += piecesAtMost(polygon.m_Outer, origin.m_Y, h, rowCount);
        for (RingT const& hole : polygon.m_Inners)
            room += piecesAtMost(hole, origin.m_Y, h, rowCount);
    }
    pieces.reserve(room);
    for (std::size_t p = 0; p < polygons.size(); ++p)
    {
        auto const id = static_cast<std::int32_t>(p);
        addRing(polygons[p].m_Outer, id, origin.m_Y, h, rowCount, pieces, ask);
        for (RingT const& hole : polygons[p].m_Inners)
            addRing(hole, id, origin.m_Y, h, rowCount, pieces, ask);
        ask(1);
    }

    // Bucket the pieces by row (counting sort: linear in pieces plus rows).
    // Afterwards rowEnd[r] is where row r's pieces end in `bucketed`. A
    // shape of long edges close together (a comb of thin teeth) makes tens
    // of millions of pieces: the cancel is asked as they are counted and
    // moved.
    std::vector<std::uint32_t>& rowEnd = scratch.m_RowStart;
    rowEnd.assign(static_cast<std::size_t>(rowCount) + 1, 0);
    for (RowPieceT const& piece : pieces)
    {
        ++rowEnd[static_cast<std::size_t>(piece.m_Row) + 1];
        ask(1);
    }
    for (std::size_t r = 0; r < static_cast<std::size_t>(rowCount); ++r)
        rowEnd[r + 1] += rowEnd[r];
    std::vector<RowPieceT>& bucketed = scratch.m_Bucketed;
    // Sized in steps, each asking the cancel: the first touch of a vector of
    // a gigabyte takes seconds.
    bucketed.reserve(pieces.size());
    while (bucketed.size() < pieces.size())
    {
        std::size_t const step = std::min(pieces.size() - bucketed.size(), kRasterCancelPieces);
        bucketed.resize(bucketed.size() + step);
        ask(step);
    }
    bucketed.resize(pieces.size());
    for (RowPieceT const& piece : pieces)
    {
        bucketed[rowEnd[static_cast<std::size_t>(piece.m_Row)]++] = piece;
        ask(1);
    }

    m_Rows.resize(static_cast<std::size_t>(rowCount));
    std::int32_t width = 0;
    bool anyRow = false;
    std::uint32_t rowBegin = 0;
    for (std::int32_t r = 0; r < rowCount; ++r)
    {
        auto const first = bucketed.begin() + rowBegin;
        auto const last = bucketed.begin() + rowEnd[static_cast<std::size_t>(r)];
        rowBegin = rowEnd[static_cast<std::size_t>(r)];
        ask(static_cast<std::size_t>(last - first) + 1);

        // Interior on the row's line: crossings paired within each polygon.
        std::sort(first, last,
                  [](RowPieceT const& a, RowPieceT const& b)
                  { return a.m_Polygon != b.m_Polygon ? a.m_Polygon < b.m_Polygon : a.m_Lo < b.m_Lo; });
        std::vector<std::pair<double, double>>& ranges = scratch.m_Ranges;
        std::vector<std::pair<double, double>>& interior = scratch.m_Merged;
        ranges.clear();
        auto it = first;
        for (; it != last && it->m_Polygon < 0; ++it)
        {
        }
        auto const edgesEnd = it;
        while (it != last)
        {
            auto const next = it + 1;
            if (next != last && next->m_Polygon == it->m_Polygon)
            {
                ranges.emplace_back(it->m_Lo, next->m_Lo);
                it = next + 1;
            }
            else
                ++it; // cannot happen for closed rings; an unpaired crossing is dropped
        }
        // An outer row covers the interior and the edges: merging both at
        // once gives the same union as merging the interior first.
        if (cover == ScanlineCoverT::Outer)
            for (auto e = first; e != edgesEnd; ++e)
                ranges.emplace_back(e->m_Lo, e->m_Hi);
        mergeRanges(ranges, interior);

        std::vector<std::pair<std::int64_t, std::int64_t>>& units = scratch.m_Units;
        units.clear();
        if (cover == ScanlineCoverT::Outer)
        {
            for (auto const& [lo, hi] : interior)
            {
                std::int64_t const s = unitsFloor(lo - origin.m_X);
                std::int64_t const e = std::max(unitsCeil(hi - origin.m_X), s + 1);
                if (e > kMaxPosition)
                    throwInvalidIslandsError();
                units.emplace_back(s, e);
            }
        }
        else
        {
            // Free where the line is inside and no edge passes through the
            // band: the interior minus the merged edge ranges.
            std::vector<std::pair<double, double>>& edges = scratch.m_Edges;
            ranges.clear();
            for (auto e = first; e != edgesEnd; ++e)
                ranges.emplace_back(e->m_Lo, e->m_Hi);
            mergeRanges(ranges, edges);
            std::size_t k = 0;
            for (auto const& [lo, hi] : interior)
            {
                double cursor = lo;
                while (k < edges.size() && edges[k].second <= cursor)
                    ++k;
                for (std::size_t j = k; j < edges.size() && edges[j].first < hi; ++j)
                {
                    if (edges[j].first > cursor)
                        units.emplace_back(unitsCeil(cursor - origin.m_X), unitsFloor(edges[j].first - origin.m_X));
                    cursor = std::max(cursor, edges[j].second);
                }
                if (cursor < hi)
                    units.emplace_back(unitsCeil(cursor - origin.m_X), unitsFloor(hi - origin.m_X));
            }
        }
        ScanlineRowT& row = m_Rows[static_cast<std::size_t>(r)];
        spansToRow(units, row);
        anyRow = anyRow || row.hasRuns();
        width = std::max(width, static_cast<std::int32_t>(row.m_End));
    }
    m_Width = width;
    m_RowCount = rowCount;
    if (cover == ScanlineCoverT::Inner)
        trimTrailingEmptyRows();
    else if (!anyRow)
        setMinimalRow(bounds);
}

} // namespace tgrx_core
