#include "generated_islands.hpp"
#include "layout_check.hpp"
#include "layout_expectations.hpp"
#include "placement_fixtures.hpp"

#include "device/cpu_device_desc.hpp"
#include "foundation/operation_services.hpp"
#include "pack/pack_params.hpp"
#include "pack/stage_params.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace placement_fixtures;
using namespace layout_expectations;

namespace
{

std::unique_ptr<ScriptedDescT> scripted(char const* id, bool groups, FindFnT find = stackLocation)
{
    return std::make_unique<ScriptedDescT>(id, groups, std::move(find));
}

// A device list of one scripted device, for PackRigT.
std::function<void(DeviceListT&)> onlyScripted(char const* id, bool groups, FindFnT find = stackLocation)
{
    return [=](DeviceListT& list)
    {
        list.clear();
        list.push_back(scripted(id, groups, find));
    };
}

} // namespace

// ---- end to end -------------------------------------------------------------------

// Generated concave islands packed through the pack manager on the CPU:
// valid layouts at one, two and eight threads, with and without
// fail-on-no-space; with fail-on-no-space in a box too small, the islands
// that found no place are reported.
TEST(PackManager, PacksValidLayoutsAtAnyThreadCount)
{
    generated_islands::GeneratedIslandsT source(160, 0.35);
    BoxT const box(0.0, 0.0, 1.0, 1.0);
    BoxT const small(0.0, 0.0, 0.4, 0.4);
    for (std::size_t threads : {1u, 2u, 8u})
    {
        PackRigT rig(threads);
        for (bool failOnNoSpace : {false, true})
        {
            auto task =
                rig.run({stageOf({source.islands()}, {box}, rotating())}, PackRunConfigT(), failOnNoSpace);
            ASSERT_EQ(resultCode(*task), SUCCESS) << threads;
            expectValidLayout(*task->getResult(), 160, box);
            EXPECT_FALSE(task->getResult()->getNonPackedIslands());
        }
        auto task = rig.run({stageOf({source.islands()}, {small}, rotating())}, PackRunConfigT(), true);
        ASSERT_EQ(resultCode(*task), NO_SPACE) << threads;
        expectValidLayout(*task->getResult(), 160, small);
        EXPECT_FALSE(rig.manager().isErrorReported());
    }
}

// Islands of the input stream far from the UV origin, whose faces collapse
// to a point there (floats lie 64 apart at 1e9), take room by what single
// precision may move them where they land, some 500 UV on every side at
// their own scale: they are packed at a scale where that room fills the
// box, so no shape the device searches with has more rows than twice the
// box (500 at precision 500) where each had hundreds of thousands; every
// island is placed.
TEST(PackManager, IslandsCollapsedFarOutGiveTheDeviceNoMoreRowsThanTheBox)
{
    struct CaseT
    {
        char const* m_Name;
        int m_Near;
        int m_Far;
        float m_FarU;
    };
    CaseT const cases[] = {
        {"one point at 1e9", 0, 1, 1e9f},
        {"two squares and two points at 1e9", 2, 2, 1e9f},
        {"two squares and two points at -1e9", 2, 2, -1e9f},
    };
    constexpr int kPrecision = 500;
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        island_fixtures::HostIslandsT host;
        IslandSetHandleT const islands = IslandSetT::create();
        for (int i = 0; i < c.m_Near + c.m_Far; ++i)
        {
            float const u = 0.5f * static_cast<float>(i) + (i < c.m_Near ? 0.0f : c.m_FarU);
            float const v = i < c.m_Near ? 0.0f : 1e9f;
            islands->append(host.island({rect(u, v, u + 0.25f, v + 0.25f)}));
        }
        std::atomic<std::int32_t> mostRows{0};
        PackRigT rig(1, onlyScripted("rows", false,
                                     [&](ScriptedDeviceT& device, BucketScanlinesT const& box,
                                         BucketIslandT const& island)
                                     {
                                         for (OrientationT const* shape : *island.orientations())
                                         {
                                             std::int32_t const rows = shape->getScanlines().rowCount();
                                             if (rows > mostRows.load())
                                                 mostRows.store(rows);
                                         }
                                         return stackLocation(device, box, island);
                                     }));
        PackParamsT params;
        params.setPrecision(kPrecision);
        params.setMargin(0.003f);
        auto task = rig.run({stageOf({islands}, {BoxT(0, 0, 1, 1)}, rotating())}, PackRunConfigT(), false, params);
        ASSERT_EQ(resultCode(*task), SUCCESS);
        ASSERT_TRUE(task->getResult()->getIslands());
        EXPECT_EQ(task->getResult()->getIslands()->size(), islands->size());
        EXPECT_GT(mostRows.load(), 0);
        EXPECT_LE(mostRows.load(), 2 * kPrecision);
    }
}

