// Where the scale searches start and how far they may go, for island sets
// whose bounds are known by hand. Targets and islands are chosen so that
// their rasters (precision 256) cover them exactly.

#include "pack_fixtures.hpp"

#include "pack/adaptive_scale/cluster_policy_data.hpp"
#include "pack/adaptive_scale/search_bounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::adaptive_scale;
using pack_fixtures::PackStagesT;

namespace
{

// 0.8 as the estimate takes it, in single precision.
double const kFill = static_cast<double>(0.8f);
// The margin of the shapes measured against the largest box.
double const kShapeMargin = 0.0001;

// A task of one cluster, its stages added one by one.
class BoundsTaskT
{
public:
    BoundsTaskT()
    {
        PackParamsT params;
        params.setPrecision(256);
        params.setMargin(0.0f);
        m_Task = std::make_unique<PackTaskT>(0, params);
    }

    IslandSetHandleT islands(std::vector<BoxT> const& boxes)
    {
        IslandSetHandleT set = IslandSetT::create();
        for (BoxT const& box : boxes)
            set->append(m_Stages.islandAt(box));
        return set;
    }

    // Stage parameters with a margin of exactly m (pixels / texture size).
    static PyWrapperT<StageParamsT> params(int pixels = 0, int texSize = 1024, TGRX_SCALE_MODE mode = TGRX_SCALE_MODE::MAX_SCALE)
    {
        auto p = std::make_shared<StageParamsT>();
        p->setPixelMargin(pixels);
        p->setPixelMarginTexSize(texSize);
        p->setScaleMode(mode);
        p->setRotationEnable(false);
        return PyWrapperT<StageParamsT>(p);
    }

    void add(IslandSetHandleT const& set, PyWrapperT<StageTargetT> target, PyWrapperT<StageParamsT> p = params(),
             IslandSetHandleT statics = IslandSetHandleT())
    {
        auto stage = PackStagesT::stage({set}, std::move(target), 0, std::move(p));
        stage->setStaticIslands(std::move(statics));
        m_Task->addStage(*stage);
    }

    TexelDensityClusterT const& cluster() const { return m_Task->getClusters()[0]; }

    PackStagesT m_Stages;
    std::unique_ptr<PackTaskT> m_Task;
};

} // namespace

TEST(AreaScaleBounds, KnownFreeAreaAndIslands)
{
    // Unit box, islands of area 0.25 and perimeter 2, margin 0.01.
    SearchBoundsT const b = areaScaleBounds(1.0, 0.25, 2.0 * 0.01);
    EXPECT_DOUBLE_EQ(b.m_Start, 1.7689661952322395);
    EXPECT_DOUBLE_EQ(b.m_Max, 2.0);
}

// One island of 0.5 x 0.5 in a unit box with margin 0.01: the area decides
// the start, the island (carrying the shape margin) the largest value.
TEST(SearchBounds, PreScaleFromAreaAndIsland)
{
    BoundsTaskT f;
    f.add(f.islands({BoxT(0, 0, 0.5, 0.5)}), PackStagesT::target({BoxT(0, 0, 1, 1)}), BoundsTaskT::params(1, 100));
    PreScaleClusterPolicyDataT const data(f.cluster());
    EXPECT_NEAR(data.getStartValue(), 1.7689661952322395, 1e-12);
    // Within the growth packing shapes take for their transforms' rounding.
    EXPECT_NEAR(data.getMaxValue(), 1.0 / (0.5 + kShapeMargin), 1e-5);
    EXPECT_EQ(std::get<PreScaleClusterSubtaskInputT>(data.startInput()).getValue(), data.getStartValue());
    EXPECT_EQ(std::get<PreScaleClusterSubtaskInputT>(data.maxInput()).getValue(), data.getMaxValue());
    EXPECT_EQ(std::get<PreScaleClusterSubtaskInputT>(data.minInput()).getValue(), 0.001);
}

