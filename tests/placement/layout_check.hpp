#pragma once
// What a user sees of a packed layout, measured on the islands' final UVs by
// exact geometry (tests/placement/exact_geometry.hpp), never by a raster:
// - the gap of every pair of islands: the distance between their faces, or
//   minus the depth of the deepest overlap of two of their faces; pairs
//   closer than the margin are reported (faces of one island may overlap
//   each other: an island is never measured against itself);
// - every vertex inside its island's box: the target box recorded for the
//   placed island, or one of the boxes the caller gives;
// - every island congruent to its input (the root of its derivation): one
//   rotation, possibly mirrored, one scale and an offset map the input's
//   vertices onto the placed ones; the scale is reported per island so that
//   callers can check that the islands of a cluster share it.
// Static islands count as obstacles for the gaps and are not reported
// otherwise. Island pairs are found by sort-and-sweep over their bounds
// grown by the margin, their pieces by a sweep within the pair; the pairs
// are measured in parallel, so 100,000 islands check in seconds.
// Used by the placement and device tests and the whole-pack benchmark.

#include "exact_geometry.hpp"

#include "foundation/errors.hpp"
#include "island/island.hpp"
#include "island/island_set.hpp"
#include "island/out_islands.hpp"
#include "island/topology/topology_chunk.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace layout_check
{

using namespace tgrx_core;

// Float rounding of final UVs: what a check allows beyond the exact figure.
constexpr double kTolerance = 1e-6;
// Pairs of islands nearer than the margin plus this much (or twice the
// margin, when larger) are measured, so that the smallest gap is known even
// when no pair breaks the margin.
constexpr double kGapSearchSlack = 1e-3;
// Pairs named in a report, worst first.
constexpr std::size_t kReportedPairs = 8;

// The faces of one island in its final position, as pieces, and its vertices.
struct IslandGeometryT
{
    std::vector<PieceT> m_Pieces;
    // Every vertex UV, in the order of the island's topology chunk(s).
    std::vector<Vec2T> m_Vertices;
    // Bounds of the face corners: min x, min y, max x, max y.
    std::array<double, 4> m_Bounds{INFINITY, INFINITY, -INFINITY, -INFINITY};
};

namespace detail
{

// The topology chunks of an island in its position: its own, or for a merged
// island those of its source islands.
template <typename FnT> void forEachChunk(IslandT const& island, FnT&& fn)
{
    try
    {
        TopoIslandChunkT& chunk = island.getTopology();
        std::lock_guard<std::mutex> guard(chunk.mutex());
        fn(chunk);
    }
    catch (OpNotSupportedExceptionT const&)
    {
        for (TopoIslandChunkT const& chunk : island.getParentChunks())
            fn(chunk);
    }
}

} // namespace detail

namespace detail
{

inline void appendVertices(TopoIslandChunkT const& chunk, std::vector<Vec2T>& vertices)
{
    for (std::size_t v = 0; v < chunk.data().vertCount(); ++v)
    {
        UvCoordT const& uv = chunk.vertexUv(v);
        vertices.push_back({uv.m_U, uv.m_V});
    }
}

} // namespace detail

// Every vertex UV of an island, in the order of its topology chunk(s).
inline std::vector<Vec2T> islandVertices(IslandT const& island)
{
    std::vector<Vec2T> vertices;
    detail::forEachChunk(island,
                         [&](TopoIslandChunkT const& chunk) { detail::appendVertices(chunk, vertices); });
    return vertices;
}

// The island's faces with every vertex UV passed through map (UvCoordT ->
// Vec2T).
template <typename MapT> IslandGeometryT islandGeometry(IslandT const& island, MapT&& map)
{
    IslandGeometryT geometry;
    std::vector<Vec2T> corners;
    std::vector<std::size_t> scratch;
    detail::forEachChunk(island,
                         [&](TopoIslandChunkT const& chunk)
                         {
                             TopoChunkDataT const& data = chunk.data();
                             for (std::size_t v = 0; v < data.vertCount(); ++v)
                                 geometry.m_Vertices.push_back(map(chunk.vertexUv(v)));
                             for (auto const& [id, ring] : data.m_Faces)
                             {
                                 // Rings are closed: the first corner repeats last.
                                 corners.clear();
                                 for (std::size_t c = 0; c + 1 < ring.size(); ++c)
                                     corners.push_back(map(chunk.vertexUv(static_cast<std::size_t>(ring[c]))));
                                 appendFacePieces(corners, geometry.m_Pieces, scratch);
                             }
                         });
    for (PieceT const& piece : geometry.m_Pieces)
    {
        geometry.m_Bounds[0] = std::min(geometry.m_Bounds[0], piece.m_MinX);
        geometry.m_Bounds[1] = std::min(geometry.m_Bounds[1], piece.m_MinY);
        geometry.m_Bounds[2] = std::max(geometry.m_Bounds[2], piece.m_MaxX);
        geometry.m_Bounds[3] = std::max(geometry.m_Bounds[3], piece.m_MaxY);
    }
    return geometry;
}

// The island as its vertices stand (the vertices a host is sent).
inline IslandGeometryT islandGeometry(IslandT const& island)
{
    return islandGeometry(island, [](UvCoordT const& uv) { return Vec2T{uv.m_U, uv.m_V}; });
}

// The smallest gap between two islands' faces (see exact_geometry.hpp), for
// pairs nearer than reach; +infinity beyond it.
inline double islandGap(IslandGeometryT const& a, IslandGeometryT const& b, double reach = INFINITY)
{
    PairScratchT scratch;
    return piecesGap(a.m_Pieces, b.m_Pieces, a.m_Bounds, b.m_Bounds, reach, scratch);
}

inline double islandGap(IslandT const& a, IslandT const& b, double reach = INFINITY)
{
    return islandGap(islandGeometry(a), islandGeometry(b), reach);
}

// ---- congruence -----------------------------------------------------------------

struct SimilarityFitT
{
    double m_Scale = 0.0;
    // Largest distance of a placed vertex from the fitted image of its input.
    double m_Residual = INFINITY;
    bool m_Mirrored = false;
};

// The least-squares fit to = s R from + t over rotations R and mirrored
// rotations, whichever leaves the smaller largest residual.
inline SimilarityFitT fitSimilarity(std::span<Vec2T const> from, std::span<Vec2T const> to)
{
    SimilarityFitT best;
    if (from.size() != to.size() || from.empty())
        return best;
    double const n = static_cast<double>(from.size());
    for (bool mirror : {false, true})
    {
        double const sign = mirror ? -1.0 : 1.0;
        Vec2T cp;
        Vec2T cq;
        for (std::size_t i = 0; i < from.size(); ++i)
        {
            cp.m_X += sign * from[i].m_X / n;
            cp.m_Y += from[i].m_Y / n;
            cq.m_X += to[i].m_X / n;
            cq.m_Y += to[i].m_Y / n;
        }
        double a = 0.0;
        double b = 0.0;
        double norm = 0.0;
        for (std::size_t i = 0; i < from.size(); ++i)
        {
            double const px = sign * from[i].m_X - cp.m_X;
            double const py = from[i].m_Y - cp.m_Y;
            double const qx = to[i].m_X - cq.m_X;
            double const qy = to[i].m_Y - cq.m_Y;
            a += px * qx + py * qy;
            b += px * qy - py * qx;
            norm += px * px + py * py;
        }
        double const length = std::hypot(a, b);
        double const scale = norm > 0.0 ? length / norm : 0.0;
        double const c = length > 0.0 ? a / length : 1.0;
        double const s = length > 0.0 ? b / length : 0.0;
        double residual = 0.0;
        for (std::size_t i = 0; i < from.size(); ++i)
        {
            double const px = sign * from[i].m_X - cp.m_X;
            double const py = from[i].m_Y - cp.m_Y;
            double const x = cq.m_X + scale * (c * px - s * py);
            double const y = cq.m_Y + scale * (s * px + c * py);
            residual = std::max(residual, std::hypot(x - to[i].m_X, y - to[i].m_Y));
        }
        if (residual < best.m_Residual)
            best = {scale, residual, mirror};
    }
    return best;
}

// The island a placed island was made from: the root of its derivation
// (stopping at a merge).
inline IslandHandleT inputOf(IslandT const& placed)
{
    std::vector<IslandHandleT> parents = placed.getParents();
    if (parents.size() != 1)
        return {};
    IslandHandleT island = parents.front();
    while (true)
    {
        std::vector<IslandHandleT> up = island->getParents();
        if (up.size() != 1)
            return island;
        island = up.front();
    }
}

// The island as the host places it: its input island's faces mapped by the
// single-precision transform of its out-island record, in single precision
// (the products first, each step rounded). Empty for an island of several
// inputs.
inline std::optional<IslandGeometryT> sentGeometry(IslandT const& placed)
{
    IslandHandleT const input = inputOf(placed);
    if (!input)
        return std::nullopt;
    ArrayT<OutIslandRecordT> records;
    appendOutIslandRecords(placed, OutIslandsDataT(true, false, false, false), records);
    if (records.size() != 1)
        return std::nullopt;
    float const* m = records[0].m_Transform;
    if (m[6] != 0.0f || m[7] != 0.0f || m[8] != 1.0f)
        return std::nullopt;
    return islandGeometry(*input,
                          [m](UvCoordT const& uv)
                          {
                              float const u = uv.m_U;
                              float const v = uv.m_V;
                              float const pu = m[0] * u;
                              float const qu = m[1] * v;
                              float const pv = m[3] * u;
                              float const qv = m[4] * v;
                              return Vec2T{(pu + qu) + m[2], (pv + qv) + m[5]};
                          });
}

// The residual a congruent island may show: the check's tolerance plus the
// rounding of float UVs of that magnitude, on both sides of the map.
inline double congruenceTolerance(std::span<Vec2T const> from, std::span<Vec2T const> to, double scale)
{
    double magnitude = 0.0;
    for (Vec2T const& p : from)
        magnitude = std::max({magnitude, scale * std::abs(p.m_X), scale * std::abs(p.m_Y)});
    for (Vec2T const& p : to)
        magnitude = std::max({magnitude, std::abs(p.m_X), std::abs(p.m_Y)});
    return kTolerance + 4.0 * std::numeric_limits<float>::epsilon() * magnitude;
}

// Largest distance of a vertex from the vertices' centroid.
inline double inputRadius(std::span<Vec2T const> vertices)
{
    Vec2T centre;
    for (Vec2T const& p : vertices)
    {
        centre.m_X += p.m_X / static_cast<double>(vertices.size());
        centre.m_Y += p.m_Y / static_cast<double>(vertices.size());
    }
    double radius = 0.0;
    for (Vec2T const& p : vertices)
        radius = std::max(radius, std::hypot(p.m_X - centre.m_X, p.m_Y - centre.m_Y));
    return radius;
}

// A placed island (its vertices) against its input (may be null).
struct CongruenceT
{
    double m_Scale = -1.0; // negative when not congruent
    double m_Residual = 0.0;
    bool m_Mirrored = false;
    // The residual's tolerance over the input's radius: how far the scale
    // may be off within the rounding of float UVs.
    double m_ScaleTolerance = INFINITY;
};

inline CongruenceT congruence(IslandHandleT const& input, std::vector<Vec2T> const& placed)
{
    std::vector<Vec2T> const from = input ? islandVertices(*input) : std::vector<Vec2T>();
    SimilarityFitT const fit = fitSimilarity(from, placed);
    double const tolerance = congruenceTolerance(from, placed, fit.m_Scale);
    CongruenceT result;
    result.m_Scale = fit.m_Residual <= tolerance ? fit.m_Scale : -1.0;
    result.m_Residual = fit.m_Residual;
    result.m_Mirrored = fit.m_Mirrored;
    double const radius = inputRadius(from);
    result.m_ScaleTolerance = radius > 0.0 ? tolerance / radius : INFINITY;
    return result;
}

// The scale of a placed island against its input when it is congruent to
// it; a negative value when not.
inline double congruentScale(IslandT const& placed)
{
    IslandHandleT const input = inputOf(placed);
    return input ? congruence(input, islandVertices(placed)).m_Scale : -1.0;
}

// ---- the layout ------------------------------------------------------------------

struct CheckOptionsT
{
    // The least gap between two islands, UV of the final layout.
    double m_Margin = 0.0;
    // When given, each island must lie in one of these; otherwise in the
    // target box recorded in its pack data.
    std::vector<BoxT> m_Boxes;
    // Static islands: obstacles for the gaps.
    IslandSetT const* m_Fixed = nullptr;
    bool m_Congruence = true;
    // The layout was packed at the islands' own size and then scaled as a
    // whole (the standard policy fits its extents to the box), so the margin
    // was kept at the packing scale: the check asks for the margin times the
    // islands' smallest scale against their inputs (needs the congruence).
    bool m_MarginFollowsScale = false;
    // Islands are measured where their out-island transform (single
    // precision) puts their inputs, not at their own vertices.
    bool m_SentTransform = false;

    CheckOptionsT& margin(double margin)
    {
        m_Margin = margin;
        return *this;
    }
    CheckOptionsT& boxes(std::vector<BoxT> boxes)
    {
        m_Boxes = std::move(boxes);
        return *this;
    }
    CheckOptionsT& fixed(IslandSetT const* fixed)
    {
        m_Fixed = fixed;
        return *this;
    }
    CheckOptionsT& congruence(bool check)
    {
        m_Congruence = check;
        return *this;
    }
    CheckOptionsT& marginFollowsScale(bool follows)
    {
        m_MarginFollowsScale = follows;
        return *this;
    }
    CheckOptionsT& sentTransform(bool sent)
    {
        m_SentTransform = sent;
        return *this;
    }
};

struct PairGapT
{
    std::int32_t m_A = -1; // island ids
    std::int32_t m_B = -1;
    double m_Gap = INFINITY;
    bool m_BStatic = false; // m_B names a static island (m_A never does)
};

struct IslandFiguresT
{
    std::int32_t m_Id = -1;
    double m_Scale = 0.0; // against the input; negative when not congruent
    double m_Residual = 0.0;
    bool m_Mirrored = false;
    // How far the scale may be off within the rounding of float UVs: the
    // tolerance over the input's radius (small islands know their scale
    // less precisely).
    double m_ScaleTolerance = INFINITY;
    // How far its farthest vertex lies outside its box (0 inside).
    double m_Outside = 0.0;
};

struct LayoutReportT
{
    std::size_t m_Islands = 0;
    double m_Margin = 0.0;
    // Pairs whose faces overlap deeper than the tolerance.
    std::size_t m_Overlaps = 0;
    // Pairs nearer than the margin less the tolerance (overlaps included).
    std::size_t m_MarginViolations = 0;
    // Smallest gap of the pairs measured (negative: the deepest overlap);
    // +infinity when no two islands come near.
    double m_MinGap = INFINITY;
    // The pairs below the margin, worst first (at most kReportedPairs).
    std::vector<PairGapT> m_Worst;
    // Pairs of islands near enough to be measured face by face.
    std::size_t m_PairsMeasured = 0;
    // Islands with a vertex outside their box by more than the tolerance.
    std::size_t m_Outside = 0;
    double m_MaxOutside = 0.0;
    std::int32_t m_FarthestOutside = -1; // the island farthest outside
    // Islands not congruent to their input, and the largest residual.
    std::size_t m_NotCongruent = 0;
    double m_MaxResidual = 0.0;
    // Range of the congruent islands' scales against their inputs.
    double m_MinScale = INFINITY;
    double m_MaxScale = 0.0;
    // Summed outline area of the islands.
    double m_Area = 0.0;
    std::vector<IslandFiguresT> m_PerIsland; // in the order of the placed set

    bool separated() const { return m_Overlaps == 0 && m_MarginViolations == 0; }
    // Whether the congruent islands share one scale: each within its own
    // and the best-known island's scale tolerance of that island's scale.
    bool oneScale() const
    {
        IslandFiguresT const* reference = nullptr;
        for (IslandFiguresT const& figures : m_PerIsland)
        {
            if (figures.m_Scale >= 0.0 &&
                (reference == nullptr || figures.m_ScaleTolerance < reference->m_ScaleTolerance))
                reference = &figures;
        }
        for (IslandFiguresT const& figures : m_PerIsland)
        {
            if (figures.m_Scale >= 0.0 && !(std::abs(figures.m_Scale - reference->m_Scale) <=
                                            figures.m_ScaleTolerance + reference->m_ScaleTolerance))
                return false;
        }
        return true;
    }
    bool valid() const { return separated() && m_Outside == 0 && m_NotCongruent == 0; }

    // One line for a failure message.
    std::string summary() const
    {
        std::ostringstream out;
        out << m_Islands << " islands, margin " << m_Margin << ": " << m_Overlaps << " overlapping pairs, "
            << m_MarginViolations << " pairs below the margin, smallest gap " << m_MinGap;
        for (PairGapT const& pair : m_Worst)
            out << " [" << pair.m_A << "-" << (pair.m_BStatic ? "static " : "") << pair.m_B << " "
                << pair.m_Gap << "]";
        out << "; " << m_Outside << " outside their box (by up to " << m_MaxOutside << ", island "
            << m_FarthestOutside << "); " << m_NotCongruent << " not congruent (residual up to "
            << m_MaxResidual << "), scales " << m_MinScale << ".." << m_MaxScale;
        return out.str();
    }
};

namespace detail
{

// How far the island's faces reach outside the box (0 when inside): their
// bounds against the box's.
inline double outsideDistance(IslandGeometryT const& geometry, BoxT const& box)
{
    std::array<double, 4> const& b = geometry.m_Bounds;
    return std::max(
        {0.0, box.m_Min.m_X - b[0], box.m_Min.m_Y - b[1], b[2] - box.m_Max.m_X, b[3] - box.m_Max.m_Y});
}

} // namespace detail

inline LayoutReportT checkLayout(IslandSetT const& placed, CheckOptionsT const& options = CheckOptionsT())
{
    LayoutReportT report;
    report.m_Islands = placed.size();
    std::size_t const fixedCount = options.m_Fixed != nullptr ? options.m_Fixed->size() : 0;
    std::size_t const total = placed.size() + fixedCount;
    auto islandAt = [&](std::size_t i) -> IslandT const&
    { return i < placed.size() ? *placed[i] : *(*options.m_Fixed)[i - placed.size()]; };

    // Geometry and per-island figures, in parallel.
    std::vector<IslandGeometryT> geometry(total);
    report.m_PerIsland.resize(placed.size());
    std::vector<double> areas(placed.size(), 0.0);
    oneapi::tbb::parallel_for(
        std::size_t(0), total,
        [&](std::size_t i)
        {
            IslandT const& island = islandAt(i);
            std::optional<IslandGeometryT> sent;
            if (options.m_SentTransform && i < placed.size())
                sent = sentGeometry(island);
            geometry[i] = sent ? std::move(*sent) : islandGeometry(island);
            if (i >= placed.size())
                return;
            IslandFiguresT& figures = report.m_PerIsland[i];
            figures.m_Id = island.getId();
            areas[i] = island.getArea();
            if (!options.m_Boxes.empty())
            {
                figures.m_Outside = INFINITY;
                for (BoxT const& box : options.m_Boxes)
                    figures.m_Outside =
                        std::min(figures.m_Outside, detail::outsideDistance(geometry[i], box));
            }
            else if (island.getPackData())
                figures.m_Outside = detail::outsideDistance(geometry[i], island.getPackData()->m_TargetBox);
            else
                figures.m_Outside = INFINITY;
            if (options.m_Congruence)
            {
                CongruenceT const fit = congruence(inputOf(island), geometry[i].m_Vertices);
                figures.m_Scale = fit.m_Scale;
                figures.m_Residual = fit.m_Residual;
                figures.m_Mirrored = fit.m_Mirrored;
                figures.m_ScaleTolerance = fit.m_ScaleTolerance;
            }
        });
    for (std::size_t i = 0; i < placed.size(); ++i)
    {
        IslandFiguresT const& figures = report.m_PerIsland[i];
        report.m_Area += areas[i];
        if (figures.m_Outside > kTolerance)
            ++report.m_Outside;
        if (figures.m_Outside > report.m_MaxOutside)
        {
            report.m_MaxOutside = figures.m_Outside;
            report.m_FarthestOutside = figures.m_Id;
        }
        if (!options.m_Congruence)
            continue;
        report.m_MaxResidual = std::max(report.m_MaxResidual, figures.m_Residual);
        if (figures.m_Scale < 0.0)
        {
            ++report.m_NotCongruent;
            continue;
        }
        report.m_MinScale = std::min(report.m_MinScale, figures.m_Scale);
        report.m_MaxScale = std::max(report.m_MaxScale, figures.m_Scale);
    }

    double const asked = options.m_MarginFollowsScale && std::isfinite(report.m_MinScale)
                             ? options.m_Margin * report.m_MinScale
                             : options.m_Margin;
    report.m_Margin = asked;

    // Pairs by sort-and-sweep over the bounds along x.
    double const margin = std::max(asked, 0.0);
    double const reach = margin + std::max(margin, kGapSearchSlack);
    std::vector<std::size_t> order;
    order.reserve(total);
    for (std::size_t i = 0; i < total; ++i)
    {
        if (!geometry[i].m_Pieces.empty())
            order.push_back(i);
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b)
              { return geometry[a].m_Bounds[0] < geometry[b].m_Bounds[0]; });
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t k = 0; k < order.size(); ++k)
    {
        std::array<double, 4> const& a = geometry[order[k]].m_Bounds;
        for (std::size_t m = k + 1; m < order.size() && geometry[order[m]].m_Bounds[0] <= a[2] + reach; ++m)
        {
            if (order[k] >= placed.size() && order[m] >= placed.size())
                continue; // two static islands
            std::array<double, 4> const& b = geometry[order[m]].m_Bounds;
            if (boundsDistance(a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]) <= reach)
                pairs.emplace_back(order[k], order[m]);
        }
    }
    report.m_PairsMeasured = pairs.size();
    std::vector<double> gaps(pairs.size(), INFINITY);
    oneapi::tbb::enumerable_thread_specific<PairScratchT> scratch;
    oneapi::tbb::parallel_for(std::size_t(0), pairs.size(),
                              [&](std::size_t p)
                              {
                                  IslandGeometryT const& a = geometry[pairs[p].first];
                                  IslandGeometryT const& b = geometry[pairs[p].second];
                                  gaps[p] = piecesGap(a.m_Pieces, b.m_Pieces, a.m_Bounds, b.m_Bounds, reach,
                                                      scratch.local());
                              });
    std::vector<PairGapT> below;
    for (std::size_t p = 0; p < pairs.size(); ++p)
    {
        double const gap = gaps[p];
        report.m_MinGap = std::min(report.m_MinGap, gap);
        if (gap < -kTolerance)
            ++report.m_Overlaps;
        if (gap < asked - kTolerance)
        {
            ++report.m_MarginViolations;
            // A static island is always the second of its pair.
            std::size_t const a = std::min(pairs[p].first, pairs[p].second);
            std::size_t const b = std::max(pairs[p].first, pairs[p].second);
            below.push_back({islandAt(a).getId(), islandAt(b).getId(), gap, b >= placed.size()});
        }
    }
    std::sort(below.begin(), below.end(),
              [](PairGapT const& a, PairGapT const& b) { return a.m_Gap < b.m_Gap; });
    below.resize(std::min(below.size(), kReportedPairs));
    report.m_Worst = std::move(below);
    return report;
}

} // namespace layout_check