// With one thread the same input gives the same layout, island by island.
TEST(PackManager, OneThreadPacksDeterministically)
{
    generated_islands::GeneratedIslandsT source(80, 0.4);
    std::vector<std::vector<Matrix3x3T>> layouts;
    for (int run = 0; run < 2; ++run)
    {
        PackRigT rig(1);
        auto task = rig.run({stageOf({source.islands()}, {BoxT(0, 0, 1, 1)}, rotating())});
        ASSERT_EQ(resultCode(*task), SUCCESS);
        std::vector<Matrix3x3T>& layout = layouts.emplace_back();
        for (IslandHandleT const& island : *task->getResult()->getIslands())
            layout.push_back(island->getMatrix());
    }
    EXPECT_EQ(layouts[0], layouts[1]);
}

// ---- devices --------------------------------------------------------------------

TEST(PackManager, WithoutASuitableDeviceTasksFail)
{
    island_fixtures::HostIslandsT host;
    IslandSetHandleT const set = IslandSetT::create({host.island({rect(0, 0, 0.2f, 0.2f)})});
    {
        // The only device switched off: no packer thread at all.
        PackRigT rig(1, [](DeviceListT& list) { findDeviceDesc(list, "cpu")->setEnabled(false); });
        EXPECT_TRUE(rig.manager().getPackerThreads().empty());
        auto task = rig.run({stageOf({set}, {BoxT(0, 0, 1, 1)})});
        EXPECT_EQ(resultCode(*task), NO_SIUTABLE_DEVICE);
    }
    {
        // A stage packing groups together, and no device that can.
        PackRigT rig(1, onlyScripted("plain", false));
        auto params = std::make_shared<StageParamsT>();
        params->setGroupsTogether(true);
        auto task = rig.run({stageOf({set}, {BoxT(0, 0, 1, 1)}, params)});
        EXPECT_EQ(resultCode(*task), NO_SIUTABLE_DEVICE);
        EXPECT_EQ(rig.manager().getParkedCount(), 0u);
    }
}

// The first packer thread cannot run a grouped stage: the item is parked and
// the thread whose device can gets it.
TEST(PackManager, ParkedWorkItemsGoToAThreadThatCanRunThem)
{
    island_fixtures::HostIslandsT host;
    ScriptedDescT* groupsDesc = nullptr;
    PackRigT rig(1,
                 [&](DeviceListT& list)
                 {
                     list.clear();
                     list.push_back(scripted("plain", false));
                     list.push_back(scripted("groups", true));
                     groupsDesc = static_cast<ScriptedDescT*>(list.back().get());
                 });
    ASSERT_EQ(rig.manager().getPackerThreads().size(), 2u);
    auto params = std::make_shared<StageParamsT>();
    params->setGroupsTogether(true);
    auto task = rig.run(
        {stageOf({IslandSetT::create({host.island({rect(0, 0, 0.2f, 0.2f)})})}, {BoxT(0, 0, 1, 1)}, params)});
    EXPECT_EQ(resultCode(*task), SUCCESS);
    ASSERT_NE(groupsDesc->lastDevice(), nullptr);
    EXPECT_EQ(groupsDesc->lastDevice()->count("findLocation"), 1u);
    EXPECT_EQ(rig.manager().getParkedCount(), 0u);
}

