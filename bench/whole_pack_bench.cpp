// The whole pack: a pack task of one stage (generated islands of mixed
// concave shapes, unit box, margin 0.003, rotation step 90) run through the
// pack manager on the CPU device, at one thread and at all threads. Prints
// per case the time to the first layout, the packing time of the work item,
// the filled fraction (placed island area after the final transform / box
// area), the checks of the final UVs by exact face geometry (pairs of
// islands that overlap, pairs nearer than the margin, the smallest gap, and
// islands outside the box), the peak memory and the thread scaling. The
// layout was shrunk or grown to the box after packing, margins included, so
// the margin checked is 0.003 at that scale. The peak memory is taken when
// the layout is there, before the checks.
//
// The precision table packs the same islands at precisions 500, 1000 and
// 2000 (raster rows per UV unit) and prints the same figures: what a finer
// raster costs in time and gains in fill, and whether the layouts keep the
// margin.
//
// The groups_together case packs the same islands in groups of
// kGroupSize consecutive islands (grouping compactness kCompactness) and
// prints, besides the filled fraction, the compactness of each group: its
// islands' area over the area of its bounding box (1 for a group that fills
// its box), as minimum, mean and maximum over the groups.
//
// The needles case packs the same islands with kNeedles needles among
// them: each a lone triangle kNeedleLength long whose third corner lies
// kNeedleHeight off its long side, so that it has area but hardly any; its
// tips must keep the whole margin.
//
// The tiles case packs the same islands in groups (as groups_together
// does) at their own size (fixed scale) into an endless row of tiles of
// side kTileSide, and prints the filled fraction of the tiles used. Below
// it, two packs that must end: one group wider than a tile at fixed scale
// (no tile can take it: NO_SPACE), and two islands together wider than a
// tile at max scale (the scale search shrinks them into one tile).
//
// The units table packs 1,000 of the same islands at precision 1000 with
// their UVs multiplied by 0.01, 1, 100 and 1000 (sizes and positions, as a
// mesh modelled in other units), once with the plain margin (packed at their
// own size and fitted to the box) and once with a pixel margin of 2 at 1024
// (a scale search): time, fill and memory should not depend on the units.
//
// The shapes tables pack one island of 5,000 to 180,000 faces (a grid of
// triangles, plain or jittered, with small squares beside it), zigzags of
// faces without width, 20 squares each with a strip thinner than the
// packing shapes' grid (whose layout checks must be clean), and 64 small
// islands of many faces at the UV origin and at +1e5: what an island's
// packing shape costs in its faces and where it lies. Their cases run in the
// benchmark's own process, on all threads.
//
// Each case of the other tables runs in a process of its own (the
// executable starts itself with --case), so the peak memory is the case's
// own.
//
// With --vulkan every case packs on a Vulkan device alone: the first one the
// engine's device list offers, else Mesa's software driver (lavapipe), whose
// times only show that the device packs whole layouts, not what a GPU does.
// The groups_together cases are let onto it although the engine's Vulkan
// descriptions keep such stages on other devices.
// The search table (--search-table) packs what makes searches long: groups
// in two boxes with static islands and in a row of tiles, at precisions 500
// and 2000, and rotation step 1 (runSearchCase).
// The spread table (--spread-table) packs the groups_together case with the
// margin nudged by a few steps far below a raster unit: the filled fraction
// such changes alone give (printSpread), against which a change of that
// row's figure is to be judged. --spread-steps k nudges by -k..k steps
// (default 3); two builds are compared by their means over the same nudges,
// as far apart as their standard errors allow.
//   whole_pack_bench [--vulkan] [--precision-table] [--units-table] [--shapes-table] [--search-table]
//                    [--spread-table [--spread-steps k]] [island counts...]
//   default island counts: 100 1000 10000, and 1000 10000 for the precision
//   and spread tables; --precision-table, --units-table, --shapes-table,
//   --search-table and --spread-table print those tables alone.

#include "bench/this_process.hpp"
#include "device/cpu_device.hpp"
#include "device/vulkan/vulkan_device_desc.hpp"
#include "foundation/huge_pages.hpp"
#include "pack/pack_run_config.hpp"
#include "pack/stage_params.hpp"
#include "pack/stage_target.hpp"
#include "placement/packer_thread.hpp"
#include "tests/device/vulkan/lavapipe_gpu.hpp"
#include "tests/placement/awkward_islands.hpp"
#include "tests/placement/generated_islands.hpp"
#include "tests/placement/layout_check.hpp"
#include "tests/placement/placement_fixtures.hpp"

#include <boost/thread/lock_guard.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using namespace tgrx_core;

constexpr double kMargin = 0.003;
constexpr int kRotationStep = 90;
// Summed island area before packing, UV^2: about what fits the unit box.
constexpr double kTotalArea = 0.6;
// The groups_together case: islands per group and the grouping compactness.
constexpr std::size_t kGroupSize = 10;
constexpr float kCompactness = 0.5f;
// The needles case: how many, how long, and how far the third corner lies
// off the long side (UV).
constexpr std::size_t kNeedles = 20;
constexpr double kNeedleLength = 0.25;
constexpr double kNeedleHeight = 1e-6;
// The tiles case: the side of a tile; tiles follow one another along u.
constexpr double kTileSide = 0.5;
// Raster rows per UV unit of the main tables (the engine's default), and
// those of the precision table.
constexpr int kPrecision = 500;
constexpr int kTablePrecisions[] = {500, 1000, 2000};
// The units table: islands, precision, the factors of the UVs, and the pixel
// margin of its scale-search cases.
constexpr std::size_t kUnitsIslands = 1000;
constexpr int kUnitsPrecision = 1000;
constexpr double kUnitsFactors[] = {0.01, 1.0, 100.0, 1000.0};
constexpr int kUnitsPixelMargin = 2;
constexpr int kUnitsTextureSize = 1024;

