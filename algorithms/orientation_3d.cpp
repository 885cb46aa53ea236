/*
 * Computes, for each island of a set, the rotation that lines up a mesh axis with a UV direction,
 * and gathers the rotated islands in a new set. Two axisMatch values rank the caller's pairs,
 * alignAxisAngle turns the better one, or failing that the other, into an angle, and rotate
 * applies it. Workers share just the locked input set and the result.
 */
#include "algorithms/orientation_3d.hpp"

#include "foundation/parallel.hpp"
#include "island/island.hpp"
#include "island/shape_keys.hpp"
#include "island/topology/topology_chunk.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/partitioner.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace tgrx_core
{

IslandSetHandleT orientTo3dSpace(IslandSetT const& set, TGRX_AXIS axis3d1, TGRX_AXIS axis2d1,
                                 TGRX_AXIS axis3d2, TGRX_AXIS axis2d2, TGRX_COORD_SPACE space,
                                 int angleMarginDeg)
{
    // The loop body indexes the set without locking it itself, so this lock has to outlive the
    // parallel loop.
    ObjectLockT const held = set.accessLock();
    auto const margin = static_cast<float>(static_cast<double>(angleMarginDeg) * kDegToRadF);
    IslandSetHandleT result = IslandSetT::create();

    parallelFor(
        tbb::blocked_range<std::size_t>(0, set.size(), 1),
        [&](tbb::blocked_range<std::size_t> const& range)
        {
            for (std::size_t i = range.begin(); i != range.end(); ++i)
            {
                // An empty handle is an error, unlike an island without an angle, which is
                // skipped.
                if (!set[i])
                    throw std::invalid_argument("Island set holds an empty island handle");
                IslandT const& island = *set[i];
                TopoIslandChunkT& topology = island.getTopology();

                // How much each 3D axis faces along the surface normal: 0 when
                // it lies in the surface, 1 when it is the normal.
                float const d1 = topology.axisMatch(static_cast<int>(axis3d1), space);
                float d2 = topology.axisMatch(static_cast<int>(axis3d2), space);
                if (margin > 0.0f)
                {
                    // The second axis counts as lying in the surface by the
                    // margin less. Rounding may put the match just above 1,
                    // outside acos's domain: clamped.
                    float const x = std::acos(std::min(d2, 1.0f)) - margin;
                    // With a margin of 10 degrees, a match of 0.5 (60 degrees off the normal)
                    // becomes cos(50 degrees), about 0.643, so the first pair leads while d1 is at
                    // most that. An axis closer to the normal than the margin gets 1.
                    d2 = x >= 0.0f ? std::cos(x) : 1.0f;
                }
                // The lower match lies flatter in the surface; a tie goes to the first pair.
                bool const firstPairFirst = d2 >= d1;
                TGRX_AXIS const tryAxis3d = firstPairFirst ? axis3d1 : axis3d2;
                TGRX_AXIS const tryAxis2d = firstPairFirst ? axis2d1 : axis2d2;
                TGRX_AXIS const fallbackAxis3d = firstPairFirst ? axis3d2 : axis3d1;
                TGRX_AXIS const fallbackAxis2d = firstPairFirst ? axis2d2 : axis2d1;

                std::optional<float> angle = topology.alignAxisAngle(
                    static_cast<int>(tryAxis2d), static_cast<int>(tryAxis3d), space, false);
                // Tests for presence, not value: an angle of 0 is a valid result and does not
                // trigger the fallback.
                if (!angle)
                    angle = topology.alignAxisAngle(static_cast<int>(fallbackAxis2d),
                                                    static_cast<int>(fallbackAxis3d), space, false);
                if (!angle)
                    continue;
                PointT const pivot = topology.uvBox().center();
                // Several workers add to the one result at once, hence append and not
                // appendUnlocked.
                result->append(island.rotate(pivot, static_cast<double>(*angle)));
            }
        },
        tbb::auto_partitioner());
    return result;
}

} // namespace tgrx_core
