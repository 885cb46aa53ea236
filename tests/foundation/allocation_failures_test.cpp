// Allocations that fail inside Clipper, which turns every exception into a
// plain failure: the calls around it end with std::bad_alloc, never with an
// island blamed for invalid geometry or with a result that lost a part.
//
// This executable replaces operator new, so that a test can make the n-th
// allocation of its own thread fail, as memory running out would.

#include "foundation/allocation_failures.hpp"
#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/polygon_offset.hpp"
#include "foundation/polygon_ops.hpp"
#include "foundation/shape_cover.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>
#include <vector>

namespace
{

// Allocations of this thread that still succeed; -1: all of them.
thread_local long t_SucceedBeforeFailing = -1;
// Whether the armed failure happened.
thread_local bool t_Failed = false;

} // namespace

void* operator new(std::size_t size)
{
    for (;;)
    {
        bool const fail = t_SucceedBeforeFailing == 0;
        if (t_SucceedBeforeFailing > 0)
            --t_SucceedBeforeFailing;
        if (fail)
        {
            // Once: what follows the failure may allocate again.
            t_SucceedBeforeFailing = -1;
            t_Failed = true;
        }
        else if (void* const block = std::malloc(size == 0 ? 1 : size))
        {
            return block;
        }
        std::new_handler const handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

using namespace tgrx_core;

namespace
{

// Runs call with allocation 0, 1, 2, ... of this thread failing in turn,
// until a run no longer reaches the failing one. Each run ends with
// std::bad_alloc or with the result of a run without failure; anything
// else fails the test.
template <typename ResultT> void failEachAllocation(std::function<ResultT()> const& call)
{
    ResultT const expected = call();
    for (long n = 0;; ++n)
    {
        SCOPED_TRACE(n);
        t_Failed = false;
        t_SucceedBeforeFailing = n;
        try
        {
            ResultT const result = call();
            t_SucceedBeforeFailing = -1;
            EXPECT_EQ(result, expected);
            if (!t_Failed)
                return;
        }
        catch (std::bad_alloc const&)
        {
            t_SucceedBeforeFailing = -1;
        }
        catch (std::exception const& e)
        {
            t_SucceedBeforeFailing = -1;
            ADD_FAILURE() << "failed with \"" << e.what() << "\" instead of std::bad_alloc";
        }
        ASSERT_LT(n, 100000) << "the call never stops allocating";
    }
}

std::vector<PolygonT> polygonsOf(PolygonArrayT const& array)
{
    auto const view = array.polygons();
    return view.get();
}

RingT square(double x, double y, double size)
{
    return {{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}, {x, y}};
}

// Overlapping squares, a face too thin to hold area and a triangle apart.
std::vector<RingT> faces()
{
    return {square(0, 0, 1),
            square(0.5, 0.5, 1),
            {{3, 0}, {4, 0}, {3.5, 1e-9}, {3, 0}},
            {{5, 0}, {6, 0}, {5.5, 1}, {5, 0}}};
}

TEST(AllocationFailureWatch, SeesFailuresOfItsOwnThreadOnly)
{
    AllocationFailureWatchT const watch;
    std::thread(
        []
        {
            t_SucceedBeforeFailing = 0;
            EXPECT_THROW(std::vector<int>(10), std::bad_alloc);
        })
        .join();
    EXPECT_FALSE(watch.failed());
    EXPECT_TRUE(anyAllocationFailed());

    // A failure that the call swallows is still told.
    auto swallowing = []
    {
        try
        {
            t_SucceedBeforeFailing = 0;
            std::vector<int> lost(10);
        }
        catch (...)
        {
        }
        return false;
    };
    EXPECT_THROW(withAllocationsChecked(swallowing), std::bad_alloc);
    EXPECT_TRUE(watch.failed());
    EXPECT_THROW(watch.throwIfFailed(), std::bad_alloc);
    EXPECT_EQ(withAllocationsChecked([] { return 3; }), 3);
}

TEST(ClipperOutOfMemory, UnitingFacesFailsForLackOfMemoryOnly)
{
    failEachAllocation<std::vector<PolygonT>>([] { return uniteFaces(faces()).m_Areas; });
}

TEST(ClipperOutOfMemory, GrowingACoverFailsForLackOfMemoryOnly)
{
    ShapeCoverT const cover = uniteFaces(faces());
    failEachAllocation<std::vector<PolygonT>>([&] { return polygonsOf(growCover(cover, 0.01)); });
}

TEST(ClipperOutOfMemory, RobustUnionFailsForLackOfMemoryOnly)
{
    std::vector<PolygonT> pieces(2);
    pieces[0].m_Outer = {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}};
    pieces[1].m_Outer = {{0.5, 0.5}, {0.5, 2}, {2, 2}, {2, 0.5}, {0.5, 0.5}};
    for (double const growth : {0.0, 0x1p-20})
    {
        SCOPED_TRACE(growth);
        failEachAllocation<std::vector<PolygonT>>([&] { return unionPolygonsRobust(pieces, growth); });
    }
}

TEST(ClipperOutOfMemory, OffsetFailsForLackOfMemoryOnly)
{
    PolygonT polygon;
    polygon.m_Outer = {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}};
    polygon.m_Inners.push_back({{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}, {0.25, 0.25}});
    failEachAllocation<PolygonT>(
        [&]
        {
            PolygonT grown;
            offsetPolygonClipper(polygon, grown, 0.01);
            return grown;
        });
}

} // namespace
