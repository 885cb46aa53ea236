#pragma once
// The plain records a topology chunk is made of: coordinate spaces, vertex
// records, directed edges with their face corners, and triangle records with
// their per-space caches. Values only; the chunk (algorithms/topology_chunk.hpp)
// owns and guards them.

#include "foundation/axis.hpp"
#include "foundation/uv_coord.hpp"
#include "foundation/uv_mesh.hpp"

#include <boost/container/small_vector.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tgrx_core
{

inline constexpr std::size_t kCoordSpaceCount = 2;

[[noreturn]] void throwInvalidCoordSpace();

// Index of a space into per-space arrays; std::invalid_argument "coordinate
// space" for any value other than LOCAL and GLOBAL (scripts pass plain ints).
inline std::size_t coordSpaceIndex(TGRX_COORD_SPACE space)
{
    auto const i = static_cast<int>(space);
    if (i != 0 && i != 1)
        throwInvalidCoordSpace();
    return static_cast<std::size_t>(i);
}

using Float2T = std::array<float, 2>;
using Float3T = std::array<float, 3>;
// A 2x3 matrix of floats, row-major: a map from 3D directions to UV directions.
using Float2x3T = std::array<float, 6>;

// One distinct UV vertex of a chunk. Its local index is its position in the
// chunk's vertex vector. Its 3D positions are those of its input UV vertex
// (TopoChunkDataT::position reads them from the mesh): a copy per chunk
// vertex would double the size of every vertex record.
// The faces of one vertex: room for a typical vertex's faces in place, so
// that building an island does not allocate per vertex.
inline constexpr std::size_t kVertFacesInPlace = 4;
using TopoVertFacesT = boost::container::small_vector<std::int32_t, kVertFacesInPlace>;

struct TopoVertT
{
    std::int32_t m_InputIndex = 0; // position in the mesh's UvVertT array
    TopoVertFacesT m_Faces;        // one face id per use, in order of addition
    UvCoordT m_Uv{0.0f, 0.0f};
};

// A directed edge between two local vertex indices.
struct TopoEdgeIdT
{
    std::int32_t m_From = 0;
    std::int32_t m_To = 0;
};

template <typename T> struct HasherT;
template <typename T> struct EqualToT;

template <> struct HasherT<TopoEdgeIdT>
{
    std::size_t operator()(TopoEdgeIdT const& e) const
    {
        // Boost's hash_combine, each int widened to 64 bits with its sign.
        std::uint64_t h = 0;
        auto combine = [&h](std::int32_t v)
        {
            auto const x = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
            h ^= x + 0x9e3779b9ULL + (h << 6) + (h >> 2);
        };
        combine(e.m_From);
        combine(e.m_To);
        return static_cast<std::size_t>(h);
    }
};

template <> struct EqualToT<TopoEdgeIdT>
{
    bool operator()(TopoEdgeIdT const& a, TopoEdgeIdT const& b) const
    {
        return a.m_From == b.m_From && a.m_To == b.m_To;
    }
};

// A face corner whose outgoing edge is a given directed edge: corner k of the
// face's ring runs from ring[k] to ring[k + 1].
struct TopoEdgeCornerT
{
    std::int32_t m_FaceId = 0;
    std::int32_t m_Corner = 0;
};

// Every corner of every face that runs along one directed edge, in visiting
// order. Two in place: an inner edge of a manifold mesh has one per direction.
using TopoEdgeT = boost::container::small_vector<TopoEdgeCornerT, 2>;

// Per coordinate space caches of a triangle record. The normal and area are
// filled by the 3D-axis queries; the frame inverse, TriMatrix and invalid mark
// by the chunk measures. The invalid mark stays set once a frame proved
// singular, so later requests fail at once.
struct TopoTriangleSpaceT
{
    std::optional<Float3T> m_Normal;
    std::optional<float> m_Area3d;
    std::optional<Float2x3T> m_FrameInverse;
    std::optional<Float2x3T> m_TriMatrix;
    bool m_Invalid = false;
};

// One triangle of a chunk's faces: three local vertex indices and empty caches.
struct TopoTriangleT
{
    std::array<std::int32_t, 3> m_Corners{0, 0, 0};
    std::array<TopoTriangleSpaceT, kCoordSpaceCount> m_Spaces;

    TopoTriangleT() = default;
    TopoTriangleT(std::int32_t a, std::int32_t b, std::int32_t c) : m_Corners{a, b, c} {}

    TopoTriangleSpaceT& space(TGRX_COORD_SPACE s) { return m_Spaces[coordSpaceIndex(s)]; }
    TopoTriangleSpaceT const& space(TGRX_COORD_SPACE s) const { return m_Spaces[coordSpaceIndex(s)]; }
};

// {corner count, number of faces with that many corners}, kept ascending by
// corner count in a chunk's face-size histogram.
struct FaceSizeCountT
{
    std::int32_t m_CornerCount = 0;
    std::int32_t m_FaceCount = 0;

    bool operator==(FaceSizeCountT const&) const = default;
};

} // namespace tgrx_core
