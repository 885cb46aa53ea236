#pragma once
// Where a scale search of one texel-density cluster starts and how far it
// may sensibly go: the pre-scale (MAX_SCALE) or margin (FIXED_SCALE_MAX_MARGIN)
// estimated from the free area of the targets, measured on the raster the
// placement uses, and, for the pre-scale, from the largest island against
// the largest box. Stages whose targets intersect pool their free area, so
// a stage that can use an earlier linked stage's space is not judged by its
// own boxes alone.
//
// Computed on the task's thread when a scale-search policy is created; only
// the per-island bounds run in parallel.

namespace tgrx_core
{

class TexelDensityClusterT;

namespace adaptive_scale
{

// The smallest start and largest input, and the input below which a search
// gives up: margins in UV units of the target, pre-scales in multiples of
// the cluster's preScaleUnit.
inline constexpr double kMinSearchBound = 0.002;
inline constexpr double kMinSearchInput = 0.001;

// Start and largest input at least kMinSearchBound, the smallest input
// kMinSearchInput, each in the units of the input.
struct SearchBoundsT
{
    // The tighter estimate: the search's first input.
    double m_Start = -1.0;
    // The looser estimate: the largest sensible input.
    double m_Max = -1.0;
    // The smallest input: the search gives up below it.
    double m_Min = kMinSearchInput;
    // No input fits: the islands' margins alone need more room than the
    // task's boxes hold (pre-scale searches only).
    bool m_Hopeless = false;
};

// A pre-scale of 1 packs islands at the size the host gave them, which can
// lie far from the target's (UVs in other units). The unit of the cluster's
// pre-scale bounds is unitScale of the scale at which its islands fill
// their targets, or its largest island spans a box, whichever comes first
// (1 for scales in [1/4, 4], else the power of two nearest in ratio): the
// search goes as far, and gives up as late, whatever the units of the UVs,
// up to that rounding.
double preScaleUnit(TexelDensityClusterT const& cluster);
SearchBoundsT preScaleSearchBounds(TexelDensityClusterT const& cluster);
// Margins in UV units.
SearchBoundsT marginSearchBounds(TexelDensityClusterT const& cluster);

// The pre-scale bounds the free area F gives islands of area A with a
// margin band M (summed perimeter x margin): {s with A s^2 + M/2 s = 80% of
// F, s with A s^2 = F}.
SearchBoundsT areaScaleBounds(double freeArea, double islandArea, double marginBand);

} // namespace adaptive_scale
} // namespace tgrx_core