// The device list of the --vulkan cases: one Vulkan device, taking every
// stage. A listed Vulkan GPU when there is one, else lavapipe.
void vulkanOnly(DeviceListT& list)
{
    std::unique_ptr<DeviceDescT> found;
    for (std::unique_ptr<DeviceDescT>& desc : list)
    {
        if (auto const* vulkan = dynamic_cast<vulkan::VulkanDeviceDescT const*>(desc.get()))
        {
            vulkan::VulkanGpuT gpu;
            gpu.m_PhysicalDeviceIndex = static_cast<std::int32_t>(vulkan->physicalDeviceIndex());
            found = std::make_unique<vulkan::testing::LavapipeDeviceDescT>(gpu, true);
            break;
        }
    }
    list.clear();
    list.push_back(
        found ? std::move(found)
              : std::make_unique<vulkan::testing::LavapipeDeviceDescT>(vulkan::testing::lavapipeGpu(), true));
}

using this_process::peakRssKb;

enum class CaseKindT
{
    Plain,   // the islands in the unit box
    Groups,  // groups_together in the unit box
    Needles, // with needles among them, in the unit box
    Tiles,   // groups_together into a row of tiles, fixed scale
};

constexpr char const* kCaseNames[] = {"plain", "groups", "needles", "tiles"};

CaseKindT caseKind(char const* name)
{
    for (std::size_t i = 0; i < std::size(kCaseNames); ++i)
    {
        if (std::strcmp(name, kCaseNames[i]) == 0)
            return static_cast<CaseKindT>(i);
    }
    return CaseKindT::Plain;
}

PyWrapperT<StageTargetT> tilesTarget()
{
    return PyWrapperT<StageTargetT>(
        std::make_shared<InfStageTargetT>(BoxT(0, 0, kTileSide, kTileSide), 1, 0));
}

// The tiles the placed islands lie in (tile i spans u from i to i + 1 tile
// sides).
std::size_t tilesUsed(IslandSetT const& placed)
{
    std::set<long> tiles;
    for (IslandHandleT const& island : placed)
        tiles.insert(std::lround(std::floor(island->getBbox().center().m_X / kTileSide)));
    return tiles.size();
}

struct GroupStatsT
{
    std::size_t m_Groups = 0;
    double m_Min = 0.0;
    double m_Mean = 0.0;
    double m_Max = 0.0;
};

// The compactness of each group of the placed islands (island area over
// the group's bounding-box area); groupOf maps an island id to its group.
GroupStatsT groupCompactness(IslandSetT const& placed, std::size_t groups)
{
    std::vector<BoxT> bounds(groups, BoxT::flippedBox());
    std::vector<double> areas(groups, 0.0);
    for (IslandHandleT const& island : placed)
    {
        std::size_t const g = static_cast<std::size_t>(island->getId()) / kGroupSize;
        bounds[g].combine(island->getBbox());
        areas[g] += island->getArea();
    }
    GroupStatsT stats;
    stats.m_Min = INFINITY;
    for (std::size_t g = 0; g < groups; ++g)
    {
        if (areas[g] <= 0.0)
            continue;
        double const c = areas[g] / bounds[g].area();
        stats.m_Min = std::min(stats.m_Min, c);
        stats.m_Max = std::max(stats.m_Max, c);
        stats.m_Mean += c;
        ++stats.m_Groups;
    }
    if (stats.m_Groups > 0)
        stats.m_Mean /= static_cast<double>(stats.m_Groups);
    return stats;
}

// The stage parameters of every case: rotation step kRotationStep, and a
// pixel margin at kUnitsTextureSize when pixelMargin > 0.
std::shared_ptr<StageParamsT> caseStageParams(int pixelMargin)
{
    auto params = std::make_shared<StageParamsT>();
    params->setRotationEnable(true);
    params->setRotationStep(kRotationStep);
    if (pixelMargin > 0)
    {
        params->setPixelMargin(pixelMargin);
        params->setPixelMarginTexSize(kUnitsTextureSize);
    }
    return params;
}

// The pack parameters of every case: the margin (kMargin unless a case
// nudges it) at the precision.
PackParamsT casePackParams(int precision, double margin = kMargin)
{
    PackParamsT packParams;
    packParams.setMargin(static_cast<float>(margin));
    packParams.setPrecision(precision);
    return packParams;
}