// Islands given in other units than the target's (1000 times larger, or 10^4
// times smaller) get the same bounds in their units, and a search that goes
// as far below its start before it gives up: as far up to the rounding of
// the bounds' unit to a power of two (a factor of 2^0.5 either way) and the
// band of scales that keep the unit 1 (a factor of 4).
TEST(SearchBounds, PreScaleBoundsFollowTheIslandsUnits)
{
    struct InUnitsT
    {
        double start, max, min;
    };
    for (int const pixels : {0, 3})
    {
        // The bounds times the units: as for islands of the target's size.
        auto bounds = [pixels](double units)
        {
            BoundsTaskT f;
            f.add(f.islands({BoxT(0, 0, 0.3 * units, 0.2 * units), BoxT(units, 0, 1.1 * units, 0.1 * units)}),
                  PackStagesT::target({BoxT(0, 0, 1, 1)}), BoundsTaskT::params(pixels, 2048));
            PreScaleClusterPolicyDataT const data(f.cluster());
            return InUnitsT{data.getStartValue() * units, data.getMaxValue() * units,
                            std::get<PreScaleClusterSubtaskInputT>(data.minInput()).getValue() * units};
        };
        InUnitsT const own = bounds(1.0);
        for (double const units : {1000.0, 3000.0, 1e-4})
        {
            SCOPED_TRACE(testing::Message() << pixels << " pixels, units " << units);
            InUnitsT const other = bounds(units);
            // Within what shapes grow by for the grid of the islands' own units.
            EXPECT_NEAR(other.start, own.start, 0.02 * own.start);
            EXPECT_NEAR(other.max, own.max, 0.02 * own.max);
            // How far below its start the search goes. With a pixel margin,
            // islands far smaller than the target take their unit from a
            // margin band that is not in their units: checked without one.
            if (pixels != 0)
                continue;
            double const below = (other.start / other.min) / (own.start / own.min);
            EXPECT_LT(below, 4.0 * std::sqrt(2.0));
            EXPECT_GT(below, 1.0 / (4.0 * std::sqrt(2.0)));
        }
    }
}

// The island's best orientation counts: 0.25 x 0.5 in a 2 x 0.6 box fits
// far better on its side.
TEST(SearchBounds, PreScaleTakesTheIslandsBestOrientation)
{
    for (bool rotate : {false, true})
    {
        BoundsTaskT f;
        auto p = BoundsTaskT::params(1, 100);
        p->setRotationEnable(rotate);
        p->setRotationStep(90);
        p->setPreRotationDisable(true);
        f.add(f.islands({BoxT(0, 0, 0.25, 0.5)}), PackStagesT::target({BoxT(0, 0, 2, 0.6)}), p);
        PreScaleClusterPolicyDataT const data(f.cluster());
        double const w = 0.25 + kShapeMargin;
        double const h = 0.5 + kShapeMargin;
        double const upright = std::min(1.99 / w, 0.59 / h);
        double const onItsSide = std::min(1.99 / h, 0.59 / w);
        EXPECT_NEAR(data.getStartValue(), rotate ? onItsSide : upright, 1e-5) << rotate;
        EXPECT_NEAR(data.getMaxValue(), rotate ? std::min(2.0 / h, 0.6 / w) : std::min(2.0 / w, 0.6 / h), 1e-5)
            << rotate;
    }
}