// A packer thread keeps one runner (and device) per stage; the runner of a
// stage whose task has gone is dropped before the next one is built, so a
// new stage at a reused address never meets the old runner's islands.
TEST(PackManager, RunnersFollowTheirStages)
{
    island_fixtures::HostIslandsT host;
    static std::atomic<int> destroyed;
    destroyed = 0;
    struct CountingDescT : ScriptedDescT
    {
        using ScriptedDescT::ScriptedDescT;
        std::unique_ptr<DeviceT> createDevice(StageRunnerT& runner) const override
        {
            struct DeviceT : ScriptedDeviceT
            {
                using ScriptedDeviceT::ScriptedDeviceT;
                ~DeviceT() override { ++destroyed; }
            };
            ++m_Created;
            return std::make_unique<DeviceT>(runner, stackLocation, DEVICE_HOOK_NONE);
        }
        mutable std::atomic<int> m_Created{0};
    };
    CountingDescT* desc = nullptr;
    PackRigT rig(1,
                 [&](DeviceListT& list)
                 {
                     list.clear();
                     list.push_back(std::make_unique<CountingDescT>("counting", false, stackLocation));
                     desc = static_cast<CountingDescT*>(list.back().get());
                 });
    auto const stage =
        stageOf({IslandSetT::create({host.island({rect(0, 0, 0.2f, 0.2f)})})}, {BoxT(0, 0, 1, 1)});
    {
        // Two tasks of one script stage: two stage copies, two runners.
        auto first = rig.run({stage});
        auto second = rig.run({stage});
        EXPECT_EQ(resultCode(*first), SUCCESS);
        EXPECT_EQ(resultCode(*second), SUCCESS);
        EXPECT_EQ(desc->m_Created.load(), 2);
        EXPECT_EQ(destroyed.load(), 0);
    }
    // Both tasks are gone now: the next task's runner replaces theirs.
    rig.host().forgetTasks();
    auto third = rig.run({stage});
    EXPECT_EQ(resultCode(*third), SUCCESS);
    EXPECT_EQ(desc->m_Created.load(), 3);
    EXPECT_EQ(destroyed.load(), 2);
}

// ---- progress, errors and cancellation ---------------------------------------------------

// Packing that takes longer than 100 ms reports its progress: the second
// island's search waits until the host has been told of the first.
TEST(PackManager, ProgressReachesTheHostWhilePacking)
{
    island_fixtures::HostIslandsT host;
    PackRigT* pRig = nullptr;
    int calls = 0;
    bool sawProgress = false;
    PackRigT rig(
        1, onlyScripted("scripted", false,
                        [&](ScriptedDeviceT& device, BucketScanlinesT const& box, BucketIslandT const& island)
                        {
                            if (++calls == 2)
                                sawProgress = pRig->owner().waitForMessage(
                                    [](auto const& message)
                                    {
                                        return message.size() == 1 && message[0].m_Progress == 50 &&
                                               std::strcmp(message[0].m_pDeviceId, "scripted") == 0;
                                    });
                            return stackLocation(device, box, island);
                        }));
    pRig = &rig;
    auto task = rig.run({stageOf(
        {IslandSetT::create({host.island({rect(0, 0, 0.2f, 0.2f)}), host.island({rect(1, 0, 1.1f, 0.1f)})})},
        {BoxT(0, 0, 1, 1)})});
    EXPECT_EQ(resultCode(*task), SUCCESS);
    EXPECT_TRUE(sawProgress);
}

