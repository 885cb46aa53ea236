/*
 * Serves the boxes of a stage's target, either from a stored list or computed from one tile and
 * integer steps. The free functions walk a target from begin to end through boxAt, and the finite
 * target builds its overlap answers on them. The infinite target refuses such full walks and
 * instead narrows the tile range by arithmetic. Both kinds check incoming boxes with one shared
 * validation, and each constructed or copied target draws its number from a common atomic counter.
 */
#include "pack/stage_target.hpp"

#include "foundation/errors.hpp"
#include "foundation/geometry_bg.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>

namespace tgrx_core
{

namespace bg = boost::geometry;

namespace
{

// Serial numbers of targets; relaxed order is enough: only uniqueness matters.
std::atomic<std::uint64_t> g_NextTargetId{0};

// Streaming prints the constant as 0.05, so the text follows the constant if it changes;
// std::to_string would give 0.050000.
std::string tooSmallBoxMessage()
{
    std::ostringstream out;
    out << "Target box dimensions must be larger than " << kMinTargetBoxDimension;
    return out.str();
}

// Shared check of every target box: finite corners, at least the minimum size
// on both axes (a flipped box has negative extent and fails too).
void validateTargetBox(BoxT const& box)
{
    // The finite test has to come first: a NaN extent compares false with the minimum, so the size
    // test alone would accept it.
    if (!std::isfinite(box.m_Min.m_X) || !std::isfinite(box.m_Min.m_Y) || !std::isfinite(box.m_Max.m_X) ||
        !std::isfinite(box.m_Max.m_Y))
        throw InputErrorT("Target box coordinates must be finite");
    if (box.width() < kMinTargetBoxDimension || box.height() < kMinTargetBoxDimension)
        throw InputErrorT(tooSmallBoxMessage());
}

} // namespace

// ---- base and iteration ---------------------------------------------------------

StageTargetT::StageTargetT() : m_Id(g_NextTargetId.fetch_add(1, std::memory_order_relaxed)) {}

// The source's id is not copied. The derived classes' defaulted copy constructors run this one,
// which is how clone gets its new id.
StageTargetT::StageTargetT(StageTargetT const&) : m_Id(g_NextTargetId.fetch_add(1, std::memory_order_relaxed)) {}

TileFillingMethodForceT StageTargetT::forcedTileFillingMethod() const
{
    return {TGRX_TILE_FILLING_METHOD::SIMULTANEOUSLY, false};
}

void StageTargetT::candidateBoxes(BoxT const&, std::int64_t& first, std::int64_t& last) const
{
    // The range is half-open: a target with three boxes gives first 0 and last 3.
    first = 0;
    last = end().index();
}

StageTargetIteratorT stageTargetBegin(StageTargetT const& target)
{
    return target.begin();
}

StageTargetIteratorT stageTargetEnd(StageTargetT const& target)
{
    return target.end();
}

bool isLargestBox(BoxT const& box, BoxDimensionsT const& largest)
{
    // The largest width and height may come from different boxes. With boxes 1 x 2 and 2 x 1 the
    // largest is 2 x 2, and neither box matches.
    constexpr double kTolerance = 1e-5;
    return std::fabs(box.width() - largest.m_Width) <= kTolerance &&
           std::fabs(box.height() - largest.m_Height) <= kTolerance;
}

bool targetOverlapsBox(StageTargetT const& target, BoxT const& box)
{
    // An empty target gives false. On an infinite target this would try up to 2^31 - 1 tiles when
    // none overlaps.
    for (StageTargetIteratorT it = target.begin(), end = target.end(); it != end; ++it)
    {
        if (target.boxAt(it).intersects(box))
            return true;
    }
    return false;
}

bool targetsOverlap(StageTargetT const& a, StageTargetT const& b)
{
    for (StageTargetIteratorT ia = a.begin(), endA = a.end(); ia != endA; ++ia)
    {
        BoxT const boxA = a.boxAt(ia);
        for (StageTargetIteratorT ib = b.begin(), endB = b.end(); ib != endB; ++ib)
        {
            if (boxA.intersects(b.boxAt(ib)))
                return true;
        }
    }
    return false;
}

bool targetsIntersect(StageTargetT const& a, StageTargetT const& b)
{
    // For finite a and b this runs b.intersectsImpl(a), then targetsOverlap(b, a). An infinite a
    // throws at once and an infinite b throws in intersectsImpl, even when the other target is
    // empty.
    return a.intersects(b);
}

// ---- finite target -----------------------------------------------------------------

void StdStageTargetT::append(BoxT const& box)
{
    validateTargetBox(box);
    {
        // Held from reading the old area to storing the new one, as both unlocked accessors need
        // it; current refers to the stored polygons until they are replaced.
        PolygonArrayT::LockT const lock = m_Polygons.lock();
        PolygonArrayT::PolygonsT const& current = m_Polygons.polygonsUnlocked();
        if (!current.empty())
        {
            // A box wholly inside the covered area adds nothing.
            MultiPolygonT uncovered;
            // With 0..1 covered on both axes, a box 0.2..0.8 leaves nothing and is not listed. A
            // box reaching out to 1.5 leaves a remainder and is listed whole, so listed boxes can
            // overlap. A box covered jointly by several earlier ones is dropped too.
            bg::difference(box, current, uncovered);
            if (uncovered.empty())
                return;
        }
        // The union goes into its own variable because it reads current, the very polygons it will
        // replace.
        MultiPolygonT united;
        bg::union_(current, box, united);
        // List the box first: if that throws, the target is unchanged.
        m_Boxes.push_back(box);
        m_Polygons.setPolygonsUnlocked(std::move(united));
    }
    // Despite the names these keep the maximum per axis: boxes 1 x 0.5 and 0.5 x 2 give 1 x 2. The
    // start value -1 lets the first box replace it.
    m_MinBoxWidth = std::max(m_MinBoxWidth, box.width());
    m_MinBoxHeight = std::max(m_MinBoxHeight, box.height());
}

StageTargetIteratorT StdStageTargetT::end() const
{
    return {this, static_cast<std::uint32_t>(m_Boxes.size())};
}

std::unique_ptr<StageTargetT> StdStageTargetT::clone() const
{
    // The copy constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<StageTargetT>(new StdStageTargetT(*this));
}

BoxT StdStageTargetT::bbox() const
{
    return m_Polygons.bbox();
}

bool StdStageTargetT::isBoxTooSmall(BoxT const& box) const
{
    // The comparison is strict, so a box of equal size passes. An empty target holds -1 on both
    // axes and finds no valid box too small.
    return m_MinBoxWidth > box.width() || m_MinBoxHeight > box.height();
}

bool StdStageTargetT::overlaps(BoxT const& box) const
{
    return targetOverlapsBox(*this, box);
}

bool StdStageTargetT::intersects(StageTargetT const& other) const
{
    return other.intersectsImpl(*this);
}

bool StdStageTargetT::intersectsImpl(StageTargetT const& other) const
{
    return targetsOverlap(*this, other);
}

double StdStageTargetT::area() const
{
    double sum = 0.0;
    for (BoxT const& box : m_Boxes)
        sum += box.width() * box.height();
    return sum;
}

// ---- infinite target ---------------------------------------------------------------

InfStageTargetT::InfStageTargetT(BoxT const& box, std::int32_t stepX, std::int32_t stepY)
    : m_Box(box), m_StepX(stepX), m_StepY(stepY)
{
    validateTargetBox(box);
    // One step may be 0: steps (1, 0) give a row, (0, 1) a column and (1, 1) a diagonal. Negative
    // steps run the other way.
    if (stepX == 0 && stepY == 0)
        throw InputErrorT("Target tile steps must not both be 0");
}

// Tile i lies i x step tile sizes from tile 0 on each axis. The range is
// widened by one tile on each side against rounding; the tiles in it are
// still tested exactly.
void InfStageTargetT::candidateBoxes(BoxT const& bounds, std::int64_t& first, std::int64_t& last) const
{
    first = 0;
    last = end().index();
    // Written as a negation so that a NaN bound, like an inverted box, counts as no geometry.
    if (!(bounds.m_Min.m_X <= bounds.m_Max.m_X && bounds.m_Min.m_Y <= bounds.m_Max.m_Y))
    {
        last = first; // no geometry: nothing to overlap
        return;
    }
    // The lambda narrows first and last by reference, so the second call starts from the first
    // call's range and the result satisfies both axes.
    auto const axis = [&](std::int32_t step, double size, double tileMin, double tileMax, double lo, double hi) {
        if (step == 0)
        {
            // Every tile shares this coordinate range.
            if (tileMin > hi || tileMax < lo)
                last = first;
            return;
        }
        // tileMin + i step size <= hi and tileMax + i step size >= lo.
        double const stride = static_cast<double>(step) * size;
        // For a tile 0..1 with step 1 and bounds 2.2..2.8, a is 1.2 and b is 2.8. That gives first
        // 0 and last 5, which encloses tile 2.
        double a = (lo - tileMax) / stride;
        double b = (hi - tileMin) / stride;
        // A negative step reverses the two limits.
        if (a > b)
            std::swap(a, b);
        double const from = std::max(std::floor(a) - 1.0, static_cast<double>(first));
        // Of the 2 added, one is the widening and one makes the end exclusive.
        double const to = std::min(std::ceil(b) + 2.0, static_cast<double>(last));
        first = static_cast<std::int64_t>(from);
        // Bounds wholly before tile 0 put the end below first; the maximum turns that into an
        // empty range.
        last = std::max(first, static_cast<std::int64_t>(to));
    };
    axis(m_StepX, m_Box.width(), m_Box.m_Min.m_X, m_Box.m_Max.m_X, bounds.m_Min.m_X, bounds.m_Max.m_X);
    axis(m_StepY, m_Box.height(), m_Box.m_Min.m_Y, m_Box.m_Max.m_Y, bounds.m_Min.m_Y, bounds.m_Max.m_Y);
}

StageTargetIteratorT InfStageTargetT::end() const
{
    return {this, static_cast<std::uint32_t>(kInfTargetSize)};
}

std::unique_ptr<StageTargetT> InfStageTargetT::clone() const
{
    return std::unique_ptr<StageTargetT>(new InfStageTargetT(*this));
}

PolygonArrayT const& InfStageTargetT::toPolyArray() const
{
    throw UnsupportedFunctionErrorT();
}

BoxT InfStageTargetT::bbox() const
{
    throw UnsupportedFunctionErrorT();
}

BoxDimensionsT InfStageTargetT::minBoxDimensions() const
{
    return {m_Box.width(), m_Box.height()};
}

bool InfStageTargetT::isBoxTooSmall(BoxT const& box) const
{
    return m_Box.width() > box.width() || m_Box.height() > box.height();
}

bool InfStageTargetT::overlaps(BoxT const&) const
{
    throw UnsupportedFunctionErrorT();
}

bool InfStageTargetT::intersects(StageTargetT const&) const
{
    throw UnsupportedFunctionErrorT();
}

bool InfStageTargetT::intersectsImpl(StageTargetT const&) const
{
    // Reached when a finite target is asked whether it intersects an infinite one.
    throw UnsupportedFunctionErrorT();
}

double InfStageTargetT::area() const
{
    return DBL_MAX;
}

TileFillingMethodForceT InfStageTargetT::forcedTileFillingMethod() const
{
    return {TGRX_TILE_FILLING_METHOD::ONE_BY_ONE, true};
}

BoxT InfStageTargetT::boxAt(StageTargetIteratorT const& it) const
{
    // 64-bit products: a uint32 index times an int32 step cannot overflow.
    std::int64_t const i = it.index();
    // Each tile is computed from tile 0, so rounding does not build up along the row. A unit box
    // at 0..1 with steps (2, 0) puts tile 3 at x 6..7 with y unchanged.
    double const dx = static_cast<double>(i * m_StepX) * m_Box.width();
    double const dy = static_cast<double>(i * m_StepY) * m_Box.height();
    return {m_Box.m_Min.m_X + dx, m_Box.m_Min.m_Y + dy, m_Box.m_Max.m_X + dx, m_Box.m_Max.m_Y + dy};
}

} // namespace tgrx_core
