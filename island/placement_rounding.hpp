#pragma once
// How far single-precision rounding can move a corner of a placed island
// from where its packing shape held it in the raster: packing shapes grow by
// that much beyond half the margin, so that islands keep the margin and stay
// in their box as the host sees them.
//
// A placed island reaches the host as the float[9] matrix M^ (the engine's
// double matrix M rounded entry by entry), which the host applies to the
// island's float UVs, and as its corners, which the engine maps in double and
// rounds once. A host computes one coordinate x = a^ u + b^ v + c^ in single
// precision, adding the three terms in any order. Each rounding of a value of
// magnitude y moves it by at most h(y), half a unit in the last place of a
// float that large (h(y) <= 2^-24 y). Against the exact M (u, v):
//   - the entries: |a - a^| |u| + |b - b^| |v| + |c - c^|, where
//     |c| <= X + P, X the largest coordinate of the layout (the target's
//     boxes), P = |a^| |u| + |b^| |v|;
//   - the products a^ u and b^ v, each unless it is exact (an entry 0, or a
//     power of two, which only shifts the exponent);
//   - the first sum, of magnitude at most X + P, unless a term is 0;
//   - the last sum, at most h(X).
// And between the raster and M, the engine's own roundings (the matrix's
// translations and scales go through single precision, the shape's polygons
// are made in double): the scale f(s) against s, |s - f(s)| (|x| + |y|) for
// the island's coordinates; the translation to the location,
// h(|offset - shape minimum|); the factor that fits a layout to its box,
// 2^-24 of the layout's extent; the box origin, h(X).
// All are per axis; a corner moves by at most sqrt(2) times their sum.
//
// Units: packing shapes live in packing units, the final layout is the
// packed one divided by the fit factor m (1 unless a layout is fitted to its
// box) and moved to the box. A rounding in final units is m h(y / m) in
// packing units: h(y) when m is 1, at most 2^-24 y for any m.
//
// Near the origin at the islands' own size all of this is below a raster
// unit (2^-20 UV); far from the origin, or scaled up many times, it is what
// keeps the margin.

#include "foundation/geometry.hpp"

#include <cstddef>
#include <optional>
#include <span>

namespace tgrx_core
{

// Where the islands of a pack may land: part of the packing conditions.
struct PlacementRoundingT
{
    // The largest |coordinate| of the boxes the islands may be placed in
    // (UV of the final layout); 0 leaves it out.
    double m_TargetReach = 0.0;
    // The largest side of those boxes (final UV).
    double m_TargetExtent = 0.0;
    // An upper bound of the factor a layout fitted to its box is divided by
    // (final = packed / m); 0 when the layout is not scaled (m is exactly 1).
    double m_FitScale = 0.0;

    bool operator==(PlacementRoundingT const&) const = default;
    bool fitted() const { return m_FitScale > 0.0; }
    // Whether these bounds hold wherever the other's do.
    bool covers(PlacementRoundingT const& other) const;
};

// The UVs the host applies an island's matrix to, as that matrix sees them.
struct HostInputT
{
    // The largest |u| or |v| of those UVs (the island's source islands'),
    // mapped by the linear part of the island's derivation (its largest row
    // sum).
    double m_Reach = 0.0;
    // The derivation only swaps and negates axes: the entries of the host's
    // matrix are those of the packing transform, in some order and sign.
    bool m_AxesExact = true;
    // The largest |u| or |v| of those UVs as they are: the island's cover is
    // united from them on Clipper's grid, which reaches kClipperReach.
    double m_SourceReach = 0.0;
};

// One orientation of a packing shape: its angle (radians, as the shape key
// holds it) and whether it is mirrored (scale x negated).
struct ShapeTurnT
{
    double m_Angle = 0.0;
    bool m_Mirrored = false;
};

// Where an island's cover lies (island units).
struct CoverExtentT
{
    double m_Reach = 0.0; // the largest |coordinate|
    double m_Size = 0.0;  // the larger side of its bounding box
};

// What a packing shape grows by beyond half the margin (packing units, on
// every side), for an island whose cover lies at cover, packed at (scaleX,
// scaleY) with the margin (packing units):
// - in the orientations given;
double placementGrowth(PlacementRoundingT const& rounding, HostInputT const& host, CoverExtentT const& cover,
                       double scaleX, double scaleY, double margin, std::span<ShapeTurnT const> turns);
// - in any orientation (at least the growth of any list of them).
double placementGrowthAnyTurn(PlacementRoundingT const& rounding, HostInputT const& host,
                              CoverExtentT const& cover, double scaleX, double scaleY, double margin);

// The largest |coordinate| of a box's corners (0 for an empty, flipped
// box): the magnitude at which single precision must hold its points.
double boxReach(BoxT const& box);

// Half a unit in the last place of a float of magnitude y (>= 0): what
// rounding a value of that size to single precision may move it by.
double floatHalfUlp(double y);

// Where single precision cannot hold UVs that span a box where they lie:
// along one axis the span is neither 0 nor as long as the spacing of floats
// at its end nearer to 0. Corners that are floats always are held; an island
// moved or scaled in double may not be (0.004 across at 1e9, where floats
// lie 64 apart): a host's float UVs could not hold it there, and rounding
// its placement there alone would move it by more than its size. A span of
// 0 is held here; whether double made it 0 is collapsedSpan's question.
struct UnheldSpanT
{
    double m_Span = 0.0;    // the span along that axis
    double m_At = 0.0;      // its end nearer to 0, as a magnitude
    double m_Spacing = 0.0; // of floats there
};
// The first axis (u, then v) whose span single precision cannot hold;
// nothing when both are held (also for an empty, flipped box).
std::optional<UnheldSpanT> unheldSpan(BoxT const& box);

// Where double itself collapses a span: along one axis the corners, carried
// in double to where they lie (placed), meet in one value while the same
// corners carried through the linear parts alone (own, away from the far
// translation) still span some length. An island moved to 1e16 is a point
// there (doubles lie 2 apart), however large its faces: a shape of it would
// stand for a point, while the host, applying its matrix to its own UVs,
// gets its faces.
struct CollapsedSpanT
{
    double m_Span = 0.0;    // the own span along that axis
    double m_At = 0.0;      // where the corners met, as a magnitude
    double m_Spacing = 0.0; // of doubles there
};
// The first axis (u, then v) where placed has no span and own has; nothing
// when neither collapses, or where placed is not finite (no number holds
// it anyway).
std::optional<CollapsedSpanT> collapsedSpan(BoxT const& placed, BoxT const& own);

} // namespace tgrx_core