// A packer thread that fails ends the manager with an error, says why in
// the host's log, and fails the waiting task: it must not pass for cancelled
// when the operation then cancels.
TEST(PackManager, AFailingPackerThreadEndsTheManagerAndFailsTheTask)
{
    struct CaseT
    {
        std::function<void()> m_Throw;
        char const* m_Log;
    };
    CaseT const cases[] = {
        {[] { throw std::runtime_error("device failure"); },
         "Packing failed: device failing: device failure"},
        {[] { throw std::bad_alloc(); }, "Packing failed: device failing: out of memory"},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Log);
        island_fixtures::HostIslandsT host;
        PackRigT rig(1, onlyScripted("failing", false,
                                     [&c](ScriptedDeviceT&, BucketScanlinesT const&,
                                          BucketIslandT const&) -> LocationSearchResultT
                                     {
                                         c.m_Throw();
                                         return {};
                                     }));
        ConditionableT ended;
        rig.manager().setFinishListener(&ended);
        PackRunConfigT config;
        config.setAsyn(true);
        auto task = rig.run(
            {stageOf({IslandSetT::create({host.island({rect(0, 0, 0.2f, 0.2f)})})}, {BoxT(0, 0, 1, 1)})},
            config);
        {
            ObjectLockT held = ended.lock();
            while (!rig.manager().isFinished())
                ASSERT_TRUE(
                    ended.waitFor(held, boost::chrono::system_clock::now() + boost::chrono::seconds(20)));
        }
        EXPECT_TRUE(rig.manager().isErrorReported());
        EXPECT_TRUE(rig.manager().getPackerThreads().front().isErrorReported());
        rig.owner().m_Cancelled.store(true);
        task->waitForFinish();
        EXPECT_EQ(resultCode(*task), FATAL_ERROR);
        EXPECT_EQ(rig.owner().logs(), (std::vector<std::pair<int, std::string>>{
                                          {static_cast<int>(TGRX_LOG_TYPE::ERROR), c.m_Log}}));
    }
}

// Cancelling during packing ends the packer thread quietly (no error), the
// manager at the end of its pass, and the task as cancelled.
TEST(PackManager, CancellingEndsPackingQuietly)
{
    island_fixtures::HostIslandsT host;
    PackRigT* pRig = nullptr;
    PackRigT rig(
        1, onlyScripted("scripted", false,
                        [&](ScriptedDeviceT& device, BucketScanlinesT const& box, BucketIslandT const& island)
                        {
                            pRig->owner().m_Cancelled.store(true);
                            return stackLocation(device, box, island);
                        }));
    pRig = &rig;
    auto task = rig.run({stageOf(
        {IslandSetT::create({host.island({rect(0, 0, 0.2f, 0.2f)}), host.island({rect(1, 0, 1.1f, 0.1f)})})},
        {BoxT(0, 0, 1, 1)})});
    EXPECT_EQ(resultCode(*task), CANCELLED);
    rig.manager().join();
    EXPECT_FALSE(rig.manager().isErrorReported());
    EXPECT_FALSE(rig.manager().getPackerThreads().front().isErrorReported());
}

// ---- the registry ----------------------------------------------------------------------

// The cursor walks the active entries in turn; a removed entry moves to the
// released list (its address stays) and a cursor on it moves to the next.
TEST(PackManager, RegistryCursorWalksAndSurvivesRemovals)
{
    struct EntryT
    {
        explicit EntryT(int id) : m_Id(id) {}
        int m_Id;
    };
    using RegistryT = ListRegistryT<int, EntryT>;
    RegistryT registry;
    EXPECT_THROW(registry.current(), RegistryT::NextNotAvailableExceptionT);
    EntryT* a = &registry.add(1);
    EntryT* b = &registry.add(2);
    EntryT* c = &registry.add(3);
    EXPECT_EQ(&registry.current(), a);
    registry.advance();
    EXPECT_EQ(&registry.current(), b);
    EXPECT_TRUE(registry.remove(b));
    EXPECT_EQ(&registry.current(), c);
    EXPECT_FALSE(registry.remove(b));
    EXPECT_TRUE(registry.remove(c)); // the last: the cursor wraps to the first
    EXPECT_EQ(&registry.current(), a);
    EXPECT_TRUE(registry.remove(a));
    EXPECT_TRUE(registry.empty());
    EXPECT_EQ(registry.releasedEntries().size(), 3u);
    EXPECT_EQ(b->m_Id, 2);
    EntryT* d = &registry.add(4);
    EXPECT_EQ(&registry.current(), d);
}