// One case; prints one line: n threads total_s pack_ms fraction overlaps below_margin min_gap outside
// placed peak_kb groups min mean max.
// units: the factor of the islands' UVs; pixelMargin: 0 for the plain margin;
// plainMargin: the plain margin.
int runCase(std::size_t n, std::size_t threads, CaseKindT kind, bool onVulkan, int precision, double units,
            int pixelMargin, double plainMargin)
{
    bool const grouped = kind == CaseKindT::Groups || kind == CaseKindT::Tiles;
    generated_islands::GeneratedIslandsT source(n, kTotalArea * units * units);
    IslandSetHandleT islands = source.islands();
    awkward_islands::AwkwardIslandsT needles(1.0 / precision);
    if (kind == CaseKindT::Needles)
    {
        needles.add(awkward_islands::AwkwardKindT::Needle, kNeedles, kNeedleLength * units,
                    kNeedleHeight * units * precision);
        IslandSetHandleT const both = IslandSetT::create();
        for (IslandSetHandleT const& set : {islands, needles.islands(static_cast<std::int32_t>(n))})
        {
            for (IslandHandleT const& island : *set)
                both->append(island);
        }
        islands = both;
    }
    // Groups of consecutive islands (island ids are 0..n-1 in order).
    std::vector<IslandSetHandleT> sets;
    if (grouped)
    {
        for (std::size_t i = 0; i < islands->size(); ++i)
        {
            if (i % kGroupSize == 0)
                sets.push_back(IslandSetT::create());
            sets.back()->append((*islands)[i]);
        }
    }
    else
    {
        sets.push_back(islands);
    }

    std::shared_ptr<StageParamsT> const params = caseStageParams(pixelMargin);
    params->setGroupsTogether(grouped);
    params->setGroupingCompactness(kCompactness);
    if (kind == CaseKindT::Tiles)
        params->setScaleMode(TGRX_SCALE_MODE::FIXED_SCALE);
    PackParamsT const packParams = casePackParams(precision, plainMargin);
    BoxT const box(0.0, 0.0, 1.0, 1.0);
    PyWrapperT<StageTargetT> const target =
        kind == CaseKindT::Tiles ? tilesTarget() : pack_fixtures::PackStagesT::target({box});

    placement_fixtures::PackRigT rig(threads, onVulkan ? vulkanOnly : std::function<void(DeviceListT&)>());
    auto const t0 = std::chrono::steady_clock::now();
    auto const task = rig.run({pack_fixtures::PackStagesT::stage(sets, target, 0, params)}, PackRunConfigT(),
                              false, packParams);
    auto const t1 = std::chrono::steady_clock::now();
    // The peak so far: generation and packing, before the checks build the
    // placed islands' outlines.
    long const packedPeakKb = peakRssKb();

    std::int64_t packMs = -1;
    {
        PackerProgressT& progress = rig.manager().getPackerThreads().front().getProgress();
        boost::lock_guard<boost::mutex> guard(progress.m_Mutex);
        packMs = progress.m_Entry.m_TotalMilliseconds;
    }
    auto const result = task->getResult();
    if (!result || !result->getIslands())
    {
        std::printf("%zu %zu failed %d\n", n, threads, result ? static_cast<int>(result->getRetCode()) : -1);
        return 1;
    }
    double const margin = pixelMargin > 0
                              ? static_cast<double>(pixelMargin) / static_cast<double>(kUnitsTextureSize)
                              : plainMargin;
    // Tiles: each island in the tile recorded in its pack data; the margin
    // kept as it is (no scaling at a fixed scale).
    auto options = layout_check::CheckOptionsT().margin(margin);
    if (kind == CaseKindT::Tiles)
        options.marginFollowsScale(false);
    else
        options.boxes({box}).marginFollowsScale(pixelMargin == 0);
    layout_check::LayoutReportT const report = layout_check::checkLayout(*result->getIslands(), options);
    double const targetArea =
        kind == CaseKindT::Tiles
            ? static_cast<double>(tilesUsed(*result->getIslands())) * kTileSide * kTileSide
            : box.area();
    GroupStatsT const groups = grouped ? groupCompactness(*result->getIslands(), sets.size()) : GroupStatsT();
    std::printf("%zu %zu %.3f %lld %.4f %zu %zu %.3e %zu %zu %ld %zu %.4f %.4f %.4f\n", n, threads,
                std::chrono::duration<double>(t1 - t0).count(), static_cast<long long>(packMs),
                report.m_Area / targetArea, report.m_Overlaps, report.m_MarginViolations,
                report.m_MinGap / report.m_Margin, report.m_Outside, report.m_Islands, packedPeakKb,
                groups.m_Groups, groups.m_Min, groups.m_Mean, groups.m_Max);
    return 0;
}

struct CaseResultT
{
    std::size_t m_Islands = 0;
    std::size_t m_Threads = 0;
    double m_Seconds = 0.0;
    long long m_PackMs = 0;
    double m_Fraction = 0.0;
    std::size_t m_Overlaps = 0;
    std::size_t m_BelowMargin = 0;
    double m_GapOverMargin = 0.0;
    std::size_t m_Outside = 0;
    std::size_t m_Placed = 0;
    long m_PeakKb = 0;
    GroupStatsT m_GroupStats;
    bool m_Ok = false;
};

CaseResultT spawnCase(std::size_t n, std::size_t threads, CaseKindT kind, bool onVulkan, int precision,
                      double units = 1.0, int pixelMargin = 0, double plainMargin = kMargin)
{
    char extra[96];
    std::snprintf(extra, sizeof extra, " %.17g %d %.17g", units, pixelMargin, plainMargin);
    std::string const command = "'" + this_process::executablePath() + "' --case " + std::to_string(n) + " " +
                                std::to_string(threads) + " " + kCaseNames[static_cast<int>(kind)] +
                                (onVulkan ? " vulkan " : " cpu ") + std::to_string(precision) + extra;
    CaseResultT r;
    std::string const line = this_process::firstLineOf(command);
    if (line.empty())
        return r;
    r.m_Ok = std::sscanf(line.c_str(), "%zu %zu %lf %lld %lf %zu %zu %lf %zu %zu %ld %zu %lf %lf %lf",
                         &r.m_Islands, &r.m_Threads, &r.m_Seconds, &r.m_PackMs, &r.m_Fraction, &r.m_Overlaps,
                         &r.m_BelowMargin, &r.m_GapOverMargin, &r.m_Outside, &r.m_Placed, &r.m_PeakKb,
                         &r.m_GroupStats.m_Groups, &r.m_GroupStats.m_Min, &r.m_GroupStats.m_Mean,
                         &r.m_GroupStats.m_Max) == 15;
    if (!r.m_Ok)
        std::fprintf(stderr, "case %zu/%zu: %s", n, threads, line.c_str());
    return r;
}

// ---- islands of many faces, near and far from the UV origin ---------------------
//
// Islands of cells x cells quads, each split into two triangles, their inner
// corners moved by up to a fraction of a cell at random (jittered, as an
// organic island's are), then kGridSquares small squares; vertices are
// shared inside an island, and the UVs are single precision as a host sends
// them. Far from the origin (+1e5, where they lie on a grid of 1/128) most
// faces of a small island collapse onto one another.
class GridIslandsT : public host_mesh::HostMeshT
{
public:
    static constexpr int kGridSquares = 20;

