#include "foundation/scanline_array.hpp"

#include "foundation/errors.hpp"
#include "foundation/thread_scratch.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tgrx_core
{

namespace
{

constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int32_t>::max();
// Origins this close (UV) to a row boundary count as lying on it: the
// single-precision row height puts whole-row positions a few ulps off.
constexpr double kGridTolerance = 1e-7;

// Per-thread run buffer for the in-place row edits of add and subtract. The
// new runs are built here and swapped into the row, so the buffer always holds
// some row's old storage and steady-state edits do not allocate.
struct RowScratchTagT;
std::vector<std::uint32_t>& rowScratch()
{
    return ThreadScratchT<std::vector<std::uint32_t>, RowScratchTagT>::get();
}

// UV length -> units for cutting, rounded by `round` (floor or ceil, so that
// a cut keeps every unit the box touches): boxes may reach far beyond the
// raster (an "everything" box), so out-of-range values saturate.
std::int32_t unitsSaturated(double uv, double (*round)(double))
{
    double const scaled = round(uv * static_cast<double>(ScanlineArrayT::kUnitsPerUv));
    if (std::isnan(scaled))
        return 0;
    if (scaled >= 2147483648.0)
        return std::numeric_limits<std::int32_t>::max();
    if (scaled < -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(scaled);
}

// Row index for cutting, rounded by `round`, raised to 0, capped at the int32
// range.
std::int64_t rowIndexSaturated(double rows, double (*round)(double))
{
    double const rounded = round(rows);
    if (!(rounded > 0.0))
        return 0;
    return rounded >= static_cast<double>(kMaxPosition) ? kMaxPosition : static_cast<std::int64_t>(rounded);
}

// Makes room for a union that needs rowsNeeded rows of width units. A row
// ends at most at the width, so within the limit every row end stays a valid
// signed 32-bit position.
void growRowsForUnion(std::vector<ScanlineRowT>& rows, std::int64_t rowsNeeded, std::int64_t width)
{
    if (width > kMaxPosition || rowsNeeded > kMaxPosition)
        throw std::runtime_error("Scanlines add: the united raster exceeds the 32-bit row format");
    if (static_cast<std::int64_t>(rows.size()) < rowsNeeded)
        rows.resize(static_cast<std::size_t>(rowsNeeded));
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and moves

ScanlineArrayT::ScanlineArrayT(PointT const& origin, double rowHeight)
    : m_Origin(origin), m_RowHeight(static_cast<float>(rowHeight))
{
}

ScanlineArrayT ScanlineArrayT::fromRows(PointT const& origin, double rowHeight,
                                        std::vector<ScanlineRowT> rows)
{
    if (rows.size() > static_cast<std::size_t>(kMaxPosition))
        throw std::invalid_argument("Scanline rows: too many rows");
    ScanlineArrayT result(origin, rowHeight);
    for (ScanlineRowT const& row : rows)
    {
        if (!rowIsValid(row))
            throw std::invalid_argument("Scanline rows: a row breaks the run format");
        result.m_Width = std::max(result.m_Width, static_cast<std::int32_t>(row.m_End));
    }
    result.m_Rows = std::move(rows);
    result.m_RowCount = static_cast<std::int32_t>(result.m_Rows.size());
    return result;
}

// The source is left as a consistent empty array (no rows, width and row
// count 0), so nothing that reads a moved-from array indexes missing rows.
ScanlineArrayT::ScanlineArrayT(ScanlineArrayT&& other) noexcept
    : m_Rows(std::move(other.m_Rows)), m_Origin(other.m_Origin), m_RowHeight(other.m_RowHeight),
      m_Width(other.m_Width), m_RowCount(other.m_RowCount),
      m_MaxSpanCache(std::move(other.m_MaxSpanCache)),
      m_CoveredLengthCache(std::move(other.m_CoveredLengthCache)),
      m_FirstNonEmptyRowCache(std::move(other.m_FirstNonEmptyRowCache))
{
    other.m_Rows.clear();
    other.m_Width = 0;
    other.m_RowCount = 0;
}

ScanlineArrayT& ScanlineArrayT::operator=(ScanlineArrayT&& other) noexcept
{
    if (&other == this)
        return *this;
    m_Rows = std::move(other.m_Rows);
    m_Origin = other.m_Origin;
    m_RowHeight = other.m_RowHeight;
    m_Width = other.m_Width;
    m_RowCount = other.m_RowCount;
    m_MaxSpanCache = std::move(other.m_MaxSpanCache);
    m_CoveredLengthCache = std::move(other.m_CoveredLengthCache);
    m_FirstNonEmptyRowCache = std::move(other.m_FirstNonEmptyRowCache);
    other.m_Rows.clear();
    other.m_Width = 0;
    other.m_RowCount = 0;
    return *this;
}

// ---------------------------------------------------------------------------
// Accessors and derived values

float ScanlineArrayT::width() const
{
    return static_cast<float>(m_Width) * kUvPerUnit;
}

float ScanlineArrayT::height() const
{
    return static_cast<float>(m_RowCount) * m_RowHeight;
}

BoxT ScanlineArrayT::box() const
{
    return {m_Origin,
            {m_Origin.m_X + static_cast<double>(width()), m_Origin.m_Y + static_cast<double>(height())}};
}

float ScanlineArrayT::area() const
{
    return m_RowHeight * coveredLength();
}

float ScanlineArrayT::coveredLength() const
{
    return m_CoveredLengthCache.get(
        [this]
        {
            float sum = 0.0f;
            for (ScanlineRowT const& row : m_Rows)
                sum += static_cast<float>(rowSpanSum(row)) * kUvPerUnit;
            return sum;
        });
}

int ScanlineArrayT::maxSpan() const
{
    return m_MaxSpanCache.get(
        [this]
        {
            int longest = 0;
            for (ScanlineRowT const& row : m_Rows)
                longest = std::max(longest, static_cast<int>(rowMaxSpan(row)));
            return longest;
        });
}

std::int32_t ScanlineArrayT::firstNonEmptyRow() const
{
    for (std::size_t r = 0; r < m_Rows.size(); ++r)
        if (m_Rows[r].hasRuns())
            return static_cast<std::int32_t>(r);
    return -1;
}

std::int32_t ScanlineArrayT::firstNonEmptyRowCached() const
{
    return m_FirstNonEmptyRowCache.get([this] { return firstNonEmptyRow(); });
}

std::int32_t ScanlineArrayT::lastNonEmptyRow() const
{
    for (std::size_t r = m_Rows.size(); r-- > 0;)
        if (m_Rows[r].hasRuns())
            return static_cast<std::int32_t>(r);
    return -1;
}

std::size_t ScanlineArrayT::maxRunCount(std::size_t first, std::size_t last) const
{
    if (m_Rows.empty())
        throw std::out_of_range("Scanlines: maxRunCount of an array without rows");
    if (last == kLastRow)
        last = m_Rows.size() - 1;
    if (first > last || last >= m_Rows.size())
        throw std::out_of_range("Scanlines: maxRunCount row range outside the array");
    std::size_t most = 0;
    for (std::size_t r = first; r <= last; ++r)
        most = std::max(most, m_Rows[r].m_Runs.size());
    return most;
}

bool ScanlineArrayT::rowIsValid(ScanlineRowT const& row)
{
    if (row.m_Runs.size() % 2 != 0)
        return false;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < row.m_Runs.size(); ++i)
    {
        if (i > 0 && row.m_Runs[i] == 0)
            return false;
        sum += row.m_Runs[i];
    }
    return sum == row.m_End && sum <= kMaxPosition;
}

bool ScanlineArrayT::isValid() const
{
    if (m_Width < 0 || m_RowCount < 0 || static_cast<std::size_t>(m_RowCount) != m_Rows.size())
        return false;
    return std::all_of(m_Rows.begin(), m_Rows.end(),
                       [this](ScanlineRowT const& row)
                       { return rowIsValid(row) && static_cast<std::int64_t>(row.m_End) <= m_Width; });
}

// ---------------------------------------------------------------------------
// Edits

void ScanlineArrayT::clear()
{
    m_Rows.clear();
    m_Width = 0;
    m_RowCount = 0;
    invalidateCaches();
}

void ScanlineArrayT::reset(PointT const& origin)
{
    clear();
    m_Origin = origin;
}

void ScanlineArrayT::invalidateCaches()
{
    m_MaxSpanCache.reset();
    m_CoveredLengthCache.reset();
    m_FirstNonEmptyRowCache.reset();
}

void ScanlineArrayT::trimTrailingEmptyRows()
{
    std::size_t keep = m_Rows.size();
    while (keep > 0 && !m_Rows[keep - 1].hasRuns())
        --keep;
    m_Rows.resize(keep);
    m_RowCount = static_cast<std::int32_t>(keep);
}

void ScanlineArrayT::subtract(ScanlineArrayT const& other, ScanlineLocationT const& at)
{
    if (&other == this)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    std::int64_t const otherRows = static_cast<std::int64_t>(other.m_Rows.size());
    std::int64_t const rows = static_cast<std::int64_t>(m_Rows.size());
    if (at.m_X >= m_Width || std::int64_t(at.m_X) + other.m_Width <= 0 || at.m_Y + otherRows <= 0 ||
        at.m_Y >= rows)
        return;

    std::vector<std::uint32_t>& scratch = rowScratch();
    std::int32_t width = 0;
    for (std::int64_t r = 0; r < rows; ++r)
    {
        ScanlineRowT& row = m_Rows[static_cast<std::size_t>(r)];
        if (r >= at.m_Y && r < at.m_Y + otherRows)
            subtractRow(row, other.m_Rows[static_cast<std::size_t>(r - at.m_Y)], at.m_X, scratch);
        width = std::max(width, static_cast<std::int32_t>(row.m_End));
    }
    m_Width = width;
    trimTrailingEmptyRows();
    invalidateCaches();
}

void ScanlineArrayT::add(ScanlineArrayT const& other, ScanlineLocationT const& at)
{
    growForAdd(other, at);
    uniteGrown(other, at);
}

void ScanlineArrayT::growForAdd(ScanlineArrayT const& other, ScanlineLocationT const& at)
{
    if (at.m_Y < 0)
        throw std::runtime_error("Scanlines add: location.y cannot be less than 0");
    if (at.m_X < 0)
        throw std::runtime_error("Scanlines add: location.x cannot be less than 0");
    if (&other == this)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    std::int64_t const rowsNeeded = std::int64_t(at.m_Y) + static_cast<std::int64_t>(other.m_Rows.size());
    std::int64_t const width = std::max<std::int64_t>(m_Width, std::int64_t(at.m_X) + other.m_Width);
    growRowsForUnion(m_Rows, rowsNeeded, width);
    m_Width = static_cast<std::int32_t>(width);
    m_RowCount = std::max(m_RowCount, static_cast<std::int32_t>(rowsNeeded));
    invalidateCaches();
}

void ScanlineArrayT::uniteGrown(ScanlineArrayT const& other, ScanlineLocationT const& at)
{
    if (&other == this)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    std::size_t const otherRows = other.m_Rows.size();
    if (at.m_Y < 0 || at.m_X < 0 || static_cast<std::size_t>(at.m_Y) + otherRows > m_Rows.size() ||
        std::int64_t(at.m_X) + other.m_Width > m_Width)
        throw std::logic_error("Scanlines add: the rows were not grown for the union");
    // A box's rows are long and mostly cold here: the first lines of all of
    // them are asked for at once, so that their misses overlap.
    for (std::size_t j = 0; j < otherRows; ++j)
        __builtin_prefetch(m_Rows[static_cast<std::size_t>(at.m_Y) + j].m_Runs.data());
    std::vector<std::uint32_t>& scratch = rowScratch();
    for (std::size_t j = 0; j < otherRows; ++j)
        uniteRow(m_Rows[static_cast<std::size_t>(at.m_Y) + j], other.m_Rows[j], at.m_X, scratch);
    invalidateCaches();
}

// Cutting by a box keeps every source row whose band reaches into the box's
// height and every unit the box's width touches, so that a cut obstacle
// blocks all it blocked within the box. The result stays on the source's
// grid: its origin is the bottom of the first kept row and the first kept
// unit, at or below and left of the box's corner.
ScanlineArrayT ScanlineArrayT::cut(ScanlineArrayT const& source, BoxT const& box)
{
    if (std::isnan(box.m_Min.m_X) || std::isnan(box.m_Min.m_Y) || std::isnan(box.m_Max.m_X) ||
        std::isnan(box.m_Max.m_Y))
        throw std::invalid_argument("Scanline cut: the box has a NaN coordinate");

    PointT const& so = source.m_Origin;
    double const rowHeight = static_cast<double>(source.m_RowHeight);
    ScanlineArrayT result(PointT(std::max(box.m_Min.m_X, so.m_X), std::max(box.m_Min.m_Y, so.m_Y)), rowHeight);
    if (box.m_Min.m_X > so.m_X + static_cast<double>(source.width()) || so.m_X > box.m_Max.m_X ||
        box.m_Min.m_Y > so.m_Y + static_cast<double>(source.height()) || so.m_Y > box.m_Max.m_Y)
        return result;

    std::int32_t const lo = std::max(0, unitsSaturated(box.m_Min.m_X - so.m_X, std::floor));
    std::int32_t const hi = std::max(0, unitsSaturated(box.m_Max.m_X - so.m_X, std::ceil));
    // An inverted box (hi < lo) has no inside either.
    if (lo >= hi)
        return result;

    std::int64_t const firstRow = rowIndexSaturated((box.m_Min.m_Y - so.m_Y + kGridTolerance) / rowHeight, std::floor);
    std::int64_t const lastRow =
        rowIndexSaturated((box.m_Max.m_Y - so.m_Y - kGridTolerance) / rowHeight, std::ceil) - 1;
    std::int64_t const sourceRows = static_cast<std::int64_t>(source.m_Rows.size());
    result.m_Origin = PointT(so.m_X + static_cast<double>(lo) / static_cast<double>(kUnitsPerUv),
                             so.m_Y + static_cast<double>(firstRow) * rowHeight);
    if (firstRow <= lastRow && firstRow < sourceRows)
        result.m_Rows.reserve(static_cast<std::size_t>(std::min(lastRow + 1, sourceRows) - firstRow));
    for (std::int64_t r = firstRow; r <= lastRow && r < sourceRows; ++r)
    {
        result.m_Rows.push_back(cutRow(source.m_Rows[static_cast<std::size_t>(r)], lo, hi));
        result.m_Width = std::max(result.m_Width, static_cast<std::int32_t>(result.m_Rows.back().m_End));
    }
    result.m_RowCount = static_cast<std::int32_t>(result.m_Rows.size());
    result.trimTrailingEmptyRows();
    return result;
}

// An origin that lies between two rows of this array puts the other array's
// rows across two of ours: each is united into both, so nothing it covers is
// lost to rounding. x rounds to the nearest unit (at most half a unit off).
void ScanlineArrayT::addCovering(ScanlineArrayT const& other)
{
    if (&other == this)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    if (other.m_Rows.empty())
        return;
    double const h = static_cast<double>(m_RowHeight);
    double const rows = (other.m_Origin.m_Y - m_Origin.m_Y) / h;
    double const units = std::round((other.m_Origin.m_X - m_Origin.m_X) * static_cast<double>(kUnitsPerUv));
    if (!std::isfinite(rows) || !std::isfinite(units) || std::fabs(rows) > static_cast<double>(kMaxPosition) ||
        std::fabs(units) > static_cast<double>(kMaxPosition))
        throw std::runtime_error("Scanlines add: the united raster exceeds the 32-bit row format");
    double const nearest = std::round(rows);
    auto firstShift = static_cast<std::int64_t>(nearest);
    auto lastShift = firstShift;
    if (std::fabs(rows - nearest) * h > kGridTolerance)
    {
        firstShift = static_cast<std::int64_t>(std::floor(rows));
        lastShift = firstShift + 1;
    }
    auto const dx = static_cast<std::int64_t>(units);
    std::int64_t const otherRows = static_cast<std::int64_t>(other.m_Rows.size());
    std::int64_t const rowsNeeded = lastShift + otherRows;
    if (rowsNeeded <= 0 || dx + other.m_Width <= 0)
        return;
    growRowsForUnion(m_Rows, rowsNeeded, std::max<std::int64_t>(m_Width, dx + other.m_Width));

    std::vector<std::uint32_t>& scratch = rowScratch();
    ScanlineRowT clipped;
    std::int32_t newWidth = m_Width;
    for (std::int64_t j = 0; j < otherRows; ++j)
    {
        ScanlineRowT const* source = &other.m_Rows[static_cast<std::size_t>(j)];
        if (!source->hasRuns())
            continue;
        std::int64_t offset = dx;
        if (dx < 0)
        {
            // What lies left of this array's origin is dropped.
            clipped = cutRow(*source, static_cast<std::int32_t>(-dx), std::numeric_limits<std::int32_t>::max());
            source = &clipped;
            offset = 0;
            if (!source->hasRuns())
                continue;
        }
        for (std::int64_t shift = firstShift; shift <= lastShift; ++shift)
        {
            std::int64_t const target = shift + j;
            if (target < 0)
                continue;
            ScanlineRowT& row = m_Rows[static_cast<std::size_t>(target)];
            uniteRow(row, *source, static_cast<std::int32_t>(offset), scratch);
            newWidth = std::max(newWidth, static_cast<std::int32_t>(row.m_End));
        }
    }
    m_Width = newWidth;
    m_RowCount = static_cast<std::int32_t>(m_Rows.size());
    invalidateCaches();
}

// ---------------------------------------------------------------------------
// Row operations

std::uint32_t ScanlineArrayT::firstRun(ScanlineRowT const& row)
{
    return row.m_Runs.empty() ? 0 : row.m_Runs[0];
}

std::uint32_t ScanlineArrayT::rowSpanSum(ScanlineRowT const& row)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i < row.m_Runs.size(); i += 2)
        sum += row.m_Runs[i];
    return sum;
}

std::uint32_t ScanlineArrayT::rowMaxSpan(ScanlineRowT const& row)
{
    std::uint32_t longest = 0;
    for (std::size_t i = 1; i < row.m_Runs.size(); i += 2)
        longest = std::max(longest, row.m_Runs[i]);
    return longest;
}

std::int32_t ScanlineArrayT::rowExtent(ScanlineRowT const& row)
{
    return static_cast<std::int32_t>(row.m_End) - static_cast<std::int32_t>(firstRun(row));
}

ScanlineIntervalT ScanlineArrayT::rowExtentAt(ScanlineRowT const& row, std::int32_t offset)
{
    if (row.m_Runs.empty())
        return {offset, offset, 0};
    std::int32_t const start = offset + static_cast<std::int32_t>(row.m_Runs[0]);
    std::int32_t const end = offset + static_cast<std::int32_t>(row.m_End);
    return {start, end, end - start};
}

std::int32_t ScanlineArrayT::intervalOverlap(ScanlineIntervalT const& a, ScanlineIntervalT const& b)
{
    std::int64_t const overlap =
        std::int64_t(std::min(a.m_End, b.m_End)) - std::int64_t(std::max(a.m_Start, b.m_Start));
    return overlap > 0 ? static_cast<std::int32_t>(overlap) : 0;
}

ScanlineRowT ScanlineArrayT::cutRow(ScanlineRowT const& row, std::int32_t lo, std::int32_t hi)
{
    std::int64_t const end = row.m_End;
    if (lo == 0 && end <= hi)
        return row;
    ScanlineRowT out;
    if (row.m_Runs.empty() || end <= lo || hi <= lo)
        return out;

    // Each span is clipped to [lo, hi]; emitted pieces are placed relative to
    // the previous emitted end, which starts at lo.
    std::int64_t emittedEnd = lo;
    std::int64_t pos = 0;
    for (std::size_t i = 0; i + 1 < row.m_Runs.size(); i += 2)
    {
        std::int64_t const s = pos + row.m_Runs[i];
        std::int64_t const e = s + row.m_Runs[i + 1];
        pos = e;
        if (e <= lo)
            continue;
        if (s > hi)
            break;
        std::int64_t const clippedStart = std::max<std::int64_t>(s, lo);
        std::int64_t const clippedEnd = std::min<std::int64_t>(e, hi);
        if (clippedEnd > clippedStart)
        {
            out.m_Runs.push_back(static_cast<std::uint32_t>(clippedStart - emittedEnd));
            out.m_Runs.push_back(static_cast<std::uint32_t>(clippedEnd - clippedStart));
            emittedEnd = clippedEnd;
        }
        if (e > hi)
            break;
    }
    out.m_End = out.m_Runs.empty() ? 0 : static_cast<std::uint32_t>(emittedEnd - lo);
    return out;
}

void ScanlineArrayT::subtractRow(ScanlineRowT& row, ScanlineRowT const& other, std::int32_t offset)
{
    std::vector<std::uint32_t> scratch;
    subtractRow(row, other, offset, scratch);
}

// Set difference by walking both span lists once in position order. Pieces
// of the row's spans not covered by the other row are emitted; a piece that
// touches the previous one is merged into it, so the row invariants hold.
void ScanlineArrayT::subtractRow(ScanlineRowT& row, ScanlineRowT const& other, std::int32_t offset,
                                 std::vector<std::uint32_t>& scratch)
{
    if (row.m_Runs.empty() || other.m_Runs.empty() || std::int64_t(row.m_End) <= offset ||
        std::int64_t(other.m_End) + offset < 1)
        return;

    std::vector<std::uint32_t>& out = scratch;
    out.clear();
    out.reserve(row.m_Runs.size() + other.m_Runs.size());
    std::int64_t outEnd = 0;
    auto emit = [&](std::int64_t s, std::int64_t e)
    {
        if (!out.empty() && s == outEnd)
            out.back() += static_cast<std::uint32_t>(e - s);
        else
        {
            out.push_back(static_cast<std::uint32_t>(s - outEnd));
            out.push_back(static_cast<std::uint32_t>(e - s));
        }
        outEnd = e;
    };

    std::size_t const otherRuns = other.m_Runs.size();
    std::size_t j = 0;
    std::int64_t bStart = std::int64_t(offset) + other.m_Runs[0];
    std::int64_t bEnd = bStart + other.m_Runs[1];
    std::int64_t pos = 0;
    for (std::size_t i = 0; i + 1 < row.m_Runs.size(); i += 2)
    {
        std::int64_t cur = pos + row.m_Runs[i];
        std::int64_t const e = cur + row.m_Runs[i + 1];
        pos = e;
        while (cur < e)
        {
            while (j < otherRuns && bEnd <= cur)
            {
                j += 2;
                if (j < otherRuns)
                {
                    bStart = bEnd + other.m_Runs[j];
                    bEnd = bStart + other.m_Runs[j + 1];
                }
            }
            if (j >= otherRuns || bStart >= e)
            {
                emit(cur, e);
                cur = e;
            }
            else if (bStart > cur)
            {
                emit(cur, bStart);
                cur = bEnd;
            }
            else
                cur = bEnd;
        }
    }
    row.m_Runs.assign(out.begin(), out.end());
    row.m_End = row.m_Runs.empty() ? 0 : static_cast<std::uint32_t>(outEnd);
}

void ScanlineArrayT::uniteRow(ScanlineRowT& dest, ScanlineRowT const& source, std::int32_t offset)
{
    std::vector<std::uint32_t> scratch;
    uniteRow(dest, source, offset, scratch);
}

// Row union, edited in place: the destination's spans that end before the
// source's first span starts, and those that start after its last one ends,
// stay as they are; only the stretch between is merged (in order of start,
// the source's on a tie) and spliced in, and the first span after it gets its
// gap from the new end. A box row holds many islands' spans, an island row a
// few, so most of the row is only summed over, not rewritten.
void ScanlineArrayT::uniteRow(ScanlineRowT& dest, ScanlineRowT const& source, std::int32_t offset,
                              std::vector<std::uint32_t>& scratch)
{
    if (offset < 0)
        throw std::invalid_argument("Scanline row union: offset cannot be less than 0");
    if (source.m_Runs.empty())
        return;
    if (dest.m_Runs.empty())
    {
        dest.m_Runs.assign(source.m_Runs.begin(), source.m_Runs.end());
        dest.m_Runs[0] += static_cast<std::uint32_t>(offset);
        dest.m_End = source.m_End + static_cast<std::uint32_t>(offset);
        return;
    }

    RunListT& a = dest.m_Runs;
    RunListT const& b = source.m_Runs;
    std::int64_t const sourceStart = std::int64_t(offset) + b[0];
    std::int64_t const sourceEnd = std::int64_t(offset) + source.m_End;
    // [0, k): spans that end before the source starts; before: where they end.
    std::uint32_t const* const runs = a.data();
    std::size_t const size = a.size();
    std::size_t k = 0;
    std::int64_t before = 0;
    for (; k < size; k += 2)
    {
        std::int64_t const end = before + runs[k] + runs[k + 1];
        if (end >= sourceStart)
            break;
        before = end;
    }
    // [k, m): spans that start at or before the source's end; after: where they end.
    std::size_t m = k;
    std::int64_t after = before;
    for (; m < a.size(); m += 2)
    {
        std::int64_t const start = after + a[m];
        if (start > sourceEnd)
            break;
        after = start + a[m + 1];
    }

    std::vector<std::uint32_t>& out = scratch;
    out.clear();
    std::int64_t e = before;
    // Adds the span [s, s + len) to the output, relative to before.
    auto merge = [&](std::int64_t s, std::int64_t len)
    {
        if (s > e)
        {
            out.push_back(static_cast<std::uint32_t>(s - e));
            out.push_back(static_cast<std::uint32_t>(len));
            e = s + len;
        }
        else if (s + len > e)
        {
            if (out.empty())
            {
                out.push_back(0);
                out.push_back(0);
            }
            out.back() += static_cast<std::uint32_t>(s + len - e);
            e = s + len;
        }
    };
    constexpr std::int64_t kDone = std::numeric_limits<std::int64_t>::max();
    std::size_t ia = k;
    std::size_t ib = 0;
    std::int64_t posA = before;
    std::int64_t posB = offset;
    while (ia < m || ib < b.size())
    {
        std::int64_t const sA = ia < m ? posA + a[ia] : kDone;
        std::int64_t const sB = ib < b.size() ? posB + b[ib] : kDone;
        if (sB <= sA)
        {
            merge(sB, b[ib + 1]);
            posB = sB + b[ib + 1];
            ib += 2;
        }
        else
        {
            merge(sA, a[ia + 1]);
            posA = sA + a[ia + 1];
            ia += 2;
        }
    }
    // The first span after the stretch starts past its new end.
    if (m < a.size())
        a[m] = static_cast<std::uint32_t>(after + a[m] - e);
    std::size_t const old = m - k;
    if (out.size() > old)
        a.insert(a.begin() + static_cast<std::ptrdiff_t>(m), out.size() - old, 0);
    else if (out.size() < old)
        a.erase(a.begin() + static_cast<std::ptrdiff_t>(k + out.size()),
                a.begin() + static_cast<std::ptrdiff_t>(m));
    std::copy(out.begin(), out.end(), a.begin() + static_cast<std::ptrdiff_t>(k));
    dest.m_End = static_cast<std::uint32_t>(std::max<std::int64_t>(dest.m_End, sourceEnd));
}

} // namespace tgrx_core