// Islands whose area is tiny against their size (slivers, lines) tell
// nothing by their area, whatever the units; an endless row of tiles has no
// area at all: the island alone bounds the scale.
TEST(SearchBounds, IslandAloneWithoutAreaBounds)
{
    BoundsTaskT f;
    f.add(f.islands({BoxT(0, 0, 0.5, 0.00001)}), PackStagesT::target({BoxT(0, 0, 1, 1)}));
    PreScaleClusterPolicyDataT const sliver(f.cluster());
    EXPECT_NEAR(sliver.getStartValue() * (0.5 + kShapeMargin), 1.0, 1e-4);

    // A small square is no sliver: its area bounds the start, as a large one's would.
    BoundsTaskT t;
    t.add(t.islands({BoxT(0, 0, 0.005, 0.005)}), PackStagesT::target({BoxT(0, 0, 1, 1)}));
    PreScaleClusterPolicyDataT const tiny(t.cluster());
    EXPECT_LT(tiny.getStartValue() * (0.005 + kShapeMargin), 1.0) << "the area bound was applied";

    BoundsTaskT g;
    g.add(g.islands({BoxT(0, 0, 0.5, 0.5)}),
          PyWrapperT<StageTargetT>(std::make_shared<InfStageTargetT>(BoxT(0, 0, 1, 1), 1, 0)));
    PreScaleClusterPolicyDataT const endless(g.cluster());
    EXPECT_NEAR(endless.getStartValue(), 1.0 / (0.5 + kShapeMargin), 1e-5);
    EXPECT_NEAR(endless.getMaxValue(), 1.0 / (0.5 + kShapeMargin), 1e-5);
}

// A stage whose target overlaps an earlier one's pools the free area of
// both targets (their union) and the islands of both stages.
TEST(SearchBounds, LinkedStagesPoolTheirFreeArea)
{
    BoundsTaskT f;
    f.add(f.islands({BoxT(0, 0, 0.5, 0.5)}), PackStagesT::target({BoxT(0, 0, 1, 1)}));
    f.add(f.islands({BoxT(3, 0, 3.5, 0.5)}), PackStagesT::target({BoxT(0.5, 0, 1.5, 1)}));
    PreScaleClusterPolicyDataT const data(f.cluster());
    EXPECT_NEAR(data.getStartValue(), std::sqrt(kFill * 1.5 / 0.5), 1e-12);
    EXPECT_NEAR(data.getMaxValue(), std::sqrt(1.5 / 0.5), 1e-12);
}

// Static islands take their room out of the free area.
TEST(SearchBounds, StaticIslandsReduceTheFreeArea)
{
    BoundsTaskT f;
    f.add(f.islands({BoxT(0, 0, 0.25, 0.25)}), PackStagesT::target({BoxT(0, 0, 1, 1)}), BoundsTaskT::params(),
        f.islands({BoxT(0, 0, 0.5, 1)}));
    PreScaleClusterPolicyDataT const data(f.cluster());
    EXPECT_NEAR(data.getStartValue(), std::sqrt(kFill * 0.5 / 0.0625), 1e-12);
    EXPECT_NEAR(data.getMaxValue(), std::sqrt(0.5 / 0.0625), 1e-12);
}

TEST(SearchBounds, MarginBounds)
{
    struct CaseT
    {
        char const* what;
        BoxT island;
        double start, max;
    } const cases[] = {
        // The band of 2 (0.8 F - A) / P, against the room the island leaves.
        {"area", BoxT(0, 0, 0.6, 0.6), 2.0 * (0.8 - 0.36) / 2.4, 4.0 * (0.8 - 0.36) / 2.4},
        // The island alone needs more than 80% of the box.
        {"crowded", BoxT(0, 0, 0.95, 0.95), kMinSearchBound, kMinSearchBound},
        // The island leaves less than 0.01 of the box.
        {"wide", BoxT(0, 0, 0.995, 0.1), 0.01, 0.02},
    };
    for (auto const& c : cases)
    {
        BoundsTaskT f;
        f.add(f.islands({c.island}), PackStagesT::target({BoxT(0, 0, 1, 1)}),
              BoundsTaskT::params(0, 1024, TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN));
        MaxMarginClusterPolicyDataT const data(f.cluster());
        EXPECT_NEAR(data.getStartValue(), c.start, 1e-6) << c.what;
        EXPECT_NEAR(data.getMaxValue(), c.max, 1e-6) << c.what;
        EXPECT_EQ(std::get<MaxMarginClusterSubtaskInputT>(data.startInput()).getValue(), data.getStartValue());
    }
}
