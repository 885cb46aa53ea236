// IslandT: operations that derive new islands. Translation and scale entries
// are rounded through single precision, f(v) = double(float(v)); products are
// taken in double.

#include "island/island.hpp"

#include "island/topology/topology_chunk.hpp"

#include <utility>

namespace tgrx_core
{

namespace
{

double f(double value) { return static_cast<double>(static_cast<float>(value)); }

// T(f(p)) x inner x T(f(-p)): inner applied about the pivot.
Matrix3x3T aboutPivot(PointT const& pivot, Matrix3x3T const& inner)
{
    return Matrix3x3T::translation(f(pivot.m_X), f(pivot.m_Y)) * inner *
           Matrix3x3T::translation(f(-pivot.m_X), f(-pivot.m_Y));
}

} // namespace

IslandT::HandleT IslandT::scale(double sx, double sy) const
{
    return derive(Matrix3x3T::scaling(f(sx), f(sy)));
}

IslandT::HandleT IslandT::scale(double sx, double sy, PointT const& pivot) const
{
    return derive(aboutPivot(pivot, Matrix3x3T::scaling(f(sx), f(sy))));
}

IslandT::HandleT IslandT::offset(double dx, double dy) const
{
    return derive(Matrix3x3T::translation(f(dx), f(dy)));
}

IslandT::HandleT IslandT::rotate(PointT const& pivot, double angle) const
{
    return derive(aboutPivot(pivot, Matrix3x3T::rotation(angle)));
}

IslandT::HandleT IslandT::pixelPerfectVertAlign(BoxT const& box, int textureSize,
                                                TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE mode,
                                                TGRX_PIXEL_PERFECT_ALIGN_TARGET target) const
{
    // Copy first, without holding this island's lock: deriving protects it,
    // which takes that lock.
    TopoIslandChunkT chunk(getTopology());
    chunk.pixelPerfectVertAlign(box, textureSize, mode, target);
    auto self = std::const_pointer_cast<IslandT>(shared_from_this());
    return create(HandleT(std::move(self)), std::move(chunk));
}

std::vector<IslandT::HandleT> IslandT::unmerge() const
{
    if (getParentCount() == 0)
        return {HandleT(std::const_pointer_cast<IslandT>(shared_from_this()))};
    // Parents and matrix never change after construction; each leaf gets this
    // island's transform on top of the chain its parent's unmerge built.
    std::vector<HandleT> result;
    for (HandleT const& parent : getParents())
        for (HandleT const& leaf : parent->unmerge())
            result.push_back(create(leaf, getMatrix()));
    return result;
}

} // namespace tgrx_core
