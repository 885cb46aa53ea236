#pragma once
// The raster form of a 2D shape: horizontal rows of equal height stacked up
// from an origin, each row holding the covered x-intervals of the shape as
// integer run lengths. Collision tests, placement and shape comparison all
// work on this form.
//
// Units: x positions and lengths are integers of 2^-20 UV ("units"); one UV
// is 1048576 units. A UV length d becomes (int32)roundf((float)d * 1048576.0f)
// units, and n units become (float)n * 9.5367431640625e-07f UV. Positions
// derived from runs are signed 32-bit, so a row reaches at most 2^31 - 1
// units (just under 2048 UV) from the origin.
//
// Row format (ScanlineRowT): runs alternate gap, span, gap, span, ... and
// start with a gap; each span starts at the sum of all runs before it. The run
// count is even, no trailing gap is stored, only the first gap may be 0, and
// every other run is at least 1 (touching spans are one span). `m_End` is the
// sum of all runs (0 for a row without runs).
//
// Threads: rows and fields are not guarded; an array is changed by one thread
// while nobody else reads it. The derived values (area, covered length,
// longest span, first non-empty row) sit in atomic caches, so several threads
// may read them from a shared, unchanging array.

#include "foundation/atomic_value_cache.hpp"
#include "foundation/geometry.hpp"
#include "foundation/polygon.hpp"
#include "foundation/run_list.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace tgrx_core
{

class PolygonArrayT;

// What a row of a rasterised polygon stands for. A row covers a band of one
// row height, not a line:
// - Outer: every x at which some point of the shape lies within the band
//   (islands and obstacles: rasters that do not collide keep their shapes
//   apart, and a shape thinner than a row still covers the rows it touches);
// - Inner: only the x at which the band's whole height lies inside the shape
//   (the free space of targets).
enum class ScanlineCoverT
{
    Outer,
    Inner,
};

struct ScanlineRowT
{
    RunListT m_Runs;                   // gap0, span0, gap1, span1, ...
    std::uint32_t m_End = 0;           // sum of all runs: where the last span ends

    bool hasRuns() const { return !m_Runs.empty(); }
    bool operator==(ScanlineRowT const&) const = default;
};

// Where one array lies inside another: its x = 0 at `m_X` units of the
// receiving array, its row 0 on the receiving array's row `m_Y`. Both arrays
// share one row height; `m_RowHeight` only records it.
struct ScanlineLocationT
{
    float m_RowHeight = 0.0f;
    std::int32_t m_X = 0;
    std::int32_t m_Y = 0;
};

// A closed range of positions in units.
struct ScanlineIntervalT
{
    std::int32_t m_Start = 0;
    std::int32_t m_End = 0;
    std::int32_t m_Length = 0;

    bool operator==(ScanlineIntervalT const&) const = default;
};

class ScanlineArrayT
{
public:
    static constexpr float kUnitsPerUv = 1048576.0f;          // 2^20
    static constexpr float kUvPerUnit = 9.5367431640625e-07f; // 2^-20
    static constexpr std::size_t kLastRow = std::numeric_limits<std::size_t>::max();

    // An empty array at the origin; rowHeight is stored as float.
    ScanlineArrayT(PointT const& origin, double rowHeight);
    // Rasterises the polygons (even-odd within a polygon, united across
    // polygons) with origin at their bounding-box minimum. An outer array
    // without any covered position (no polygons) gets the minimal row: one
    // span of the bounds' width; an inner one has no rows then.
    // InvalidIslandsErrorT when a coordinate is not finite or the shape
    // reaches 2048 UV from its origin; std::invalid_argument for a row
    // height that is not positive and finite. cancelled, when given, is
    // asked as the polygons' edges are cut into rows and between rows (a
    // shape of very many edges takes seconds): OpCancelledExceptionT once it
    // answers true.
    ScanlineArrayT(PolygonArrayT const& polygons, double rowHeight, ScanlineCoverT cover = ScanlineCoverT::Outer,
                   std::function<bool()> const* cancelled = nullptr);
    // An outer raster whose origin lies on the grid through `grid`: a whole
    // number of rows and of units away from it, at or below the bounding-box
    // minimum. Arrays on one grid line up exactly when added or subtracted.
    ScanlineArrayT(PolygonArrayT const& polygons, double rowHeight, PointT const& grid);
    // The free space of a box: the rows that lie wholly inside it, each one
    // span of the box's width rounded down to units. Origin at the box minimum.
    static ScanlineArrayT boxInterior(BoxT const& box, double rowHeight);

    // An array made of the given rows (row 0 first); width and row count
    // follow from them. std::invalid_argument when a row breaks the row format.
    static ScanlineArrayT fromRows(PointT const& origin, double rowHeight, std::vector<ScanlineRowT> rows);

    ScanlineArrayT(ScanlineArrayT&& other) noexcept;
    ScanlineArrayT& operator=(ScanlineArrayT&& other) noexcept;
    ScanlineArrayT(ScanlineArrayT const&) = delete;
    ScanlineArrayT& operator=(ScanlineArrayT const&) = delete;
    ~ScanlineArrayT() = default;

    // -- accessors ---------------------------------------------------------
    // True when there are no rows (rows without runs still count as rows).
    bool empty() const { return m_Rows.empty(); }
    PointT& origin() { return m_Origin; }
    PointT const& origin() const { return m_Origin; }
    std::vector<ScanlineRowT> const& rows() const { return m_Rows; }
    ScanlineRowT const& row(std::size_t index) const { return m_Rows[index]; }
    float rowHeight() const { return m_RowHeight; }
    // Largest row end, in units.
    std::int32_t widthUnits() const { return m_Width; }
    std::int32_t rowCount() const { return m_RowCount; }

    // Width in UV: widthUnits() * 2^-20 in float.
    float width() const;
    // rowCount * rowHeight in float.
    float height() const;
    // origin to origin + (width(), height()).
    BoxT box() const;

    // The row format holds for every row, the row count matches the rows and
    // the width covers every row end.
    bool isValid() const;
    // Even run count, only the first gap may be 0, no other run is 0, the end
    // is the sum of the runs and a signed 32-bit position.
    static bool rowIsValid(ScanlineRowT const& row);

    // -- derived values (cached; safe to call from several threads) --------
    // rowHeight * coveredLength(), in float.
    float area() const;
    // Sum over rows of the covered length in UV, accumulated in float.
    float coveredLength() const;
    // Longest span in units; 0 without rows.
    int maxSpan() const;
    // Index of the first row with runs, -1 when none; computed on every call.
    std::int32_t firstNonEmptyRow() const;
    // The same, kept until the covered positions change.
    std::int32_t firstNonEmptyRowCached() const;
    std::int32_t lastNonEmptyRow() const;
    // Largest run count (gaps and spans) among rows first..last inclusive;
    // last = kLastRow means the last row. std::out_of_range for an empty
    // range or rows outside the array.
    std::size_t maxRunCount(std::size_t first = 0, std::size_t last = kLastRow) const;

    // -- edits ---------------------------------------------------------------
    // Removes all rows; the row list keeps its capacity.
    void clear();
    // clear(), then a new origin; the row height stays.
    void reset(PointT const& origin);
    void invalidateCaches();
    // Drops the rows after the last row with runs (all rows when none has).
    void trimTrailingEmptyRows();
    // Removes every position that `other`, placed at `at`, covers.
    // OpNotSupportedExceptionT when other is this array.
    void subtract(ScanlineArrayT const& other, ScanlineLocationT const& at);
    // Unites `other`, placed at `at`, into this array; missing rows are
    // appended. std::runtime_error for a negative location, or when the
    // result would leave the 32-bit row format; OpNotSupportedExceptionT when
    // other is this array.
    void add(ScanlineArrayT const& other, ScanlineLocationT const& at);
    // add in two steps: growForAdd checks the location and appends the
    // missing rows (the row count and width are then final), and
    // uniteGrown unites other's rows into rows that are there. Between the
    // two only the rows other covers are stale, and the second touches
    // nothing else, so it may run on another thread while this array's row
    // count is read.
    void growForAdd(ScanlineArrayT const& other, ScanlineLocationT const& at);
    void uniteGrown(ScanlineArrayT const& other, ScanlineLocationT const& at);

    // Unites `other` where its origin lies relative to this origin. An origin
    // between two row boundaries unites each of its rows into both rows it
    // straddles, so every position it covers stays covered; x rounds to the
    // nearest unit. Parts below or left of this origin are dropped.
    // std::runtime_error when the result would leave the 32-bit row format;
    // OpNotSupportedExceptionT when other is this array.
    void addCovering(ScanlineArrayT const& other);

    // The source rows and units that reach into the box, as a new array on
    // the source's grid: its origin is the bottom of the first kept row and
    // the first kept unit, at or below and left of the box corner (the box
    // corner when the box misses the source).
    // std::invalid_argument for a box with a NaN coordinate.
    static ScanlineArrayT cut(ScanlineArrayT const& source, BoxT const& box);
    ScanlineArrayT cut(BoxT const& box) const { return cut(*this, box); }

    // -- shape measures ------------------------------------------------------
    // Dissimilarity in [0, 2.2] of this shape and other, centred on each
    // other; exact compares spans, otherwise only each row's extent.
    // With a limit, the rows are compared only until the result can no
    // longer come below it: a value not below the limit is returned then
    // (below the limit the result is the same as without one).
    float shapeDifference(ScanlineArrayT const& other, bool exact,
                          float limit = std::numeric_limits<float>::infinity()) const;
    // threshold > shapeDifference(other, exact).
    bool isSimilar(ScanlineArrayT const& other, bool exact, float threshold) const;

    // -- row operations --------------------------------------------------------
    // Where the first span starts (the leading gap); 0 without runs.
    static std::uint32_t firstRun(ScanlineRowT const& row);
    static std::uint32_t rowEnd(ScanlineRowT const& row) { return row.m_End; }
    static std::uint32_t rowSpanSum(ScanlineRowT const& row);
    static std::uint32_t rowMaxSpan(ScanlineRowT const& row);
    // end - firstRun.
    static std::int32_t rowExtent(ScanlineRowT const& row);
    // {offset + firstRun, offset + end}; the empty interval at offset without runs.
    static ScanlineIntervalT rowExtentAt(ScanlineRowT const& row, std::int32_t offset);
    // Length of the common part of [a.start, a.end] and [b.start, b.end], >= 0.
    static std::int32_t intervalOverlap(ScanlineIntervalT const& a, ScanlineIntervalT const& b);
    // The part of row inside [lo, hi], re-based so that lo becomes 0.
    static ScanlineRowT cutRow(ScanlineRowT const& row, std::int32_t lo, std::int32_t hi);
    // row := row minus (other shifted right by offset); offset may be negative.
    static void subtractRow(ScanlineRowT& row, ScanlineRowT const& other, std::int32_t offset);
    // The same, building the new runs in `scratch`, whose storage is reused
    // from call to call; they are then copied into the row.
    static void subtractRow(ScanlineRowT& row, ScanlineRowT const& other, std::int32_t offset,
                            std::vector<std::uint32_t>& scratch);
    // dest := dest united with (source shifted right by offset >= 0).
    // std::invalid_argument for a negative offset.
    static void uniteRow(ScanlineRowT& dest, ScanlineRowT const& source, std::int32_t offset);
    static void uniteRow(ScanlineRowT& dest, ScanlineRowT const& source, std::int32_t offset,
                         std::vector<std::uint32_t>& scratch);
    // Covered length of the intersection over that of the union of a and b
    // shifted by offset; 1 when both are empty.
    static float rowOverlapRatio(ScanlineRowT const& a, ScanlineRowT const& b, std::int32_t offset);
    // The same ratio for the rows' extents (first to last covered position).
    static float rowExtentOverlapRatio(ScanlineRowT const& a, ScanlineRowT const& b, std::int32_t offset);
    // Appends every offset >= 0 at which a span of other starts where a span of
    // row starts, or ends where one ends; then sorts the whole list.
    static void touchingPositions(ScanlineRowT const& row, ScanlineRowT const& other,
                                  std::vector<std::int32_t>& out);

    // -- rasterisation helpers -----------------------------------------------
    // One row from sorted x positions whose first entry is the left edge:
    // the intervals between consecutive positions alternate gap and span.
    // std::invalid_argument when xs is not sorted; InvalidIslandsErrorT when a
    // position lies 2048 UV or more from the first.
    static ScanlineRowT rowFromCrossings(std::vector<double> const& xs);
    static void rowFromCrossings(std::vector<double> const& xs, ScanlineRowT& out);
    // Gives an array without any span one span of the bounds' width (at least
    // one unit) in row 0.
    void setMinimalRow(BoxT const& bounds);

    // UV length -> units, (int32)roundf((float)d * 2^20). InvalidIslandsErrorT
    // when the result does not fit in 32 bits (or d is NaN).
    static std::int32_t toUnits(double uv);
    // Units -> UV, in float.
    static float toUv(std::int64_t units) { return static_cast<float>(units) * kUvPerUnit; }

private:
    void checkRowHeight(double rowHeight) const;
    void rasterise(PolygonArrayT const& polygons, BoxT const& bounds, PointT const& origin, ScanlineCoverT cover,
                   std::function<bool()> const* cancelled = nullptr);

    std::vector<ScanlineRowT> m_Rows; // index 0 is the bottom row
    PointT m_Origin;                  // x = 0 of every row, bottom of row 0
    float m_RowHeight = 0.0f;         // UV
    std::int32_t m_Width = 0;         // largest row end, units
    std::int32_t m_RowCount = 0;      // always m_Rows.size()
    // Filled by const readers on any thread.
    AtomicValueCacheT<int> m_MaxSpanCache;
    AtomicValueCacheT<float> m_CoveredLengthCache;
    AtomicValueCacheT<std::int32_t> m_FirstNonEmptyRowCache;
};

} // namespace tgrx_core
