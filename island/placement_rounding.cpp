#include "island/placement_rounding.hpp"

#include "foundation/polygon_offset.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

namespace tgrx_core
{

namespace
{

// The unit roundoff of single precision: a rounding of y moves it by at
// most this times |y|.
constexpr double kFloatRoundoff = 0x1p-24;
// What the bounds leave out: second-order terms (a rounding of a rounded
// value), the double arithmetic of the engine's own matrices and the
// single-precision cosines of the quarter turns of a strategy frame.
constexpr double kSecondOrder = 0x1p-20;
// The polygons of the shapes of one list are turned step by step in double,
// each step moving a point by a few units of its last place.
constexpr double kTurnDrift = 0x1p-50;
// Shapes lie this far out at most beyond their island's coordinates, on top
// of twice them and the margin (the growth itself, and more).
constexpr double kShapeReachSlack = 0x1p-10;
// The most turns a pack list has: every degree, mirrored too.
constexpr std::size_t kMostTurns = 2 * 360;
// The most |cos| + |sin| of a turn.
double const kMostTurnSum = std::sqrt(2.0) * (1.0 + kSecondOrder);

double toFloat(double v)
{
    return static_cast<double>(static_cast<float>(v));
}

// Whether multiplying a float by v gives a float exactly (v 0 or a power of
// two), for products that stay within the normal range.
bool exactFactor(double v)
{
    if (v == 0.0)
        return true;
    int exponent = 0;
    return std::fabs(std::frexp(v, &exponent)) == 0.5 && exponent > -100 && exponent < 100;
}

// How far v lies from the nearest power of two, relative to v (0 for 0): an
// entry f(1/m) v lies that near the float f(1/m) 2^k, so it rounds by no
// more (the sine of a quarter turn in single precision, 1 - 9e-16).
double offPowerOfTwo(double v)
{
    if (v == 0.0)
        return 0.0;
    int exponent = 0;
    double const f = std::fabs(std::frexp(v, &exponent)); // 0.5 <= f < 1
    return std::min(f - 0.5, 1.0 - f) / f;
}

// A rounding in final units of a value of magnitude y (packing units), in
// packing units.
double roundingAt(PlacementRoundingT const& rounding, double y)
{
    return rounding.fitted() ? kFloatRoundoff * y : floatHalfUlp(y);
}

// The largest final coordinate in packing units.
double targetReach(PlacementRoundingT const& rounding)
{
    return rounding.fitted() ? rounding.m_TargetReach * rounding.m_FitScale : rounding.m_TargetReach;
}

// What the host's sums and the translation entry add to a row whose
// products reach p (packing units): the first sum (unless a term is 0), the
// translation entry and the last sum.
double sumTerms(PlacementRoundingT const& rounding, double p, bool termZero)
{
    double const reach = targetReach(rounding);
    double const first = termZero ? 0.0 : roundingAt(rounding, reach + p);
    return first + roundingAt(rounding, reach + p) + roundingAt(rounding, reach);
}

// A row of entries not known one by one, whose products reach p: each
// entry and product rounds.
double anyRow(PlacementRoundingT const& rounding, double p)
{
    return 2.0 * kFloatRoundoff * p + sumTerms(rounding, p, false);
}

// A row (ka, kb) of the packing transform's linear part (the turn and the
// scale, before the fit) applied to UVs up to reach.
double knownRow(PlacementRoundingT const& rounding, double ka, double kb, double reach)
{
    double const p = (std::fabs(ka) + std::fabs(kb)) * reach * (1.0 + kSecondOrder);
    double terms = 0.0;
    for (double const k : {ka, kb})
    {
        if (rounding.fitted())
        {
            // The entry is k f(1/m): as near a float as k is to a power of
            // two; its product with a UV rounds unless it is 0.
            terms += std::min(kFloatRoundoff, offPowerOfTwo(k)) * std::fabs(k) * reach;
            if (k != 0.0)
                terms += kFloatRoundoff * std::fabs(k) * reach;
        }
        else
        {
            double const entry = toFloat(k);
            terms += std::fabs(k - entry) * reach;
            if (!exactFactor(entry))
                terms += floatHalfUlp(std::fabs(entry) * reach);
        }
    }
    bool const termZero =
        rounding.fitted() ? (ka == 0.0 || kb == 0.0) : (toFloat(ka) == 0.0 || toFloat(kb) == 0.0);
    return terms + sumTerms(rounding, p, termZero);
}

// The engine's own roundings between the raster and the matrix, per axis
// (packing units), for a turn whose cosine and sine have magnitudes turnSum
// together (sqrt(2) at most).
double engineTerms(PlacementRoundingT const& rounding, CoverExtentT const& cover, double scaleX,
                   double scaleY, double margin, double turnSum, std::size_t turns)
{
    double const scale = std::max(std::fabs(scaleX), std::fabs(scaleY));
    // The shape turns about a point of the island: its points lie within
    // the island's reach of the origin, and within the turned island's size
    // of that point.
    double const shapeReach =
        (scale * cover.m_Reach + turnSum * scale * cover.m_Size) * (1.0 + kSecondOrder) + std::fabs(margin) +
        kShapeReachSlack;
    double const scaleError =
        std::max(std::fabs(scaleX - toFloat(scaleX)), std::fabs(scaleY - toFloat(scaleY)));
    double const extent = rounding.m_TargetExtent * (rounding.fitted() ? rounding.m_FitScale : 1.0);
    double const fit = rounding.fitted() ? kFloatRoundoff * extent : 0.0;
    return turnSum * scaleError * cover.m_Reach + floatHalfUlp(extent + shapeReach) + fit +
           roundingAt(rounding, targetReach(rounding)) +
           static_cast<double>(turns + 1) * kTurnDrift * shapeReach;
}

// Per axis to the growth: a corner moves by at most sqrt(2) times the axis
// bound; the cover's corners lie up to a grid unit off the faces along each
// axis (the offset grid is in the island's units, enlarged by the scale).
double growthOf(double perAxis, double scaleX, double scaleY)
{
    double const scale = std::max(std::fabs(scaleX), std::fabs(scaleY));
    return std::sqrt(2.0) * perAxis * (1.0 + kSecondOrder) + 2.0 * kClipperUnit * scale;
}

} // namespace

bool PlacementRoundingT::covers(PlacementRoundingT const& other) const
{
    if (other.fitted() && (!fitted() || m_FitScale < other.m_FitScale))
        return false;
    return m_TargetReach >= other.m_TargetReach && m_TargetExtent >= other.m_TargetExtent;
}

double boxReach(BoxT const& box)
{
    if (box.m_Min.m_X > box.m_Max.m_X || box.m_Min.m_Y > box.m_Max.m_Y)
        return 0.0; // no points
    return std::max({std::fabs(box.m_Min.m_X), std::fabs(box.m_Min.m_Y), std::fabs(box.m_Max.m_X),
                     std::fabs(box.m_Max.m_Y)});
}

double floatHalfUlp(double y)
{
    if (!(y > 0.0))
        return 0.0;
    if (!std::isfinite(y))
        return y;
    // Subnormal floats are spaced evenly; no value of interest is that small.
    if (y < static_cast<double>(FLT_MIN))
        return 0x1p-150;
    int exponent = 0;
    std::frexp(y, &exponent); // y = f 2^exponent, 0.5 <= f < 1
    return std::ldexp(1.0, exponent - 25);
}

std::optional<UnheldSpanT> unheldSpan(BoxT const& box)
{
    for (auto const& [lo, hi] : {std::pair{box.m_Min.m_X, box.m_Max.m_X}, std::pair{box.m_Min.m_Y, box.m_Max.m_Y}})
    {
        if (!(lo < hi))
            continue; // one point, or none
        // Floats are densest at the end nearer to 0 (at 0 itself when the
        // span holds it).
        double const at = lo > 0.0 ? lo : hi < 0.0 ? -hi : 0.0;
        double const spacing = 2.0 * floatHalfUlp(at);
        if (hi - lo < spacing)
            return UnheldSpanT{hi - lo, at, spacing};
    }
    return std::nullopt;
}

std::optional<CollapsedSpanT> collapsedSpan(BoxT const& placed, BoxT const& own)
{
    std::pair<double, double> const placedAxes[] = {{placed.m_Min.m_X, placed.m_Max.m_X},
                                                    {placed.m_Min.m_Y, placed.m_Max.m_Y}};
    double const ownSpans[] = {own.m_Max.m_X - own.m_Min.m_X, own.m_Max.m_Y - own.m_Min.m_Y};
    for (std::size_t axis = 0; axis < 2; ++axis)
    {
        auto const [lo, hi] = placedAxes[axis];
        if (!std::isfinite(lo) || lo != hi || !(ownSpans[axis] > 0.0))
            continue;
        double const at = std::fabs(lo);
        return CollapsedSpanT{ownSpans[axis], at, std::nextafter(at, HUGE_VAL) - at};
    }
    return std::nullopt;
}

double placementGrowthAnyTurn(PlacementRoundingT const& rounding, HostInputT const& host,
                              CoverExtentT const& cover, double scaleX, double scaleY, double margin)
{
    double const scale = std::max(std::fabs(scaleX), std::fabs(scaleY));
    // A turned row reaches at most sqrt(2) times the scale.
    double const perAxis = anyRow(rounding, kMostTurnSum * scale * host.m_Reach) +
                           engineTerms(rounding, cover, scaleX, scaleY, margin, kMostTurnSum, kMostTurns);
    return growthOf(perAxis, scaleX, scaleY);
}

double placementGrowth(PlacementRoundingT const& rounding, HostInputT const& host, CoverExtentT const& cover,
                       double scaleX, double scaleY, double margin, std::span<ShapeTurnT const> turns)
{
    double const fx = toFloat(scaleX);
    double const fy = toFloat(scaleY);
    double worst = 0.0;
    for (ShapeTurnT const& turn : turns)
    {
        // The linear part as the shape matrix builds it: the turn times the
        // scales rounded to single precision, mirrored by a negated x scale.
        double const c = std::cos(turn.m_Angle);
        double const s = std::sin(turn.m_Angle);
        double const sx = turn.m_Mirrored ? -fx : fx;
        double const rows[2][2] = {{c * sx, -s * fy}, {s * sx, c * fy}};
        double perAxis = 0.0;
        for (auto const& row : rows)
        {
            double const p = (std::fabs(row[0]) + std::fabs(row[1])) * host.m_Reach * (1.0 + kSecondOrder);
            perAxis = std::max(perAxis, host.m_AxesExact ? knownRow(rounding, row[0], row[1], host.m_Reach)
                                                         : anyRow(rounding, p));
        }
        double const turnSum = std::min((std::fabs(c) + std::fabs(s)) * (1.0 + kSecondOrder), kMostTurnSum);
        perAxis += engineTerms(rounding, cover, scaleX, scaleY, margin, turnSum, turns.size());
        worst = std::max(worst, perAxis);
    }
    return growthOf(worst, scaleX, scaleY);
}

} // namespace tgrx_core
