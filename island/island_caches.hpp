#pragma once
// The caches an island fills on first use: measures, the outline geometry,
// the parent chunks of a merge and the shape caches. Guarded by the island's
// lock. Included only by the island's own sources.

#include "foundation/polygon_array.hpp"
#include "foundation/shape_cover.hpp"
#include "island/island.hpp"
#include "island/island_shape_cache.hpp"
#include "island/topology/topology_chunk.hpp"

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace tgrx_core
{

struct IslandT::CachesT
{
    std::optional<BoxT> m_AlignedBox;
    std::optional<float> m_FacesArea;
    std::array<std::optional<float>, 2> m_Faces3dArea; // by TGRX_COORD_SPACE
    std::array<std::optional<float>, 2> m_TexelDensity;
    // The references handed out live as long as the island: never replaced.
    // A host island's geometry is its topology's outline itself, shared.
    std::shared_ptr<PolygonArrayT const> m_Geometry;
    std::unique_ptr<ShapeCoverT> m_Cover;
    std::optional<HostInputT> m_HostInput;
    std::optional<bool> m_Shaped; // IslandT::canBeShaped
    std::unique_ptr<std::vector<TopoIslandChunkT>> m_pParentChunks;
    std::unique_ptr<IslandShapeCachesT> m_pShapeCaches;
};

} // namespace tgrx_core
