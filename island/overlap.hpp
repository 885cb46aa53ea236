#pragma once
// Overlap detection between islands: the modes, and the pair rule of each.
// The island-set operations built on them (IslandSetT::overlappingMap,
// overlappingIslands, splitByOverlapping) are defined in island/overlap.cpp.

namespace tgrx_core
{

class IslandT;

// The script's OverlapDetectionMode.
enum class TGRX_OVERLAP_DETECTION_MODE : int
{
    DISABLED = 0,
    ANY_PART = 1, // the outlines share a point
    EXACT = 2,    // the outlines have the same bounding box and area
};

// EXACT: largest difference (UV) of each bounding-box coordinate, and of the
// areas (UV^2), of two islands that count as lying on each other. Inclusive.
inline constexpr double kExactOverlapBoxTolerance = 1e-4;
inline constexpr double kExactOverlapAreaTolerance = 1e-5;

// The EXACT rule: the boxes of both geometries agree within
// kExactOverlapBoxTolerance on every coordinate and their areas within
// kExactOverlapAreaTolerance; a NaN difference does not match.
// OpNotSupportedExceptionT "Operation not supported: Operands must be
// different objects" for one island twice. Each geometry is built under its
// own island's lock, then both locks are held (in the pair order of
// IslandT::locksBefore) for the comparison.
bool islandsOverlapExactly(IslandT const& a, IslandT const& b);

// ANY_PART: IslandT::overlaps; any other mode but DISABLED: the EXACT rule.
// std::invalid_argument "overlapMode" for DISABLED.
bool islandsOverlap(IslandT const& a, IslandT const& b, TGRX_OVERLAP_DETECTION_MODE mode);

} // namespace tgrx_core
