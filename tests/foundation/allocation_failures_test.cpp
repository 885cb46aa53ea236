// Allocations that fail inside Clipper, which turns every exception into a
// plain failure: the calls around it end with std::bad_alloc, never with an
// island blamed for invalid geometry or with a result that lost a part. And
// allocations that fail while a thread's error report is written: the report
// says that memory ran out.
//
// This executable replaces operator new (every form of it), so that a test
// can make the n-th allocation of its own thread, or of the other threads
// (oneTBB's workers), fail, as memory running out would.

#include "foundation/allocation_failures.hpp"
#include "foundation/error_stream.hpp"
#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/polygon_offset.hpp"
#include "foundation/polygon_ops.hpp"
#include "foundation/shape_cover.hpp"
#include "foundation/threadable.hpp"
#include "foundation/tree_union.hpp"
#include "foundation/whole_operator_new.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

// Allocations of this thread that still succeed; -1: all of them.
thread_local long t_SucceedBeforeFailing = -1;
// Whether the armed failure happened.
thread_local bool t_Failed = false;

// The same for the allocations of every thread but the one that armed it
// (oneTBB's workers): counted across them, the failing one on whichever
// thread makes it.
std::atomic<long> g_OthersSucceedBeforeFailing{-1};
std::atomic<bool> g_OtherFailed{false};
thread_local bool t_ArmedOthers = false;

// Whether this allocation is the armed one of the other threads.
bool othersFail()
{
    if (t_ArmedOthers)
        return false;
    long left = g_OthersSucceedBeforeFailing.load(std::memory_order_relaxed);
    while (left >= 0 && !g_OthersSucceedBeforeFailing.compare_exchange_weak(left, left - 1))
    {
    }
    if (left != 0)
        return false;
    g_OtherFailed.store(true);
    return true;
}

} // namespace

void* operator new(std::size_t size)
{
    for (;;)
    {
        bool const own = t_SucceedBeforeFailing == 0;
        if (t_SucceedBeforeFailing > 0)
            --t_SucceedBeforeFailing;
        // Once: what follows the failure may allocate again.
        if (own)
            t_SucceedBeforeFailing = -1;
        bool const fail = own || othersFail();
        if (fail)
        {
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

// Keeps the text of the error reported to it, in room of its own: the
// report comes while an allocation is set to fail.
class ReportKeeperT final : public ThreadableT
{
public:
    void reportError(std::string_view text) noexcept override
    {
        ThreadableT::reportError(text);
        m_Length = text.copy(m_Text, sizeof m_Text);
    }
    std::string_view told() const { return std::string_view(m_Text, m_Length); }

protected:
    void threadMain() override {}

private:
    char m_Text[256] = {};
    std::size_t m_Length = 0;
};

// Wherever memory runs out while a thread's error report is written (the
// stream's growth, the copy of its text), the report says so: never a stump
// of the text ("Exception caugh") or nothing.
TEST(ErrorReportOutOfMemory, SaysThatMemoryRanOutWhereverTheTextStops)
{
    std::string const whole = "Exception caught in the pack task's search: a reason of its own";
    for (long n = 0;; ++n)
    {
        SCOPED_TRACE(n);
        ReportKeeperT owner;
        t_Failed = false;
        t_SucceedBeforeFailing = n;
        ErrorStreamT(owner) << "Exception caught in the pack task's search: "
                            << "a reason of its own";
        t_SucceedBeforeFailing = -1;
        EXPECT_TRUE(owner.isErrorReported());
        EXPECT_EQ(owner.told(), t_Failed ? kOutOfMemory : whole);
        if (!t_Failed)
            return;
        ASSERT_LT(n, 100) << "the report never stops allocating";
    }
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

// Squares in a row, each overlapping the next: pieces for a union tree of
// many leaves.
std::vector<RingT> overlappingSquares(int count)
{
    std::vector<RingT> squares;
    for (int i = 0; i < count; ++i)
        squares.push_back(square(0.5 * i, 0.25 * (i % 3), 1.0));
    return squares;
}

// An allocation that fails on a worker thread inside a union tree (a leaf
// adding its pieces, an inner node uniting two halves) ends the union with
// std::bad_alloc on the calling thread, across the parallel steps, or the
// union is whole; never a hang, a crash or a union that lost a part. The
// first leaf of the calling thread waits for a leaf on another thread, so
// that workers take part however busy the machine.
TEST(ClipperOutOfMemory, AUnionTreeFailsOnAWorkerForLackOfMemoryOnly)
{
    std::vector<RingT> const pieces = overlappingSquares(static_cast<int>(12 * kTreeUnionLeaf));
    auto const unite = [&pieces]
    {
        std::atomic<bool> otherLeaf{false};
        std::thread::id const caller = std::this_thread::get_id();
        TreeUnionT::LeafT const leaf = [&](std::span<std::size_t const> indices, ClipperLib::Clipper& clipper)
        {
            if (std::this_thread::get_id() != caller)
                otherLeaf.store(true);
            else
                for (auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                     !otherLeaf.load() && std::chrono::steady_clock::now() < until;)
                    std::this_thread::yield();
            bool any = false;
            for (std::size_t const i : indices)
            {
                ClipperLib::Path path;
                for (PointT const& p : pieces[i])
                    path.push_back({static_cast<ClipperLib::cInt>(p.m_X * 1024),
                                    static_cast<ClipperLib::cInt>(p.m_Y * 1024)});
                any = clipper.AddPath(path, ClipperLib::ptSubject, true) || any;
            }
            return any;
        };
        auto const boxOf = [&pieces](std::size_t i)
        {
            BoxT box = BoxT::flippedBox();
            for (PointT const& p : pieces[i])
                box.combine(BoxT(p, p));
            return box;
        };
        TreeUnionT tree(pieces.size(), boxOf, leaf, nullptr);
        ClipperLib::Clipper clipper;
        ClipperLib::Paths united;
        if (tree.addTo(clipper))
            executeUnion(clipper, united);
        return united;
    };
    oneapi::tbb::global_control const threads(oneapi::tbb::global_control::max_allowed_parallelism, 4);
    oneapi::tbb::task_arena arena(4);
    ClipperLib::Paths expected;
    arena.execute([&] { expected = unite(); });
    ASSERT_FALSE(expected.empty());
    t_ArmedOthers = true;
    int failures = 0;
    int untouched = 0;
    // The n-th allocation of the other threads fails, for n over all the
    // allocations they make (every one at first, then ever larger steps),
    // until runs no longer reach it.
    for (long n = 0; untouched < 3; n += std::max(1L, n / 4))
    {
        SCOPED_TRACE(n);
        g_OtherFailed = false;
        g_OthersSucceedBeforeFailing = n;
        try
        {
            ClipperLib::Paths found;
            arena.execute([&] { found = unite(); });
            EXPECT_EQ(found, expected);
            untouched = g_OtherFailed.load() ? 0 : untouched + 1;
        }
        catch (std::bad_alloc const&)
        {
            ++failures;
            untouched = 0;
        }
        catch (std::exception const& e)
        {
            ADD_FAILURE() << "failed with \"" << e.what() << "\" instead of std::bad_alloc";
        }
        g_OthersSucceedBeforeFailing = -1;
        ASSERT_LT(n, 10000000) << "the workers never stop allocating";
    }
    t_ArmedOthers = false;
    EXPECT_GT(failures, 0);
}

} // namespace