    // The UVs are rounded to single precision where they lie at `origin`;
    // `home` moves them by a whole float step (exactly) back to home + the
    // same shapes, so that a far mesh can be packed again at the origin.
    GridIslandsT(std::size_t count, int cells, double side, double jitter, double origin,
                 std::optional<double> home = std::nullopt)
    {
        auto const moved = [&](double u)
        { return home ? static_cast<double>(static_cast<float>(u)) - origin + *home : u; };
        auto const vertexAt = [&](double u, double v) { return vertex(moved(u), moved(v)); };
        auto const n = static_cast<std::size_t>(cells);
        reserve(count * n * n * 2 + kGridSquares, count * (n + 1) * (n + 1) + 4 * kGridSquares);
        auto const columns = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(count))));
        double const pitch = 1.5 * side;
        double const cell = side / cells;
        std::vector<int> ids((n + 1) * (n + 1));
        for (std::size_t k = 0; k < count; ++k)
        {
            double const x = origin + static_cast<double>(k % columns) * pitch;
            double const y = origin + static_cast<double>(k / columns) * pitch;
            beginIsland();
            for (int j = 0; j <= cells; ++j)
            {
                for (int i = 0; i <= cells; ++i)
                {
                    bool const inner = i > 0 && j > 0 && i < cells && j < cells;
                    double const dx = inner ? jitter * (uniform() - 0.5) * 2.0 * cell : 0.0;
                    double const dy = inner ? jitter * (uniform() - 0.5) * 2.0 * cell : 0.0;
                    ids[static_cast<std::size_t>(j * (cells + 1) + i)] =
                        vertexAt(x + i * cell + dx, y + j * cell + dy);
                }
            }
            auto const at = [&](int i, int j) { return ids[static_cast<std::size_t>(j * (cells + 1) + i)]; };
            for (int j = 0; j < cells; ++j)
            {
                for (int i = 0; i < cells; ++i)
                {
                    face({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
                    face({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
                }
            }
            endIsland();
        }
        double const square = 0.05 * side;
        double const y = origin + static_cast<double>((count + columns - 1) / columns) * pitch;
        for (int k = 0; k < kGridSquares; ++k)
        {
            double const x = origin + 2.0 * square * k;
            beginIsland();
            addQuad(moved(x), moved(y), moved(x + square), moved(y + square));
            endIsland();
        }
    }
};

// One island of faces without width, each an edge out and straight back,
// strung along u in a zigzag 0.8 long whose every edge spans its height
// 0.01 (a seam's collapsed faces), and the squares beside it.
class ZeroWidthZigzagT : public host_mesh::HostMeshT
{
public:
    explicit ZeroWidthZigzagT(int faces)
    {
        beginIsland();
        int previous = vertex(0.1, 0.5);
        for (int k = 1; k <= faces; ++k)
        {
            int const next = vertex(0.1 + 0.8 * k / faces, 0.5 + (k % 2) * 0.01);
            face({previous, next, previous});
            previous = next;
        }
        endIsland();
        for (int k = 0; k < GridIslandsT::kGridSquares; ++k)
        {
            beginIsland();
            addQuad(0.1 * k, 0.0, 0.1 * k + 0.04, 0.04);
            endIsland();
        }
    }
};

// Islands of a square of side 0.1 and, sharing its corner, a strip along a
// zigzag of 50 steep teeth, each 0.005 wide and 0.1 high, whose sides lie
// 4 x 2^-24 apart upright (under 2^-24 across, thinner than the grid of the
// packing shapes), and the squares beside them.
class ThinZigzagsT : public host_mesh::HostMeshT
{
public:
    static constexpr int kTeeth = 50;

    explicit ThinZigzagsT(int count)
    {
        double const apart = 4.0 / 16777216.0;
        std::vector<int> strip;
        for (int k = 0; k < count; ++k)
        {
            double const x = 0.4 * (k % 4);
            double const y = 0.3 * (k / 4);
            beginIsland();
            int const corner = vertex(x + 0.1, y + 0.1);
            face({vertex(x, y), vertex(x + 0.1, y), corner, vertex(x, y + 0.1)});
            strip.assign(1, corner);
            for (int t = 1; t <= kTeeth; ++t)
                strip.push_back(vertex(x + 0.1 + 0.005 * t, y + 0.1 + 0.1 * (t % 2)));
            for (int t = kTeeth; t >= 0; --t)
                strip.push_back(vertex(x + 0.1 + 0.005 * t, y + 0.1 + 0.1 * (t % 2) + apart));
            face(strip);
            endIsland();
        }
        for (int k = 0; k < GridIslandsT::kGridSquares; ++k)
        {
            beginIsland();
            addQuad(0.1 * k, -0.1, 0.1 * k + 0.04, -0.06);
            endIsland();
        }
    }
};

// Packs the grid islands into the boxes (margin kMargin, or a pixel margin
// at kUnitsTextureSize) on all threads and prints one line: time, filled
// fraction and the exact checks of the final UVs.
void printGridCase(char const* what, host_mesh::HostMeshT& mesh, std::vector<BoxT> const& boxes, int pixelMargin,
                   bool onVulkan)
{
    IslandSetHandleT const islands = mesh.islands();
    std::shared_ptr<StageParamsT> const params = caseStageParams(pixelMargin);
    PackParamsT const packParams = casePackParams(kPrecision);
    std::size_t const all = std::max(1u, std::thread::hardware_concurrency());
    placement_fixtures::PackRigT rig(all, onVulkan ? vulkanOnly : std::function<void(DeviceListT&)>());
    auto const t0 = std::chrono::steady_clock::now();
    auto const task = rig.run(
        {pack_fixtures::PackStagesT::stage({islands}, pack_fixtures::PackStagesT::target(boxes), 0, params)},
        PackRunConfigT(), false, packParams);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto const result = task->getResult();
    if (!result || !result->getIslands())
    {
        std::printf("%-44s failed %d\n", what, result ? static_cast<int>(result->getRetCode()) : -1);
        return;
    }
    double const margin =
        pixelMargin > 0 ? static_cast<double>(pixelMargin) / static_cast<double>(kUnitsTextureSize) : kMargin;
    layout_check::LayoutReportT const report = layout_check::checkLayout(
        *result->getIslands(),
        layout_check::CheckOptionsT().margin(margin).boxes(boxes).marginFollowsScale(pixelMargin == 0));
    double area = 0.0;
    for (BoxT const& box : boxes)
        area += box.area();
    std::printf("%-44s %8.3f %8.4f %6zu/%-6zu %8.3f %8zu %6zu/%zu\n", what, seconds, report.m_Area / area,
                report.m_Overlaps, report.m_MarginViolations, report.m_MinGap / report.m_Margin,
                report.m_Outside, result->getIslands()->size(), islands->size());
}

// One island of 5,000, 20,000 and 180,000 faces, plain and jittered, with
// the small squares, in the unit box at the defaults (as examples/pack_obj.py
// packs such a mesh): the island's packing shape, the union of its faces,
// should cost time near-linear in the faces. Then a zigzag of faces without
// width, whose lines a union sweeping lines of constant v meets all at once,
// and islands with a strip thinner than the grid across (ThinZigzagsT),
// which must take room.
void printManyFaceIslands(bool onVulkan)
{
    std::printf("\none island of many faces on all threads: cells x cells quads in triangles, plain or "
                "jittered by 0.3 cells, and %d squares; unit box, margin %.3f, precision %d\n",
                GridIslandsT::kGridSquares, kMargin, kPrecision);
    std::printf("%-44s %8s %8s %13s %8s %8s %13s\n", "case", "time [s]", "filled", "overlap/below", "gap/m",
                "outside", "placed");
    for (int const cells : {50, 100, 300})
    {
        for (double const jitter : {0.0, 0.3})
        {
            GridIslandsT mesh(1, cells, 0.8, jitter, 0.0);
            char what[64];
            std::snprintf(what, sizeof what, "%d faces%s", 2 * cells * cells,
                          jitter > 0.0 ? ", jittered" : "");
            printGridCase(what, mesh, {BoxT(0, 0, 1, 1)}, 0, onVulkan);
        }
    }
    for (int const faces : {5000, 20000})
    {
        ZeroWidthZigzagT mesh(faces);
        char what[64];
        std::snprintf(what, sizeof what, "zigzag of %d faces without width", faces);
        printGridCase(what, mesh, {BoxT(0, 0, 1, 1)}, 0, onVulkan);
    }
    ThinZigzagsT thin(20);
    printGridCase("20 squares with a strip thinner than 2^-24", thin, {BoxT(0, 0, 1, 1)}, 0, onVulkan);
}

// Squares of side 0.25 on a grid, every other one moved to (1e9, 1e9),
// where floats lie 64 apart and each collapses to a point, as a host's
// careless stream holds them.
class NearAndCollapsedT : public host_mesh::HostMeshT
{
public:
    explicit NearAndCollapsedT(int count)
    {
        for (int k = 0; k < count; ++k)
        {
            double const at = k % 2 == 0 ? 0.0 : 1e9;
            double const x = at + 0.3 * (k / 2 % 24), y = at + 0.3 * (k / 48);
            beginIsland();
            addQuad(x, y, x + 0.25, y + 0.25);
            endIsland();
        }
    }
};

// 64 jittered islands of 288 faces at the UV origin and moved by +1e5, in
// one box with the plain margin and in two boxes with a pixel margin (a
// scale search): the time should not depend on where they lie. Then 1,192
// squares, half of them collapsed to points at 1e9: each such point takes
// the room rounding may move it by there, which sets the scale, so the
// pack costs what a pack of the squares alone costs.
void printFarIslands(bool onVulkan)
{
    std::printf(
        "\n64 jittered islands of 288 faces and %d squares, at the UV origin and at +1e5, on all threads; "
        "one box with margin %.3f, two boxes with %d px at %d\n",
        GridIslandsT::kGridSquares, kMargin, kUnitsPixelMargin, kUnitsTextureSize);
    std::printf("%-44s %8s %8s %13s %8s %8s %13s\n", "case", "time [s]", "filled", "overlap/below", "gap/m",
                "outside", "placed");
    // The third: the islands rounded at +1e5, moved back to the origin
    // exactly: the time of the shapes that rounding made, wherever they lie.
    for (auto const& [origin, home] :
         {std::pair<double, std::optional<double>>{0.0, std::nullopt}, {1e5, std::nullopt}, {1e5, 0.0}})
    {
        for (int const pixelMargin : {0, kUnitsPixelMargin})
        {
            GridIslandsT mesh(64, 12, 0.08, 0.3, origin, home);
            char what[64];
            std::snprintf(what, sizeof what, "at %g%s, %s", origin, home ? " moved to 0" : "",
                          pixelMargin > 0 ? "two boxes, px" : "one box");
            std::vector<BoxT> boxes = {BoxT(0, 0, 1, 1)};
            if (pixelMargin > 0)
                boxes.push_back(BoxT(1, 0, 2, 1));
            printGridCase(what, mesh, boxes, pixelMargin, onVulkan);
        }
    }
    NearAndCollapsedT collapsed(1192);
    printGridCase("1,192 squares, half collapsed at 1e9", collapsed, {BoxT(0, 0, 1, 1)}, 0, onVulkan);
}

// ---- long searches -----------------------------------------------------------------

// Packs whose searches run long, each once at all threads in a process of
// its own: time, filled fraction (of the boxes, or of the tiles used) and
// the checks of the final UVs (margin kept as packed: several boxes or
// tiles search the scale and keep the margin itself). Kinds:
// - "boxes": n generated islands in two groups_together groups into two
//   unit boxes, three more islands static in the first box;
// - "tiles": n islands in groups of kGroupSize into an endless row of tiles
//   of side kTileSide at the largest scale that fits;
// - "rotations": n islands (no groups) into two unit boxes, rotation step
//   1 with flipping.
int runSearchCase(char const* kind, std::size_t n, int precision, std::size_t threads)
{
    bool const tiles = std::strcmp(kind, "tiles") == 0;
    bool const rotations = std::strcmp(kind, "rotations") == 0;
    std::size_t const statics = tiles || rotations ? 0 : 3;
    generated_islands::GeneratedIslandsT source(n + statics, kTotalArea);
    IslandSetHandleT const islands = source.islands();
    std::size_t const perGroup = rotations ? n : tiles ? kGroupSize : (n + 1) / 2;
    std::vector<IslandSetHandleT> sets;
    IslandSetHandleT const fixed = IslandSetT::create();
    for (std::size_t i = 0; i < islands->size(); ++i)
    {
        if (i < statics)
        {
            fixed->append((*islands)[i]);
            continue;
        }
        if (sets.empty() || sets.back()->size() == perGroup)
            sets.push_back(IslandSetT::create());
        sets.back()->append((*islands)[i]);
    }
    auto params = std::make_shared<StageParamsT>();
    params->setRotationEnable(true);
    params->setRotationStep(rotations ? 1 : kRotationStep);
    params->setFlippingEnable(true);
    params->setGroupsTogether(!rotations);
    params->setGroupingCompactness(kCompactness);
    PackParamsT packParams;
    packParams.setMargin(static_cast<float>(kMargin));
    packParams.setPrecision(precision);
    std::vector<BoxT> const boxes = {BoxT(0.0, 0.0, 1.0, 1.0), BoxT(1.0, 0.0, 2.0, 1.0)};
    PyWrapperT<StageTargetT> const target = tiles ? tilesTarget() : pack_fixtures::PackStagesT::target(boxes);
    PyWrapperT<StageT> const stage = pack_fixtures::PackStagesT::stage(sets, target, 0, params);
    if (statics > 0)
        stage->setStaticIslands(fixed);

    placement_fixtures::PackRigT rig(threads);
    auto const t0 = std::chrono::steady_clock::now();
    auto const task = rig.run({stage}, PackRunConfigT(), false, packParams);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto const result = task->getResult();
    if (!result || !result->getIslands())
    {
        std::printf("%-9s %6zu %9d  failed %d after %.3f s\n", kind, n, precision,
                    result ? static_cast<int>(result->getRetCode()) : -1, seconds);
        return 1;
    }
    auto options = layout_check::CheckOptionsT().margin(kMargin).marginFollowsScale(false);
    if (!tiles)
        options.boxes(boxes);
    layout_check::LayoutReportT const report = layout_check::checkLayout(*result->getIslands(), options);
    double const area =
        tiles ? static_cast<double>(tilesUsed(*result->getIslands())) * kTileSide * kTileSide : 2.0;
    std::printf("%-9s %6zu %9d %10.3f %8.4f  %s\n", kind, n, precision, seconds, report.m_Area / area,
                report.summary().c_str());
    return 0;
}

void printSearchCase(char const* kind, std::size_t n, int precision, std::size_t threads)
{
    std::string const command = "'" + this_process::executablePath() + "' --search-case " + kind + " " +
                                std::to_string(n) + " " + std::to_string(precision) + " " +
                                std::to_string(threads);
    std::string const line = this_process::firstLineOf(command);
    std::printf("%s\n", line.empty() ? "failed" : line.c_str());
}

} // namespace

// One result line: the figures of the case and its checks; scaling is the
// one-thread time over this one's.
void printResult(CaseResultT const& r, std::size_t n, std::size_t threads, double scaling, bool grouped)
{
    if (!r.m_Ok)
    {
        std::printf("%8zu %8zu  failed\n", n, threads);
        return;
    }
    std::printf("%8zu %8zu %12.3f %10lld %8.4f %6zu/%-6zu %8.3f %8zu %10.1f %9.2fx", r.m_Islands, r.m_Threads,
                r.m_Seconds, r.m_PackMs, r.m_Fraction, r.m_Overlaps, r.m_BelowMargin, r.m_GapOverMargin,
                r.m_Outside, static_cast<double>(r.m_PeakKb) / 1024.0, scaling);
    if (grouped)
        std::printf(" %7zu %6.3f/%.3f/%.3f", r.m_GroupStats.m_Groups, r.m_GroupStats.m_Min,
                    r.m_GroupStats.m_Mean, r.m_GroupStats.m_Max);
    std::printf("\n");
}

// Runs one island count at one thread and at all, prints its two lines.
void printCases(std::size_t n, std::size_t all, CaseKindT kind, bool onVulkan, int precision)
{
    bool const grouped = kind == CaseKindT::Groups || kind == CaseKindT::Tiles;
    CaseResultT const one = spawnCase(n, 1, kind, onVulkan, precision);
    CaseResultT const many = spawnCase(n, all, kind, onVulkan, precision);
    printResult(one, n, 1, 1.0, grouped);
    printResult(many, n, all, one.m_Ok && many.m_Seconds > 0.0 ? one.m_Seconds / many.m_Seconds : 1.0,
                grouped);
}

// The spread table: the groups_together case at one thread with the margin
// nudged by whole multiples of kSpreadStep, each far below a raster unit
// (2^-20 UV across, 1/precision up): how far such a change alone moves the
// filled fraction. Greedy packing of groups is chaotic at that scale (a unit
// more or less on a few shapes moves one group, and every later one moves
// with it), so a change of the filled fraction within the spread says
// nothing about a change of the packing shapes.
constexpr double kSpreadStep = 0x1p-21;
constexpr int kSpreadStepsDefault = 3;

// steps: the nudges run from -steps to steps.
void printSpread(std::vector<std::size_t> const& counts, int steps, bool onVulkan)
{
    std::printf("spread of groups_together at one thread, precision %d: filled fraction with the margin %.3f "
                "nudged by k x %.3g UV\n%8s",
                kPrecision, kMargin, kSpreadStep, "islands");
    for (int k = -steps; k <= steps; ++k)
        std::printf(" %7d", k);
    std::printf(" %8s %8s %8s %8s %8s\n", "min", "mean", "max", "sd", "se");
    for (std::size_t const n : counts)
    {
        std::printf("%8zu", n);
        double least = INFINITY;
        double most = -INFINITY;
        double sum = 0.0;
        double squares = 0.0;
        int ok = 0;
        for (int k = -steps; k <= steps; ++k)
        {
            CaseResultT const r = spawnCase(n, 1, CaseKindT::Groups, onVulkan, kPrecision, 1.0, 0,
                                            kMargin + static_cast<double>(k) * kSpreadStep);
            bool const clean = r.m_Ok && r.m_Overlaps == 0 && r.m_BelowMargin == 0 && r.m_Outside == 0;
            if (!clean)
            {
                std::printf(" %7s", r.m_Ok ? "bad" : "failed");
                continue;
            }
            std::printf(" %7.4f", r.m_Fraction);
            least = std::min(least, r.m_Fraction);
            most = std::max(most, r.m_Fraction);
            sum += r.m_Fraction;
            squares += r.m_Fraction * r.m_Fraction;
            ++ok;
        }
        if (ok > 0)
        {
            // The sample standard deviation, and the standard error of the mean.
            double const mean = sum / ok;
            double const sd =
                ok > 1 ? std::sqrt(std::max(0.0, (squares - sum * mean) / static_cast<double>(ok - 1))) : 0.0;
            std::printf(" %8.4f %8.4f %8.4f %8.4f %8.4f\n", least, mean, most, sd,
                        sd / std::sqrt(static_cast<double>(ok)));
        }
        else
            std::printf("\n");
        std::fflush(stdout);
    }
}

void printHeader(bool grouped)
{
    std::printf("%8s %8s %12s %10s %8s %13s %8s %8s %10s %10s", "islands", "threads", "first [s]",
                "pack [ms]", "filled", "overlap/below", "gap/m", "outside", "peak [MB]", "scaling");
    if (grouped)
        std::printf(" %7s %s", "groups", "compactness min/mean/max");
    std::printf("\n");
}

// Groups that no tile of the tiles case takes at scale 1: each pack must
// end at once, and what it places must keep the margin.
void printPacksThatEnd(bool onVulkan)
{
    struct PackT
    {
        char const* m_What;
        std::vector<double> m_Sides; // squares, in tile sides
        TGRX_SCALE_MODE m_ScaleMode;
    };
    PackT const packs[] = {
        {"one island 1.2 tiles wide, fixed scale", {1.2}, TGRX_SCALE_MODE::FIXED_SCALE},
        {"two islands 0.6 tiles wide together, max scale", {0.6, 0.6}, TGRX_SCALE_MODE::MAX_SCALE},
    };
    for (PackT const& pack : packs)
    {
        island_fixtures::HostIslandsT host;
        IslandSetHandleT const group = IslandSetT::create();
        float x = 0.0f;
        for (double const side : pack.m_Sides)
        {
            float const s = static_cast<float>(side * kTileSide);
            group->append(host.island({island_fixtures::rect(x, 0.0f, x + s, s)}));
            x += 2.0f * s;
        }
        auto params = std::make_shared<StageParamsT>();
        params->setRotationStep(kRotationStep);
        params->setGroupsTogether(true);
        params->setScaleMode(pack.m_ScaleMode);
        PackParamsT packParams;
        packParams.setMargin(static_cast<float>(kMargin));
        packParams.setPrecision(kPrecision);
        placement_fixtures::PackRigT rig(1, onVulkan ? vulkanOnly : std::function<void(DeviceListT&)>());
        auto const t0 = std::chrono::steady_clock::now();
        auto const task = rig.run({pack_fixtures::PackStagesT::stage({group}, tilesTarget(), 0, params)},
                                  PackRunConfigT(), false, packParams);
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        auto const result = task->getResult();
        std::size_t const placed = result && result->getIslands() ? result->getIslands()->size() : 0;
        std::string checks = "nothing placed";
        if (placed > 0)
        {
            layout_check::LayoutReportT const report = layout_check::checkLayout(
                *result->getIslands(), layout_check::CheckOptionsT().margin(kMargin));
            checks = report.summary();
        }
        std::printf("%s: ret code %d after %.3f s, %zu of %zu placed; %s\n", pack.m_What,
                    result ? static_cast<int>(result->getRetCode()) : -1, seconds, placed, group->size(),
                    checks.c_str());
    }
}

int main(int argc, char** argv)
{
    // The heap as the engine runs with it.
    tgrx_core::setUpProcessHeap();
    if (argc >= 6 && std::strcmp(argv[1], "--search-case") == 0)
        return runSearchCase(argv[2], std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]),
                             std::strtoul(argv[5], nullptr, 10));
    if (argc >= 9 && std::strcmp(argv[1], "--case") == 0)
        return runCase(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10),
                       caseKind(argv[4]), std::strcmp(argv[5], "vulkan") == 0, std::atoi(argv[6]),
                       std::strtod(argv[7], nullptr), std::atoi(argv[8]),
                       argc >= 10 ? std::strtod(argv[9], nullptr) : kMargin);

    bool onVulkan = false;
    bool tableOnly = false;
    bool unitsOnly = false;
    bool shapesOnly = false;
    bool searchOnly = false;
    bool spreadOnly = false;
    int spreadSteps = kSpreadStepsDefault;
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--vulkan") == 0)
            onVulkan = true;
        else if (std::strcmp(argv[i], "--precision-table") == 0)
            tableOnly = true;
        else if (std::strcmp(argv[i], "--units-table") == 0)
            unitsOnly = true;
        else if (std::strcmp(argv[i], "--shapes-table") == 0)
            shapesOnly = true;
        else if (std::strcmp(argv[i], "--search-table") == 0)
            searchOnly = true;
        else if (std::strcmp(argv[i], "--spread-table") == 0)
            spreadOnly = true;
        else if (std::strcmp(argv[i], "--spread-steps") == 0 && i + 1 < argc)
            spreadSteps = std::max(0, std::atoi(argv[++i]));
        else
            counts.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    std::size_t const all = std::max(1u, std::thread::hardware_concurrency());
    char const* const device = onVulkan ? "Vulkan device" : "CPU device";
    std::printf(
        "checks of the final UVs by exact face geometry: overlap/below = pairs of islands that overlap / "
        "pairs nearer than the margin (at the layout's final scale); gap/m = smallest gap over that "
        "margin; outside = islands leaving the box\n\n");
    if (shapesOnly)
    {
        printManyFaceIslands(onVulkan);
        printFarIslands(onVulkan);
        return 0;
    }

    if (spreadOnly)
    {
        printSpread(counts.empty() ? std::vector<std::size_t>{1000, 10000} : counts, spreadSteps, onVulkan);
        return 0;
    }

    if (searchOnly)
    {
        std::printf(
            "long searches on the CPU device at %zu threads: margin %.3f kept as packed; boxes = two "
            "groups into two unit boxes with 3 static islands, tiles = groups of %zu into tiles of side "
            "%.2f, rotations = rotation step 1 with flipping into two unit boxes\n%-9s %6s %9s %10s "
            "%8s\n",
            all, kMargin, kGroupSize, kTileSide, "kind", "islands", "precision", "time [s]", "filled");
        printSearchCase("boxes", 83, 500, all);
        printSearchCase("boxes", 83, 2000, all);
        printSearchCase("tiles", 100, 500, all);
        printSearchCase("tiles", 100, 2000, all);
        printSearchCase("tiles", 500, 2000, all);
        printSearchCase("rotations", 85, 1000, all);
        return 0;
    }

    if (!tableOnly)
    {
        std::printf("units table on the %s: %zu islands, precision %d, their UVs multiplied by the factor; "
                    "margin %.3f (fitted to the box), or %d px at %d (scale search)\n",
                    device, kUnitsIslands, kUnitsPrecision, kMargin, kUnitsPixelMargin, kUnitsTextureSize);
        std::printf("%9s %6s ", "factor", "margin");
        printHeader(false);
        for (int pixelMargin : {0, kUnitsPixelMargin})
        {
            for (double units : kUnitsFactors)
            {
                CaseResultT const one = spawnCase(kUnitsIslands, 1, CaseKindT::Plain, onVulkan,
                                                  kUnitsPrecision, units, pixelMargin);
                CaseResultT const many = spawnCase(kUnitsIslands, all, CaseKindT::Plain, onVulkan,
                                                   kUnitsPrecision, units, pixelMargin);
                char const* const kind = pixelMargin > 0 ? "px" : "plain";
                std::printf("%9g %6s ", units, kind);
                printResult(one, kUnitsIslands, 1, 1.0, false);
                std::printf("%9g %6s ", units, kind);
                printResult(many, kUnitsIslands, all,
                            one.m_Ok && many.m_Seconds > 0.0 ? one.m_Seconds / many.m_Seconds : 1.0, false);
            }
        }
        std::printf("\n");
        if (unitsOnly)
            return 0;
    }
    if (!tableOnly)
    {
        std::vector<std::size_t> const mainCounts =
            counts.empty() ? std::vector<std::size_t>{100, 1000, 10000} : counts;
        std::printf("whole pack on the %s: unit box, margin %.3f, precision %d, rotation step %d, generated "
                    "L/ring/star/strip islands, summed area %.2f\n",
                    device, kMargin, kPrecision, kRotationStep, kTotalArea);
        // One section of the main table: its header and its cases at every count.
        auto const section = [&](CaseKindT kind, bool grouped)
        {
            printHeader(grouped);
            for (std::size_t n : mainCounts)
                printCases(n, all, kind, onVulkan, kPrecision);
        };
        section(CaseKindT::Plain, false);

        std::printf(
            "\ngroups_together: groups of %zu consecutive islands, compactness %.2f; group compactness = "
            "island area / group bounding-box area\n",
            kGroupSize, static_cast<double>(kCompactness));
        section(CaseKindT::Groups, true);

        std::printf(
            "\nneedles: %zu among the islands, each a triangle %.2f long whose third corner lies %.0e "
            "off its long side\n",
            kNeedles, kNeedleLength, kNeedleHeight);
        section(CaseKindT::Needles, false);

        std::printf(
            "\ntiles: groups_together into a row of tiles of side %.2f at fixed scale; filled = island "
            "area / area of the tiles used\n",
            kTileSide);
        section(CaseKindT::Tiles, true);
        printPacksThatEnd(onVulkan);
        printManyFaceIslands(onVulkan);
        printFarIslands(onVulkan);
        std::printf("\n");
    }

    std::printf("precision table on the %s: the same islands and margin at precisions 500, 1000, 2000; %s\n",
                device, this_process::heapSettings());
    std::printf("%9s ", "precision");
    printHeader(false);
    for (std::size_t n : counts.empty() ? std::vector<std::size_t>{1000, 10000} : counts)
    {
        for (int precision : kTablePrecisions)
        {
            CaseResultT const one = spawnCase(n, 1, CaseKindT::Plain, onVulkan, precision);
            CaseResultT const many = spawnCase(n, all, CaseKindT::Plain, onVulkan, precision);
            std::printf("%9d ", precision);
            printResult(one, n, 1, 1.0, false);
            std::printf("%9d ", precision);
            printResult(many, n, all, one.m_Ok && many.m_Seconds > 0.0 ? one.m_Seconds / many.m_Seconds : 1.0,
                        false);
        }
    }
    return 0;
}
